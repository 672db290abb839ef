// GPU type table and detection from the device's names, vendors and type.
#include "common/gpu_types.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

const gpu_type_info gpu_types[GPU_TYPE_COUNT] = {
    {GPU_AUTO, 0, "AUTO"},       {GPU_VLIW4, 64, "VLIW4"}, {GPU_VLIW5, 80, "VLIW5"},  {GPU_GCN, 64, "GCN"},
    {GPU_CPU, 1, "CPU"},         {GPU_APU, 80, "APU"},     {GPU_NVIDIA, 8, "NVIDIA"}, {GPU_UNKNOWN, 0, "UNKNOWN"},
    {GPU_RDNA, 128, "RDNA"},     {GPU_INTEL, 8, "INTEL"},  {GPU_APPLE, 128, "APPLE"}, {GPU_MALI, 32, "MALI"},
    {GPU_ADRENO, 128, "ADRENO"},
};

namespace {

const char* const MSG_UNKNOWN_GPU =
    "WARNING: Unknown GPU \"%s (%s)\", assuming a GPU of no known family: the kernels are chosen by the general "
    "order (type UNKNOWN), and VectorSize 1 or 2 suits most GPUs. Set GPUType in %s to the device's family (one "
    "of %s) to choose the kernels yourself and avoid this warning.\n";

// The rows a device can be detected as. Compute elements count per compute
// unit as the device's driver counts its units.
enum row_id {
  ROW_CPU,
  ROW_OLD_GCN,
  ROW_OLD_VLIW4,
  ROW_OLD_APU,
  ROW_OLD_VLIW5,
  ROW_AMD_GCN,    // gfx6 to gfx9: GCN and the CDNA compute cards
  ROW_AMD_RDNA,   // gfx10 to gfx12; AMD's drivers count work-group processors of two CUs
  ROW_MESA_RDNA,  // the same chips under Mesa, which counts CUs
  ROW_NVIDIA,
  ROW_NVIDIA_64,  // Volta, Turing and GA100: 64 cores per SM
  ROW_INTEL,      // units are execution units of 8 lanes
  ROW_APPLE,      // units are GPU cores of 128 ALUs
  ROW_MALI,       // units are shader cores
  ROW_ADRENO,
  ROW_UNKNOWN,
};

// VLIW chips run the vector lanes in their wide instruction words, so they
// keep the old default of 4; scalar GPUs want 1 or 2 (more registers per
// work item cut the work items resident), the smallest register files 1; CPU
// drivers vectorise only explicit vectors and are fastest at 16.
const detected_device rows[] = {
    {GPU_CPU, "cpu", 1, 16},         // ROW_CPU
    {GPU_GCN, "amd", 64, 2},         // ROW_OLD_GCN
    {GPU_VLIW4, "amd", 64, 4},       // ROW_OLD_VLIW4
    {GPU_APU, "amd", 80, 4},         // ROW_OLD_APU
    {GPU_VLIW5, "amd", 80, 4},       // ROW_OLD_VLIW5
    {GPU_GCN, "amd", 64, 2},         // ROW_AMD_GCN
    {GPU_RDNA, "amd", 128, 2},       // ROW_AMD_RDNA
    {GPU_RDNA, "amd", 64, 2},        // ROW_MESA_RDNA
    {GPU_NVIDIA, "nvidia", 128, 2},  // ROW_NVIDIA
    {GPU_NVIDIA, "nvidia", 64, 2},   // ROW_NVIDIA_64
    {GPU_INTEL, "gpu", 8, 2},        // ROW_INTEL
    {GPU_APPLE, "gpu", 128, 2},      // ROW_APPLE
    {GPU_MALI, "gpu", 32, 1},        // ROW_MALI
    {GPU_ADRENO, "gpu", 128, 1},     // ROW_ADRENO
    {GPU_UNKNOWN, "gpu", 0, 2},      // ROW_UNKNOWN
};

static_assert(sizeof rows / sizeof rows[0] == ROW_UNKNOWN + 1, "one row per row_id, in its order");

// AMD chip names of 2010 to 2013 as their drivers report them.
struct chip_rule {
  const char* names[9];  // null-terminated
  row_id row;
};

const chip_rule old_chips[] = {
    {{"Capeverde", "Pitcairn", "Newzealand", "Tahiti", nullptr}, ROW_OLD_GCN},
    {{"Cayman", "Antilles", nullptr}, ROW_OLD_VLIW4},
    {{"WinterPark", "BeaverCreek", "Zacate", "Ontario", "Wrestler", nullptr}, ROW_OLD_APU},
    {{"Caicos", "Cedar", "Redwood", "Turks", "Juniper", "Cypress", "Hemlock", "Barts", nullptr}, ROW_OLD_VLIW5},
};

// Chip names as Mesa writes them in the device name's parentheses, and AMD's
// drivers' names of the Polaris chips; compared in lower case.
const char* const mesa_gcn_chips[] = {"tahiti", "pitcairn", "verde",     "oland",     "hainan",  "bonaire", "kabini",
                                      "kaveri", "hawaii",   "mullins",   "tonga",     "iceland", "carrizo", "fiji",
                                      "stoney", "polaris",  "vegam",     "vega10",    "vega12",  "vega20",  "raven",
                                      "renoir", "arcturus", "aldebaran", "ellesmere", "baffin",  "lexa",    nullptr};
const char* const mesa_rdna_chips[] = {"navi",    "vangogh", "rembrandt", "raphael", "mendocino",
                                       "phoenix", "hawk",    "strix",     "krackan", nullptr};

bool has(const char* text, const char* piece) {
  return text != nullptr && std::strstr(text, piece) != nullptr;
}

bool has_any(const char* text, const char* const* pieces) {
  for (; *pieces != nullptr; ++pieces)
    if (has(text, *pieces)) return true;
  return false;
}

bool starts_with(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool equals(const char* text, const char* word) {
  return text != nullptr && std::strcmp(text, word) == 0;
}

std::string lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A CPU driver: the old vendor and name rule, PoCL's CPU device names and
// the CPU runtimes of Intel (which report Intel as the vendor on AMD
// processors too, and names without "CPU").
bool cpu_driver(const device_strings& d) {
  if (has(d.vendor, "GenuineIntel") || has(d.vendor, "AuthenticAMD") || has(d.name, "CPU")) return true;
  if (starts_with(d.name, "pthread") || starts_with(d.name, "cpu-") || equals(d.name, "cpu")) return true;
  return equals(d.platform_name, "Intel(R) OpenCL") || has(d.platform_name, "CPU Runtime") ||
         has(d.platform_name, "FPGA Emulation");
}

bool nvidia(const device_strings& d) {
  return has(d.vendor, "NVIDIA") || has(d.platform_vendor, "NVIDIA") || has(d.name, "NVIDIA") ||
         has(d.name, "GeForce") || has(d.name, "Quadro") || has(d.name, "Tesla");
}

row_id nvidia_row(const device_strings& d) {
  static const char* const cores64[] = {"V100",       "TITAN V",  "Tesla T4", "RTX 20", "GTX 16", "TITAN RTX",
                                        "Quadro RTX", "Quadro T", "A100",     "A30",    nullptr};
  // "RTX 2000 Ada Generation" is Ada, 128 per SM.
  return has_any(d.name, cores64) && !has(d.name, "Ada") ? ROW_NVIDIA_64 : ROW_NVIDIA;
}

bool amd(const device_strings& d) {
  return has(d.vendor, "Advanced Micro Devices") || starts_with(d.vendor, "AMD") ||
         has(d.platform_vendor, "Advanced Micro Devices") || starts_with(d.name, "gfx") || has(d.name, "Radeon");
}

// The family of the first "gfx" target in the name (ROCm, PAL, newer Mesa):
// gfx6xx to gfx9xx GCN, gfx10xx to gfx12xx RDNA; ROW_UNKNOWN when none.
row_id gfx_target_row(const char* name) {
  for (const char* g = std::strstr(name, "gfx"); g != nullptr; g = std::strstr(g + 1, "gfx")) {
    const char* p = g + 3;
    size_t n = 0;
    while (is_digit(p[n]) || (p[n] >= 'a' && p[n] <= 'f')) n++;
    if (n >= 4 && p[0] == '1') return ROW_AMD_RDNA;
    if (n >= 3 && p[0] >= '6' && p[0] <= '9') return ROW_AMD_GCN;
  }
  return ROW_UNKNOWN;
}

// piece followed by count digits, the first of them in first_digits, and then
// by suffix (or by no further digit when suffix is empty).
bool number_after(const char* name, const char* piece, int count, const char* first_digits, const char* suffix = "") {
  for (const char* p = std::strstr(name, piece); p != nullptr; p = std::strstr(p + 1, piece)) {
    const char* n = p + std::strlen(piece);
    int i = 0;
    while (i < count && is_digit(n[i])) i++;
    if (i == count && !is_digit(n[count]) && std::strchr(first_digits, n[0]) != nullptr &&
        starts_with(n + count, suffix))
      return true;
  }
  return false;
}

// RDNA by a marketing name (macOS names its AMD GPUs so): RX 5000 and later,
// Radeon Pro W5000 to W7000 and 5000M, the integrated Radeon 600M to 800M.
bool rdna_board_name(const char* name) {
  return number_after(name, "RX ", 4, "5679") || number_after(name, "Pro W", 4, "567") ||
         number_after(name, "Pro ", 4, "5") || number_after(name, "Radeon ", 3, "678", "M");
}

row_id amd_row(const device_strings& d) {
  const char* name = d.name != nullptr ? d.name : "";
  const row_id by_target = gfx_target_row(name);
  const bool mesa = has(d.platform_vendor, "Mesa") || has(name, "LLVM") || has(name, "DRM");
  if (by_target != ROW_UNKNOWN) return by_target == ROW_AMD_RDNA && mesa ? ROW_MESA_RDNA : by_target;
  const std::string low = lower(name);
  if (has_any(low.c_str(), mesa_rdna_chips)) return mesa ? ROW_MESA_RDNA : ROW_AMD_RDNA;
  if (has_any(low.c_str(), mesa_gcn_chips)) return ROW_AMD_GCN;
  if (rdna_board_name(name)) return ROW_AMD_RDNA;
  // Radeon names without a chip are most often GCN cards (2012 to 2019).
  return ROW_AMD_GCN;
}

bool intel_gpu(const device_strings& d) {
  if (starts_with(d.platform_name, "Intel(R) OpenCL HD Graphics") ||
      starts_with(d.platform_name, "Intel(R) OpenCL Graphics"))
    return true;
  if (!has(d.name, "Intel") && !has(d.vendor, "Intel")) return false;
  return d.kind == DEVICE_KIND_GPU || has(d.name, "Graphics") || has(d.name, "Arc") || has(d.name, "Iris") ||
         has(d.name, "UHD");
}

bool apple_gpu(const device_strings& d) {
  return starts_with(d.name, "Apple") || equals(d.vendor, "Apple");
}

bool mali_gpu(const device_strings& d) {
  return has(d.name, "Mali") || has(d.name, "Immortalis") || equals(d.platform_name, "ARM Platform");
}

bool adreno_gpu(const device_strings& d) {
  return has(d.name, "Adreno") || has(lower(d.vendor).c_str(), "qualcomm") ||
         has(lower(d.platform_vendor).c_str(), "qualcomm");
}

row_id detect_row(const device_strings& d) {
  // The device type first: a CPU device is a CPU driver whatever it is named.
  if (d.kind == DEVICE_KIND_CPU) return ROW_CPU;
  for (const chip_rule& r : old_chips)
    if (has_any(d.name, r.names)) return r.row;
  if (d.kind != DEVICE_KIND_GPU && cpu_driver(d)) return ROW_CPU;
  // Vendors before Intel and Apple: macOS and PoCL drive other makers' GPUs.
  if (nvidia(d)) return nvidia_row(d);
  if (amd(d)) return amd_row(d);
  if (intel_gpu(d)) return ROW_INTEL;
  if (apple_gpu(d)) return ROW_APPLE;
  if (mali_gpu(d)) return ROW_MALI;
  if (adreno_gpu(d)) return ROW_ADRENO;
  return ROW_UNKNOWN;
}

std::string choosable_names() {
  std::string out;
  for (const gpu_type_info& t : gpu_types) {
    if (t.type == GPU_AUTO || t.type == GPU_UNKNOWN) continue;
    if (!out.empty()) out += ", ";
    out += t.name;
  }
  return out;
}

}  // namespace

detected_device detect_device(const device_strings& dev) {
  return rows[detect_row(dev)];
}

detected_device detect_gpu_type(const device_strings& dev, const char* inifile) {
  const detected_device found = detect_device(dev);
  if (found.type == GPU_UNKNOWN)
    std::printf(MSG_UNKNOWN_GPU, dev.name != nullptr ? dev.name : "", dev.vendor != nullptr ? dev.vendor : "", inifile,
                choosable_names().c_str());
  return found;
}
