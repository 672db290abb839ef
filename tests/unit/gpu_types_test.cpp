#include "common/gpu_types.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_util.hpp"

TEST(GpuTypes, TableRows) {
  const char* names[] = {"AUTO", "VLIW4", "VLIW5", "GCN", "CPU", "APU", "NVIDIA", "UNKNOWN"};
  const int elements[] = {0, 64, 80, 64, 1, 80, 8, 0};
  for (int i = 0; i < GPU_TYPE_COUNT; i++) {
    EXPECT_EQ(gpu_types[i].type, i);
    EXPECT_STREQ(gpu_types[i].name, names[i]);
    EXPECT_EQ(gpu_types[i].compute_elements, elements[i]);
  }
}

TEST(GpuTypes, DetectionOrder) {
  struct row {
    const char* name;
    const char* vendor;
    int32_t type;
  } rows[] = {
      {"Tahiti", "Advanced Micro Devices, Inc.", GPU_GCN},
      {"Capeverde Cayman", "", GPU_GCN},  // the first rule wins
      {"Cayman", "AuthenticAMD", GPU_VLIW4},
      {"Antilles", "", GPU_VLIW4},
      {"Wrestler", "", GPU_APU},
      {"Barts", "", GPU_VLIW5},
      {"Juniper", "NVIDIA Corporation", GPU_VLIW5},
      {"pthread-AMD Ryzen 7 5800X", "AuthenticAMD", GPU_CPU},
      {"cpu-haswell-Intel(R) Xeon(R) CPU", "GenuineIntel", GPU_CPU},
      {"Some CPU", "NVIDIA Corporation", GPU_CPU},
      {"GeForce GTX 580", "NVIDIA Corporation", GPU_NVIDIA},
      {"tahiti", "", GPU_VLIW5},  // case-sensitive: unknown
  };
  for (const row& r : rows) {
    testutil::capture_output cap;
    EXPECT_EQ(detect_gpu_type(r.name, r.vendor, "korvix.ini"), r.type) << r.name;
    bool warned = cap.out().find("WARNING: Unknown GPU name") != std::string::npos;
    EXPECT_EQ(warned, std::strcmp(r.name, "tahiti") == 0) << r.name;
  }
}

TEST(GpuTypes, UnknownDeviceWarningNamesDeviceAndInifile) {
  testutil::capture_output cap;
  EXPECT_EQ(detect_gpu_type("Mystery", "Acme", "my.ini"), GPU_VLIW5);
  std::string out = cap.out();
  EXPECT_EQ(
      out.rfind("WARNING: Unknown GPU name, assuming VLIW5 type. Please post the device name \"Mystery (Acme)\" to ",
                0),
      0u)
      << out;
  const std::string tail =
      " to have it added to korvix. Set GPUType in my.ini to select a GPU type yourself and avoid this warning.\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}
