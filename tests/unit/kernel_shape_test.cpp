// The shape choice per device type and setting, and when the VectorSize warning applies.
#include "opencl/kernel_shape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KernelShape, DeviceDecidesUnlessTheSettingForcesAShape) {
  struct row {
    cl_device_type type;
    const char* detected;
    const char* setting;
    kernel_shape shape;
  };
  using ks = kernel_shape;
  const row rows[] = {
      {CL_DEVICE_TYPE_CPU, "cpu", nullptr, ks::cpu},
      {CL_DEVICE_TYPE_GPU, "gpu", nullptr, ks::gpu},
      {CL_DEVICE_TYPE_GPU, "nvidia", nullptr, ks::nvidia},
      {CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT, "amd", nullptr, ks::amd},
      {CL_DEVICE_TYPE_GPU, nullptr, nullptr, ks::gpu},   // no row: the plain GPU shape
      {CL_DEVICE_TYPE_GPU, "cpu", nullptr, ks::gpu},     // a GPU never gets the CPU shape unasked
      {CL_DEVICE_TYPE_CPU, "nvidia", nullptr, ks::cpu},  // nor a CPU driver a GPU shape
      {CL_DEVICE_TYPE_ACCELERATOR, "amd", nullptr, ks::cpu},
      {CL_DEVICE_TYPE_CPU, "cpu", "gpu", ks::gpu},
      {CL_DEVICE_TYPE_CPU, "cpu", "nvidia", ks::nvidia},
      {CL_DEVICE_TYPE_CPU, "cpu", "amd", ks::amd},
      {CL_DEVICE_TYPE_GPU, "nvidia", "cpu", ks::cpu},
      {CL_DEVICE_TYPE_CPU, "cpu", "", ks::cpu},
      {CL_DEVICE_TYPE_GPU, "amd", "GPU", ks::amd},  // an unknown value leaves the choice to the device
      {CL_DEVICE_TYPE_CPU, "cpu", "NVIDIA", ks::cpu},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " " + (r.detected ? r.detected : "(none)") + " " +
                 (r.setting ? r.setting : "(unset)"));
    EXPECT_STREQ(shape_name(choose_shape(r.type, r.detected, r.setting)), shape_name(r.shape));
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
