/*
 * Checks how the strings and type a device reports become a family, a kernel shape, a vector size
 * and a count of compute elements. The main test reads a tab-separated listing, finds each
 * device's wanted result in a map keyed by name, and runs detection with the reported type and
 * again with the real one. Listing and map must match both ways: a row without an entry fails, and
 * so does an entry that no row uses. Smaller tests feed in hand-written names and check which clue
 * wins when several disagree. Printed output is captured, because a known device must stay silent
 * and an unknown one must produce the warning.
 */
#include "common/gpu_types.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace {

// Platform name and vendor stay empty, so detection has to decide from the device name, the device
// vendor and the kind alone.
device_strings named(const char* name, const char* vendor, device_kind kind = DEVICE_KIND_UNKNOWN) {
  return {"", "", name, vendor, kind};
}

// The wanted outcome for one device. The shape has a second use in the listing test: "cpu" marks
// the device as a real CPU, and any other shape marks it as a GPU.
struct expected {
  int32_t type;
  const char* shape;
  int32_t vector_size;
  int32_t compute_elements;
};

// Same family and shape as RDNA_MESA, but twice the compute elements. The name form decides: bare
// "gfx1030" wants 128, while a Mesa-style name with the driver details in parentheses, such as the
// navi14 one, wants 64.
const expected RDNA{GPU_RDNA, "amd", 2, 128};
const expected RDNA_MESA{GPU_RDNA, "amd", 2, 64};
const expected GCN{GPU_GCN, "amd", 2, 64};
// Neither NVIDIA count equals the 8 in the family's gpu_types row, so detection must set the count
// per device. RTX 3080 and GTX 1050 names want 128, RTX 2060 and Tesla T4 names want 64.
const expected NV{GPU_NVIDIA, "nvidia", 2, 128};
const expected NV64{GPU_NVIDIA, "nvidia", 2, 64};
const expected INTEL{GPU_INTEL, "gpu", 2, 8};
const expected APPLE{GPU_APPLE, "gpu", 2, 128};
// Mali and Adreno want vector size 1 where the other GPU families here want 2.
const expected MALI{GPU_MALI, "gpu", 1, 32};
const expected ADRENO{GPU_ADRENO, "gpu", 1, 128};
const expected CPU{GPU_CPU, "cpu", 16, 1};

