// The device choice for -d absent, -d c and -d g over lists of platforms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opencl/cl_messages.hpp"
#include "opencl/device.hpp"

namespace {

// OpenCL device types are bit fields, so a GPU has to be recognised by testing its bit. A
// comparison for equality would miss DEFAULT_GPU below, which carries a second bit.
constexpr cl_device_type GPU = CL_DEVICE_TYPE_GPU;
constexpr cl_device_type CPU = CL_DEVICE_TYPE_CPU;
constexpr cl_device_type ACC = CL_DEVICE_TYPE_ACCELERATOR;
// Drivers may mark their default device with an extra bit.
constexpr cl_device_type DEFAULT_GPU = CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT;

// Builds a platform without asking any driver. All devices get the same name, so the cases differ
// only in vendor, device types and order.
platform_view platform(const std::string& vendor, std::vector<cl_device_type> types) {
  platform_view v;
  v.vendor = vendor;
  v.name = vendor;
  v.device_types = std::move(types);
  // The count comes from the member because types has already been moved from; both vectors must
  // have the same length.
  v.device_names.assign(v.device_types.size(), "dev");
  return v;
}

const std::string POCL = "The pocl project";
const std::string NVIDIA = "NVIDIA Corporation";
const std::string INTEL = "Intel(R) Corporation";

// One row of the table: a list of platforms, a request and the outcome it must give.
struct choice_case {
  const char* what;
  std::vector<platform_view> platforms;
  // Holds one of the special requests, DEVICE_ANY, DEVICE_FIRST_CPU or DEVICE_FIRST_GPU, not a
  // number typed by the user.
  int device_number;
  device_choice_result result;
  int platform;  // expected when the choice is made
  // Counts from 0 over all devices of the platform whatever their type, so the GPU in {CPU, GPU}
  // is device 1.
  int device;
};

// Without -d, a GPU on an AMD platform comes first, and of two such platforms the later one; then
// a GPU elsewhere; then a device of another type if it is the only one. With NVIDIA {GPU} and AMD
// {CPU, GPU} the answer is therefore platform 1, device 1. Two CPU devices and no GPU are
// ambiguous, not a case for taking the first. -d c and -d g follow plain list order, with no
// preference for AMD.
TEST(DeviceChoice, TakesTheDeviceTheRuleNames) {
  const std::string AMD = AMD_VENDOR;
  const choice_case cases[] = {
      {"no -d, one CPU device only", {platform(POCL, {CPU})}, DEVICE_ANY, CHOICE_MADE, 0, 0},
      {"no -d, a GPU on a later platform",
       {platform(POCL, {CPU}), platform(NVIDIA, {GPU, GPU})},
       DEVICE_ANY,
       CHOICE_MADE,
       1,
       0},
      {"no -d, the GPU after a CPU on one platform",
       {platform(INTEL, {CPU, DEFAULT_GPU})},
       DEVICE_ANY,
       CHOICE_MADE,
       0,
       1},
      {"no -d, AMD's GPU before an earlier platform's",
       {platform(NVIDIA, {GPU}), platform(AMD, {CPU, GPU})},
       DEVICE_ANY,
       CHOICE_MADE,
       1,
       1},
      {"no -d, of two AMD platforms the later one",
       {platform(AMD, {GPU}), platform(AMD, {GPU})},
       DEVICE_ANY,
       CHOICE_MADE,
       1,
       0},
      {"no -d, AMD without a GPU does not hide another's GPU",
       {platform(AMD, {CPU}), platform(NVIDIA, {GPU})},
       DEVICE_ANY,
       CHOICE_MADE,
       1,
       0},
      {"no -d, the only device is an accelerator",
       {platform(POCL, {}), platform(INTEL, {ACC})},
       DEVICE_ANY,
       CHOICE_MADE,
       1,
       0},
      {"no -d, two CPU devices and no GPU",
       {platform(POCL, {CPU}), platform(INTEL, {CPU})},
       DEVICE_ANY,
       CHOICE_AMBIGUOUS,
       -1,
       -1},
      {"no -d, no device on any platform", {platform(POCL, {})}, DEVICE_ANY, CHOICE_NO_DEVICE, -1, -1},
      {"no -d, no platform", {}, DEVICE_ANY, CHOICE_NO_DEVICE, -1, -1},
      {"-d c, the first CPU of any platform",
       {platform(NVIDIA, {GPU}), platform(POCL, {CPU})},
       DEVICE_FIRST_CPU,
       CHOICE_MADE,
       1,
       0},
      {"-d c, in list order even past AMD",
       {platform(POCL, {CPU}), platform(AMD, {CPU})},
       DEVICE_FIRST_CPU,
       CHOICE_MADE,
       0,
       0},
      {"-d c without a CPU device", {platform(NVIDIA, {GPU})}, DEVICE_FIRST_CPU, CHOICE_NO_CPU, -1, -1},
      {"-d g, the first GPU of any platform",
       {platform(POCL, {CPU}), platform(INTEL, {CPU, GPU})},
       DEVICE_FIRST_GPU,
       CHOICE_MADE,
       1,
       1},
      {"-d g without a GPU", {platform(POCL, {CPU})}, DEVICE_FIRST_GPU, CHOICE_NO_GPU, -1, -1},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.what);
    const device_choice got = choose_device(c.platforms, c.device_number);
    EXPECT_EQ(got.result, c.result);
    // The -1 entries in the other rows are fillers, so the indexes are compared only when a device
    // was chosen. A choice must also come with a reason that is not empty.
    if (c.result == CHOICE_MADE) {
      EXPECT_EQ(got.platform, c.platform);
      EXPECT_EQ(got.device, c.device);
      EXPECT_NE(std::string(got.why), "");
    }
  }
}

// The -d value the chosen device would have: xy counts the platform's GPUs,
// or its CPU devices when it has no GPU.
TEST(DeviceChoice, NamesTheDValueThatReachesTheDevice) {
  // Both indexes count from 0, the digits of the result from 1. For {CPU, GPU, GPU} at platform
  // index 1, device 2 is the second GPU, giving 2 and 2, so 22. For {CPU, CPU} at index 2, device
  // 1 gives 3 and 2, so 32.
  const struct {
    platform_view p;
    // A want of 0 means that no two-digit number reaches the device: it is a CPU next to a GPU,
    // the tenth of its kind, or not in the list.
    int platform_index, device, want;
  } cases[] = {
      {platform(POCL, {CPU}), 0, 0, 11},
      {platform(INTEL, {CPU, GPU, GPU}), 1, 2, 22},
      {platform(INTEL, {CPU, GPU}), 0, 0, 0},  // a CPU beside a GPU: only -d c reaches it
      {platform(POCL, {CPU, CPU}), 2, 1, 32},
      {platform(NVIDIA, std::vector<cl_device_type>(10, GPU)), 0, 9, 0},  // y has one digit
      {platform(NVIDIA, {GPU}), 0, 1, 0},                                 // no such device
  };
  // Three rows expect 0 and print the same label, so a failure among them has to be told apart by
  // the value returned.
  for (const auto& c : cases) EXPECT_EQ(device_number_of(c.p, c.platform_index, c.device), c.want) << c.want;
}

}  // namespace
