// GPU type table and detection from the device's name and vendor.
#include "common/gpu_types.hpp"

#include <cstdio>
#include <cstring>

const gpu_type_info gpu_types[GPU_TYPE_COUNT] = {
    {GPU_AUTO, 0, "AUTO"}, {GPU_VLIW4, 64, "VLIW4"}, {GPU_VLIW5, 80, "VLIW5"},  {GPU_GCN, 64, "GCN"},
    {GPU_CPU, 1, "CPU"},   {GPU_APU, 80, "APU"},     {GPU_NVIDIA, 8, "NVIDIA"}, {GPU_UNKNOWN, 0, "UNKNOWN"},
};

namespace {

const char* const MSG_UNKNOWN_GPU =
    "WARNING: Unknown GPU name, assuming VLIW5 type. Please post the device name \"%s (%s)\" to "
    "https://korvix.example.org/forum/devices"
    " to have it added to korvix. Set GPUType in %s to select a GPU type yourself and avoid this warning.\n";

struct detect_rule {
  const char* names[9];    // substrings of the device name, null-terminated list
  const char* vendors[3];  // substrings of the vendor, null-terminated list
  int32_t type;
};

const detect_rule rules[] = {
    {{"Capeverde", "Pitcairn", "Newzealand", "Tahiti", nullptr}, {nullptr}, GPU_GCN},
    {{"Cayman", "Antilles", nullptr}, {nullptr}, GPU_VLIW4},
    {{"WinterPark", "BeaverCreek", "Zacate", "Ontario", "Wrestler", nullptr}, {nullptr}, GPU_APU},
    {{"Caicos", "Cedar", "Redwood", "Turks", "Juniper", "Cypress", "Hemlock", "Barts", nullptr}, {nullptr}, GPU_VLIW5},
    {{"CPU", nullptr}, {"GenuineIntel", "AuthenticAMD", nullptr}, GPU_CPU},
    {{nullptr}, {"NVIDIA", nullptr}, GPU_NVIDIA},
};

bool contains_any(const char* text, const char* const* list) {
  for (; *list != nullptr; ++list)
    if (std::strstr(text, *list) != nullptr) return true;
  return false;
}

}  // namespace

int32_t detect_gpu_type(const char* name, const char* vendor, const char* inifile) {
  for (const detect_rule& r : rules)
    if (contains_any(name, r.names) || contains_any(vendor, r.vendors)) return r.type;
  std::printf(MSG_UNKNOWN_GPU, name, vendor, inifile);
  return GPU_VLIW5;
}