// What each device of the file is, by its name without trailing spaces.
const std::map<std::string, expected>& expectations() {
  // Built once on the first call and then shared, so an iterator from one call may be compared
  // with end() from another, as the listing test does. Keys must carry no trailing spaces, or the
  // lookup misses them. A repeated key would be dropped without any message.
  static const std::map<std::string, expected> m = {
      {"gfx1030", RDNA},
      {"gfx90a:sramecc+:xnack-", GCN},
      {"gfx908:sramecc+:xnack-", GCN},
      {"gfx906+sram-ecc", GCN},
      {"gfx900:xnack-", GCN},
      {"gfx902-xnack", GCN},
      {"gfx90c:xnack-", GCN},
      {"gfx1012:xnack-", RDNA},
      {"gfx803", GCN},
      {"gfx1031", RDNA},
      {"gfx1035", RDNA},
      {"gfx90c", GCN},
      {"gfx1100", RDNA},
      {"gfx1036", RDNA},
      {"Ellesmere", GCN},
      {"Mesa Intel(R) Xe Graphics (TGL GT2)", INTEL},
      {"Mesa Intel(R) Iris(R) Xe Graphics (RPL-P)", INTEL},
      {"AMD Radeon Graphics (radeonsi, raphael_mendocino, LLVM 19.1.1, DRM 3.59, 6.11.3-1472.native)", RDNA_MESA},
      {"AMD Radeon RX 570 Series (radeonsi, polaris10, LLVM 18.1.8, DRM 3.57, 6.10.2-aosc-main)", GCN},
      {"AMD Radeon Pro WX 4100 (radeonsi, polaris11, LLVM 18.1.8, DRM 3.59, 6.11.8-aosc-main)", GCN},
      {"AMD Radeon RX 5500 XT (navi14, LLVM 13.0.1, DRM 3.41, 5.13.0-28-generic)", RDNA_MESA},
      {"AMD Radeon RX 570 Series (polaris10, LLVM 12.0.1, DRM 3.46, 5.18.19_1)", GCN},
      {"Radeon RX 570 Series (POLARIS10, DRM 3.33.0, 5.3.6, LLVM 9.0.0)", GCN},
      {"AMD RAVEN2 (DRM 3.42.0, 5.11.0-34-generic, LLVM 12.0.0)", GCN},
      {"AMD Radeon R5 Graphics (stoney, LLVM 16.0.6, DRM 3.54, 6.5.5-arch1-1)", GCN},
      {"Tesla V100-SXM2-16GB", NV64},
      {"Tesla T4", NV64},
      {"NVIDIA GeForce RTX 3080 Laptop GPU", NV},
      {"NVIDIA GeForce RTX 3050 Laptop GPU", NV},
      {"NVIDIA GeForce RTX 3060 Laptop GPU", NV},
      {"NVIDIA GeForce RTX 4070 Ti SUPER", NV},
      {"NVIDIA GeForce RTX 4070 Ti", NV},
      {"NVIDIA GeForce RTX 4060 Laptop GPU", NV},
      {"NVIDIA GeForce RTX 5070 Laptop GPU", NV},
      {"NVIDIA GeForce RTX 2060", NV64},
      {"NVIDIA GeForce GTX 1050", NV},
      {"GeForce RTX 2080 Ti", NV64},
      {"NVIDIA GeForce RTX 2070 SUPER", NV64},
      {"Intel(R) UHD Graphics 770", INTEL},
      {"Intel(R) UHD Graphics 630", INTEL},
      {"Intel(R) UHD Graphics 620", INTEL},
      {"Intel(R) UHD Graphics", INTEL},
      {"Intel(R) Iris(R) Xe Graphics", INTEL},
      {"Intel(R) Arc(TM) Graphics", INTEL},
      {"Intel(R) Arc(TM) 140T GPU (16GB)", INTEL},
      {"Intel(R) RaptorLake-S Mobile Graphics Controller", INTEL},
      {"Intel(R) Graphics [0x56a0]", INTEL},
      {"Intel(R) Graphics [0x56a1]", INTEL},
      {"Intel(R) Arc(TM) A750 Graphics", INTEL},
      {"Intel(R) Graphics [0xa780]", INTEL},
      {"AMD EPYC 7763 64-Core Processor", CPU},
      {"AMD Ryzen 9 5950X 16-Core Processor", CPU},
      {"13th Gen Intel(R) Core(TM) i7-13620H", CPU},
      {"Intel(R) Xeon(R) 6973P-C", CPU},
      {"Intel(R) Core(TM) Ultra 7 255H", CPU},
      {"Intel(R) Xeon(R) CPU E5-2673 v4 @ 2.30GHz", CPU},
      {"Intel(R) Core(TM) i3-8145U CPU @ 2.10GHz", CPU},
      {"Intel(R) FPGA Emulation Device", CPU},
      {"Apple M1", APPLE},
      {"Apple M1 Pro", APPLE},
      {"Apple M2", APPLE},
      {"Apple M2 Pro", APPLE},
      {"Apple M2 Max", APPLE},
      {"Apple M3", APPLE},
      {"Apple M3 Pro", APPLE},
      {"Apple M4", APPLE},
      {"AMD Radeon Pro 5500M Compute Engine", RDNA},
      {"Mali-G610 MC6 r0p0", MALI},
      {"Mali-LODX r0p0", MALI},
      {"QUALCOMM Adreno(TM) 750", ADRENO},
      {"QUALCOMM Adreno(TM) 735", ADRENO},
      {"QUALCOMM Adreno(TM)", ADRENO},
      {"cpu-haswell-Intel(R) N150", CPU},
      {"cpu", CPU},
      {"pthread", CPU},
      {"pthread-Common KVM processor", CPU},
      {"pthread-AMD Ryzen 7 1700 Eight-Core Processor", CPU},
  };
  return m;
}

// Empty fields are kept so that the columns stay at their index: "a", two tabs and "b" give three
// fields, the middle one empty. An empty line gives no fields at all.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  // getline yields nothing after a final tab, so an empty last column would vanish. For "a", tab,
  // "b", tab the loop finds two fields and this adds the empty third.
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

// The device type column as the listings wrote it: "GPU", "CL_DEVICE_TYPE_GPU", "4", "4 (GPU)", …
device_kind kind_of(const std::string& text) {
  // Numbers must match the whole text, so "24" is not taken for a GPU, while "4 (GPU)" is found by
  // its word. An empty or unfamiliar column ends up as unknown.
  if (text.find("GPU") != std::string::npos || text == "4") return DEVICE_KIND_GPU;
  if (text.find("CPU") != std::string::npos || text == "2") return DEVICE_KIND_CPU;
  return DEVICE_KIND_UNKNOWN;
}

