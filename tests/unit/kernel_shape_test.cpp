// The shape choice per device type and setting, and when the VectorSize warning applies.
#include "opencl/kernel_shape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KernelShape, DeviceTypeDecidesUnlessTheSettingForcesAShape) {
  struct row {
    cl_device_type type;
    const char* setting;
    bool gpu_shape;
  };
  const row rows[] = {
      {CL_DEVICE_TYPE_CPU, nullptr, false},
      {CL_DEVICE_TYPE_GPU, nullptr, true},
      {CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT, nullptr, true},
      {CL_DEVICE_TYPE_ACCELERATOR, nullptr, false},
      {CL_DEVICE_TYPE_CPU, "gpu", true},
      {CL_DEVICE_TYPE_GPU, "cpu", false},
      {CL_DEVICE_TYPE_CPU, "", false},
      {CL_DEVICE_TYPE_GPU, "GPU", true},  // an unknown value leaves the choice to the device
      {CL_DEVICE_TYPE_CPU, "GPU", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " " + (r.setting ? r.setting : "(unset)"));
    EXPECT_EQ(use_gpu_shape(r.type, r.setting), r.gpu_shape);
  }
}

TEST(KernelShape, WarnsOnlyForGpusWithVectorSizesThatSpill) {
  for (int v : {1, 2, 4}) EXPECT_EQ(vector_size_warning(CL_DEVICE_TYPE_GPU, v), nullptr) << v;
  for (int v : {8, 16}) {
    EXPECT_EQ(vector_size_warning(CL_DEVICE_TYPE_CPU, v), nullptr) << v;
    ASSERT_NE(vector_size_warning(CL_DEVICE_TYPE_GPU, v), nullptr) << v;
    EXPECT_NE(std::string(vector_size_warning(CL_DEVICE_TYPE_GPU, v)).find("VectorSize=%d"), std::string::npos);
  }
}

}  // namespace