// Used for the map key only. Detection still receives the name with its padding and has to cope
// with it.
std::string without_trailing_spaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// Pins the rule that a type's value is also its index in gpu_types, which the listing test relies
// on when it looks up gpu_types[got.type]. Both arrays need one value per type in enum order, so a
// new family means a new entry in each.
TEST(GpuTypes, TableRows) {
  const char* names[] = {"AUTO",    "VLIW4", "VLIW5", "GCN",   "CPU",  "APU",   "NVIDIA",
                         "UNKNOWN", "RDNA",  "INTEL", "APPLE", "MALI", "ADRENO"};
  const int elements[] = {0, 64, 80, 64, 1, 80, 8, 0, 128, 8, 128, 32, 128};
  for (int i = 0; i < GPU_TYPE_COUNT; i++) {
    EXPECT_EQ(gpu_types[i].type, i);
    EXPECT_STREQ(gpu_types[i].name, names[i]);
    EXPECT_EQ(gpu_types[i].compute_elements, elements[i]);
  }
}

// Every device of the listings, with the fields as its driver reported them
// (the device type left unknown where the listing did not show it), and once
// more with the device type a driver always reports.
TEST(GpuTypes, DevicesOfTodaysDrivers) {
  const std::string path = std::string(KORVIX_SOURCE_DIR) + "/tests/data/opencl-device-strings.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // rfind with position 0 is a test for a prefix. It fixes the order of the first five columns,
  // which are read by index below; further columns may follow freely.
  ASSERT_EQ(line.rfind("platform_name\tplatform_vendor\tdevice_name\tdevice_vendor\tdevice_type\t", 0), 0u) << line;
  int devices = 0;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split_tabs(line);
    ASSERT_GE(f.size(), 5u) << line;
    devices++;
    const std::string key = without_trailing_spaces(f[2]);
    const auto want = expectations().find(key);
    // Stops the test at once, since the entry is dereferenced below. A device added to the listing
    // therefore needs an entry in expectations().
    ASSERT_NE(want, expectations().end()) << "no expectation for \"" << f[2] << "\"";
    seen.insert(key);
    const expected& e = want->second;
    const device_kind reported = kind_of(f[4]);
    const device_kind real = std::strcmp(e.shape, "cpu") == 0 ? DEVICE_KIND_CPU : DEVICE_KIND_GPU;
    // Checks the data against itself: a type in the listing that contradicts the shape in the map
    // means that one of the two is mistaken.
    if (reported != DEVICE_KIND_UNKNOWN) {
      EXPECT_EQ(reported, real) << line;
    }
    // When the listing shows no type, the first pass must recognise the device without that help.
    // When it does show one, both passes should be the same.
    for (device_kind kind : {reported, real}) {
      testutil::capture_output cap;
      const detected_device got =
          detect_gpu_type({f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), kind}, "korvix.ini");
      const std::string out = cap.out();
      EXPECT_EQ(out, "") << line;
      EXPECT_STREQ(gpu_types[got.type].name, gpu_types[e.type].name) << line << " kind " << kind;
      EXPECT_STREQ(got.shape, e.shape) << line << " kind " << kind;
      EXPECT_EQ(got.vector_size, e.vector_size) << line << " kind " << kind;
      EXPECT_EQ(got.compute_elements, e.compute_elements) << line << " kind " << kind;
    }
  }
  // Counts rows, so devices with the same name count separately. Change it together with the
  // listing.
  EXPECT_EQ(devices, 80);
  // Each name in seen was found in the map, so equal sizes prove that no expectation is left
  // unused.
  EXPECT_EQ(seen.size(), expectations().size());
}

// Names of the same families that the listings do not show: gfx12 and CDNA3
// targets, Mesa's gfx names, macOS board names, Turing's successors.
TEST(GpuTypes, FamiliesBeyondTheListings) {
  // Close pairs show what decides: "AMD Radeon 780M" is RDNA but "AMD Radeon 620" is GCN, and
  // gfx1151 wants 128 elements while gfx1150 inside a Mesa name wants 64. The vector size is not
  // compared here.
  struct row {
    const char* platform_vendor;
    const char* name;
    const char* vendor;
    expected want;
  } rows[] = {
      {"Advanced Micro Devices, Inc.", "gfx1201", "Advanced Micro Devices, Inc.", RDNA},
      {"Advanced Micro Devices, Inc.", "gfx1151", "Advanced Micro Devices, Inc.", RDNA},
      {"Advanced Micro Devices, Inc.", "gfx942:sramecc+:xnack-", "Advanced Micro Devices, Inc.", GCN},
      {"Mesa/X.org", "AMD Radeon 890M (radeonsi, gfx1150, LLVM 19.1.7, DRM 3.61, 6.14.0)", "AMD", RDNA_MESA},
      {"Mesa/X.org", "AMD Radeon RX 7900 XTX (radeonsi, navi31, LLVM 17.0.6, DRM 3.54, 6.6.8)", "AMD", RDNA_MESA},
      {"Apple", "AMD Radeon RX 580 Compute Engine", "AMD", GCN},
      {"Apple", "AMD Radeon Pro W6800X Compute Engine", "AMD", RDNA},
      {"Advanced Micro Devices, Inc.", "AMD Radeon 780M", "Advanced Micro Devices, Inc.", RDNA},
      {"Advanced Micro Devices, Inc.", "AMD Radeon 620", "Advanced Micro Devices, Inc.", GCN},
      {"NVIDIA Corporation", "NVIDIA RTX 2000 Ada Generation", "NVIDIA Corporation", NV},
      {"NVIDIA Corporation", "NVIDIA GeForce GTX 1660 SUPER", "NVIDIA Corporation", NV64},
      {"ARM", "Immortalis-G715", "ARM", MALI},
  };
  for (const row& r : rows) {
    const detected_device got = detect_device({"", r.platform_vendor, r.name, r.vendor, DEVICE_KIND_GPU});
    EXPECT_EQ(got.type, r.want.type) << r.name;
    EXPECT_STREQ(got.shape, r.want.shape) << r.name;
    EXPECT_EQ(got.compute_elements, r.want.compute_elements) << r.name;
  }
}

// The chip names of the old AMD cards keep their rows, matched case-sensitively
// in this order, and the device type decides for CPU devices.
TEST(GpuTypes, OldChipNamesAndTheDeviceType) {
  // Several rows hold clues that disagree. "Juniper" from an NVIDIA vendor stays VLIW5, so the
  // chip name beats the vendor; "Some CPU" from the same vendor is a CPU; and "Barts" reported as
  // a CPU device is a CPU, so the device type beats the chip name.
  struct row {
    const char* name;
    const char* vendor;
    device_kind kind;
    int32_t type;
  } rows[] = {
      {"Tahiti", "Advanced Micro Devices, Inc.", DEVICE_KIND_GPU, GPU_GCN},
      {"Capeverde Cayman", "", DEVICE_KIND_UNKNOWN, GPU_GCN},  // the first rule wins
      {"Cayman", "AuthenticAMD", DEVICE_KIND_UNKNOWN, GPU_VLIW4},
      {"Antilles", "", DEVICE_KIND_UNKNOWN, GPU_VLIW4},
      {"Wrestler", "", DEVICE_KIND_UNKNOWN, GPU_APU},
      {"Barts", "", DEVICE_KIND_UNKNOWN, GPU_VLIW5},
      {"Juniper", "NVIDIA Corporation", DEVICE_KIND_UNKNOWN, GPU_VLIW5},
      {"pthread-AMD Ryzen 7 5800X", "AuthenticAMD", DEVICE_KIND_UNKNOWN, GPU_CPU},
      {"cpu-haswell-Intel(R) Xeon(R) CPU", "GenuineIntel", DEVICE_KIND_UNKNOWN, GPU_CPU},
      {"Some CPU", "NVIDIA Corporation", DEVICE_KIND_UNKNOWN, GPU_CPU},
      {"GeForce GTX 580", "NVIDIA Corporation", DEVICE_KIND_GPU, GPU_NVIDIA},
      {"Barts", "Advanced Micro Devices, Inc.", DEVICE_KIND_CPU, GPU_CPU},
      {"tahiti", "", DEVICE_KIND_UNKNOWN, GPU_UNKNOWN},  // case-sensitive: unknown
  };
  for (const row& r : rows) {
    testutil::capture_output cap;
    EXPECT_EQ(detect_gpu_type(named(r.name, r.vendor, r.kind), "korvix.ini").type, r.type) << r.name;
    bool warned = cap.out().find("WARNING: Unknown GPU") != std::string::npos;
    // Holds in both directions: an unknown device must warn, and a recognised one must not.
    EXPECT_EQ(warned, r.type == GPU_UNKNOWN) << r.name;
  }
}

// Compares the whole text, so any rewording must be repeated here. The device appears as name and
// vendor, the settings file is the one passed in, and the choices follow the table's order without
// AUTO and UNKNOWN. The shape still falls back to "gpu".
TEST(GpuTypes, UnknownDeviceWarningTellsTheAssumptionAndTheChoice) {
  testutil::capture_output cap;
  const detected_device got = detect_gpu_type(named("Mystery", "Acme", DEVICE_KIND_GPU), "my.ini");
  const std::string out = cap.out();
  EXPECT_EQ(got.type, GPU_UNKNOWN);
  EXPECT_STREQ(got.shape, "gpu");
  EXPECT_EQ(out,
            "WARNING: Unknown GPU \"Mystery (Acme)\", assuming a GPU of no known family: the kernels are chosen by "
            "the general order (type UNKNOWN), and VectorSize 1 or 2 suits most GPUs. Set GPUType in my.ini to the "
            "device's family (one of VLIW4, VLIW5, GCN, CPU, APU, NVIDIA, RDNA, INTEL, APPLE, MALI, ADRENO) to "
            "choose the kernels yourself and avoid this warning.\n");
}
