// Platform and device selection, kernel build.
#include "opencl/device.hpp"

#include <CL/cl_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "opencl/builtin_kernels.hpp"
#include "opencl/cl_messages.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/gpu_sieve.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/kernels.hpp"
#include "opencl/launch.hpp"

namespace {

// Every text of the device start-up; those the function test prints too are shared.
namespace msg {
using namespace cl_msg;
constexpr const char* select_device = "Select device - ";
constexpr const char* cpu = "(CPU) - ";
constexpr const char* get_info = "Get device info - ";
constexpr const char* compiling = "Compiling kernels .";
constexpr const char* compiling_form = "Compiling kernels for %s numbers .";
constexpr const char* no_program = "Error: the kernels for %s numbers need a started device\n";
constexpr const char* no_gpu = "Error: No GPU device found\n";
constexpr const char* no_cpu = "Error: No CPU device found\n";
constexpr const char* no_device = "Error: No OpenCL device found\n";
constexpr const char* ambiguous = "Error: No GPU found and more than one device: choose one with -d\n";
constexpr const char* chosen = "Using %s: %s on platform %d (%s), as with -d %d\n";
constexpr const char* chosen_no_d = "Using %s: %s on platform %d (%s)\n";
constexpr const char* chosen_xy = "Using device %d: %s on platform %d (%s)\n";
constexpr const char* context_device = "Error %d: clCreateContext\n";
constexpr const char* kernel_file_empty = "\nKernel file \"%s\" is empty: it holds no korvix kernels.\n";
constexpr const char* kernel_file_foreign = "\nKernel file \"%s\" holds no korvix kernels.\n";
constexpr const char* kernel_file_unreadable = "\nKernel file \"%s\" cannot be read: %s\n";
constexpr const char* atomics =
    "\nWARNING: Device does not support atomic operations. This may lead to errors\n"
    "         when multiple factors are found in the same block. Possible errors\n"
    "         include reporting just one of the factors, or (less likely) scrambled\n"
    "         factors. If the reported factor(s) are not accepted by primenet,\n"
    "         please re-run this test on the CPU, or on a GPU with atomics.\n";
constexpr const char* source_built_in = "Kernel source: built in\n";
constexpr const char* source_override = "Kernel source: %s in the working directory (overrides the built-in source)\n";
constexpr const char* oom = "\noom\n";
constexpr const char* device_query = "Error %d: clGetContextInfo(%s)\n";
constexpr const char* build_info = "Error %d: clGetProgramBuildInfo failed.";
constexpr const char* build_log_head = " \n\tBUILD OUTPUT\n";
constexpr const char* build_log_tail = "\n \tEND OF BUILD OUTPUT\n";
constexpr const char* create_kernel = "Error %d: Creating Kernel %s from program. (clCreateKernel)\n";
constexpr const char* no_o3 = "WARNING: the OpenCL driver refused \"-O3\", building without it\n";
constexpr const char* choices_amd = "With -d 1 to -d 10, korvix takes the platform of \"%s\".\n";
constexpr const char* choices_head =
    "These are the platforms and devices it sees (counted from 1; clinfo counts from 0):\n";
constexpr const char* choice = "  platform %u: %s, device %u: %s -> use -d %u\n";
constexpr const char* choice_unreachable = "  platform %u: %s, device %u: %s (-d reaches only devices 1 to 9)\n";
constexpr const char* choice_no_device = "  platform %u: %s, no GPU or CPU device\n";
constexpr const char* choice_none = "  none: no OpenCL driver is installed (clinfo -l lists the platforms)\n";
}  // namespace msg

// Flushes each time, because many of the texts end without a newline and would otherwise sit in
// the buffer while a slow step such as the kernel build runs.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The devices "-d xy" reaches on a platform: its GPUs, or its CPUs when it has
// no GPU (the start-up falls back to them). Null with count 0 when none.
cl_device_id* selectable_devices(cl_platform_id platform, cl_uint* count) {
  *count = 0;
  // A type whose count or list cannot be had falls through to the next one, so the CPUs are
  // returned also when the GPU query fails. The array comes from calloc and belongs to the caller,
  // who frees it; count is set only together with a non-null array.
  for (cl_device_type type : {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_CPU}) {
    cl_uint n = 0;
    if (clGetDeviceIDs(platform, type, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
    cl_device_id* ids = static_cast<cl_device_id*>(std::calloc(n, sizeof(cl_device_id)));
    if (ids == nullptr) return nullptr;
    if (clGetDeviceIDs(platform, type, n, ids, nullptr) == CL_SUCCESS) {
      *count = n;
      return ids;
    }
    std::free(ids);
  }
  return nullptr;
}

// After "No platform found": what the user can choose instead.
void print_platform_choices(const cl_platform_id* platforms, cl_uint platform_count, bool amd_road) {
  if (amd_road) std::fprintf(stderr, msg::choices_amd, AMD_VENDOR);
  std::fputs(msg::choices_head, stderr);
  if (platform_count == 0) std::fputs(msg::choice_none, stderr);
  for (cl_uint p = 0; p < platform_count; p++) {
    // The question mark stays when the query fails, so the line is still printed and the numbering
    // of the platforms stays complete.
    char platform_name[128] = "?";
    clGetPlatformInfo(platforms[p], CL_PLATFORM_NAME, sizeof platform_name, platform_name, nullptr);
    platform_name[sizeof platform_name - 1] = '\0';
    cl_uint count = 0;
    cl_device_id* ids = selectable_devices(platforms[p], &count);
    if (count == 0) std::fprintf(stderr, msg::choice_no_device, p + 1, platform_name);
    for (cl_uint d = 0; d < count; d++) {
      char device_name[128] = "?";
      clGetDeviceInfo(ids[d], CL_DEVICE_NAME, sizeof device_name, device_name, nullptr);
      device_name[sizeof device_name - 1] = '\0';
      // The number is the platform's place followed by one digit for the device: p = 1 and d = 2
      // give 2 * 10 + 3 = 23. With d = 9 the sum would be 30, which start reads as platform 3, so
      // such devices get the line without a number.
      if (d < 9)
        std::fprintf(stderr, msg::choice, p + 1, platform_name, d + 1, device_name, (p + 1) * 10 + d + 1);
      else
        std::fprintf(stderr, msg::choice_unreachable, p + 1, platform_name, d + 1, device_name);
    }
    // ids is null when the platform has no selectable device; free accepts that.
    std::free(ids);
  }
}

// A failed query gives "?", which also happens when the text does not fit the 128 bytes. Callers
// that compare the result with a vendor name then simply find no match.
std::string platform_text(cl_platform_id platform, cl_platform_info what) {
  char text[128] = {0};
  if (clGetPlatformInfo(platform, what, sizeof text, text, nullptr) != CL_SUCCESS) return "?";
  text[sizeof text - 1] = '\0';
  return text;
}

}  // namespace

void say_device_taken(cl_platform_id platform, cl_device_id device, int index, bool fell_back) {
  if (fell_back) say(msg::fallback_cpu);
  char name[128] = "?";
  clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name, name, nullptr);
  name[sizeof name - 1] = '\0';
  cl_uint count = 0;
  // Stays 0 when the platform is not found in the list, or the list cannot be read; the message is
  // printed all the same.
  int number = 0;
  std::vector<cl_platform_id> list;
  // Only the platform's handle is passed in, so its place, counted from 1, is found by going
  // through the driver's list again.
  if (clGetPlatformIDs(0, nullptr, &count) == CL_SUCCESS && count > 0) {
    list.resize(count);
    if (clGetPlatformIDs(count, list.data(), nullptr) != CL_SUCCESS) list.clear();
  }
  for (size_t p = 0; p < list.size(); p++)
    if (list[p] == platform) number = static_cast<int>(p + 1);
  std::printf(msg::chosen_xy, index + 1, name, number, platform_text(platform, CL_PLATFORM_NAME).c_str());
  std::fflush(stdout);
}

void print_device_choices(bool amd_road) {
  cl_uint count = 0;
  std::vector<cl_platform_id> list;
  // Any failure leaves the list empty, and print_platform_choices then prints its line for no
  // platforms.
  if (clGetPlatformIDs(0, nullptr, &count) == CL_SUCCESS && count > 0) {
    list.resize(count);
    if (clGetPlatformIDs(count, list.data(), nullptr) != CL_SUCCESS) list.clear();
  }
  print_platform_choices(list.data(), static_cast<cl_uint>(list.size()), amd_road);
}

namespace {

// The device type is a bit field, and a driver may set CL_DEVICE_TYPE_DEFAULT next to the GPU bit,
// so the bit is masked out instead of comparing the whole value.
bool is_gpu(cl_device_type t) {
  return (t & CL_DEVICE_TYPE_GPU) != 0;
}
bool is_cpu(cl_device_type t) {
  return (t & CL_DEVICE_TYPE_CPU) != 0;
}

// True when the kernel source holds at least one kernel korvix makes.
bool holds_korvix_kernels(cl_program program) {
  size_t size = 0;
  // When the names cannot be read the answer is true: create_kernel then reports the plain status
  // instead of blaming the kernel file without evidence.
  if (clGetProgramInfo(program, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size) != CL_SUCCESS) return true;
  std::string names(size + 1, '\0');
  if (clGetProgramInfo(program, CL_PROGRAM_KERNEL_NAMES, size, &names[0], nullptr) != CL_SUCCESS) return true;
  // The size the driver reports counts the terminating null. Cutting at the first null lets the
  // closing semicolon added below follow the last name directly.
  names.resize(std::strlen(names.c_str()));
  // OpenCL separates the names with semicolons. With one at each end as well, a search for
  // ";name;" matches whole names only: "ab" is found in ";ab;c;" but not in ";cab;c;".
  names = ";" + names + ";";
  for (const char* k : {MOD_128_64_KERNEL, factor_kernel_name(FEED_HOST), factor_kernel_name(FEED_DEVICE)})
    if (names.find(std::string(";") + k + ";") != std::string::npos) return true;
  return false;
}

// One row of the table in query_device_info: what to ask, where the driver writes the answer, and
// the name printed when it fails. field must have room for size bytes.
struct info_query {
  cl_device_info param;
  size_t size;
  void* field;
  const char* context_text;
};

// Returns 0 with the kernel made, or 1 after printing why not. On failure the caller's handle is
// left empty rather than holding a half-made wrapper.
int create_kernel(const cl::Program& program, const char* name, cl::Kernel* kernel) {
  cl_int status = CL_SUCCESS;
  *kernel = cl::Kernel(program, name, &status);
  if (status != CL_SUCCESS) {
    *kernel = cl::Kernel();
    // A missing name alone could be a single absent kernel. Only when none of the known kernels is
    // in the program either does the message say that the file is foreign; otherwise it gives the
    // status and the kernel's name.
    if (status == CL_INVALID_KERNEL_NAME && !holds_korvix_kernels(program()))
      std::fprintf(stderr, msg::kernel_file_foreign, KERNEL_FILE);
    else
      std::fprintf(stderr, msg::create_kernel, status, name);
    return 1;
  }
  return 0;
}

}  // namespace

// Works on the views alone, without a driver call. A request for the first GPU or first CPU
// searches the platforms in listed order. Otherwise a GPU is looked for with AMD's platforms in
// front, then a lone device of whatever type is accepted, and with several devices and no GPU the
// choice is left to the user. The platform and device in the result are indexes from 0 into the
// views.
device_choice choose_device(const std::vector<platform_view>& platforms, int device_number) {
  device_choice c;
  const int n = static_cast<int>(platforms.size());
  // Walks the platforms in the given order and each one's devices in listed order, and fills c at
  // the first fit. Without a fit c is untouched, so the failure result is set by the code that
  // called it.
  auto first_in = [&](const std::vector<int>& order, bool (*fits)(cl_device_type), const char* why) {
    for (int p : order)
      for (size_t d = 0; d < platforms[p].device_types.size(); d++)
        if (fits(platforms[p].device_types[d])) {
          c.result = CHOICE_MADE;
          c.platform = p;
          c.device = static_cast<int>(d);
          c.why = why;
          return true;
        }
    return false;
  };
  std::vector<int> in_order;
  for (int p = 0; p < n; p++) in_order.push_back(p);
  if (device_number == DEVICE_FIRST_GPU) {
    if (!first_in(in_order, is_gpu, "the first GPU")) c.result = CHOICE_NO_GPU;
    return c;
  }
  if (device_number == DEVICE_FIRST_CPU) {
    if (!first_in(in_order, is_cpu, "the first CPU device")) c.result = CHOICE_NO_CPU;
    return c;
  }
  // AMD's platforms first, the last listed first (-d 1 to -d 10 take that one).
  std::vector<int> amd_first;
  // For platforms AMD, other, AMD (0, 1, 2) this loop gives 2, 0 and the next one adds 1, so the
  // order searched is 2, 0, 1.
  for (int p = n - 1; p >= 0; p--)
    if (platforms[p].vendor == AMD_VENDOR) amd_first.push_back(p);
  for (int p = 0; p < n; p++)
    if (platforms[p].vendor != AMD_VENDOR) amd_first.push_back(p);
  if (first_in(amd_first, is_gpu, "the first GPU")) return c;
  // Reached only when no platform lists a GPU. The devices are counted over all platforms, so one
  // CPU on each of two platforms is ambiguous.
  size_t devices = 0;
  for (const platform_view& v : platforms) devices += v.device_types.size();
  if (devices == 0) {
    c.result = CHOICE_NO_DEVICE;
  } else if (devices > 1) {
    c.result = CHOICE_AMBIGUOUS;
  } else {
    // There is exactly one device, so a test that accepts everything finds it, even an accelerator
    // that is neither GPU nor CPU.
    first_in(
        in_order, [](cl_device_type) { return true; }, "the only OpenCL device");
  }
  return c;
}

// The reverse of the -d reading in start: the number that reaches this device, or 0 when none
// does. For platform index 0 with the devices CPU, GPU, GPU, device 2 is the second GPU and gives
// 12, while device 0 gives 0 because the GPUs hide the CPU.
int device_number_of(const platform_view& platform, int platform_index, int device) {
  const std::vector<cl_device_type>& t = platform.device_types;
  if (device < 0 || static_cast<size_t>(device) >= t.size() || platform_index < 0) return 0;
  bool has_gpu = false;
  for (cl_device_type x : t) has_gpu = has_gpu || is_gpu(x);
  // Must follow the same rule as selectable_devices, GPUs if there are any and else CPUs, or the
  // number printed would lead to another device.
  bool (*reached)(cl_device_type) = has_gpu ? is_gpu : is_cpu;
  if (!reached(t[device])) return 0;
  int y = 0;
  // Counts only the devices of the reachable type up to and including this one, which makes y its
  // place counted from 1.
  for (int d = 0; d <= device; d++)
    if (reached(t[d])) y++;
  // The device has a single digit, so a tenth device has no number: 10 would spill over into the
  // platform's place.
  return y <= 9 ? (platform_index + 1) * 10 + y : 0;
}

std::vector<platform_view> read_platform_views(const cl_platform_id* platforms, cl_uint count) {
  // One view per platform, in the order given, and one type and name per device. A platform whose
  // devices cannot be listed keeps its place with empty lists, so an index into the views is also
  // an index into platforms.
  std::vector<platform_view> views(count);
  for (cl_uint p = 0; p < count; p++) {
    platform_view& v = views[p];
    v.vendor = platform_text(platforms[p], CL_PLATFORM_VENDOR);
    v.name = platform_text(platforms[p], CL_PLATFORM_NAME);
    cl_uint n = 0;
    if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
    std::vector<cl_device_id> ids(n);
    if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, n, ids.data(), nullptr) != CL_SUCCESS) continue;
    for (cl_device_id id : ids) {
      cl_device_type type = 0;
      char name[128] = "?";
      // A device of unknown type gets 0, so it is neither GPU nor CPU, but it is still added:
      // leaving it out would shift the indexes of the devices after it.
      if (clGetDeviceInfo(id, CL_DEVICE_TYPE, sizeof type, &type, nullptr) != CL_SUCCESS) type = 0;
      clGetDeviceInfo(id, CL_DEVICE_NAME, sizeof name, name, nullptr);
      name[sizeof name - 1] = '\0';
      v.device_types.push_back(type);
      v.device_names.push_back(name);
    }
  }
  return views;
}

// Turns choose_device's indexes into handles and says what was taken. The two outputs are written
// only when it returns true; each false return has printed its reason.
bool pick_device_by_type(const cl_platform_id* platforms, cl_uint count, int device_number, cl_platform_id* platform,
                         cl_device_id* device) {
  const std::vector<platform_view> views = read_platform_views(platforms, count);
  const device_choice c = choose_device(views, device_number);
  switch (c.result) {
    case CHOICE_MADE:
      break;
    case CHOICE_NO_GPU:
      std::fputs(msg::no_gpu, stderr);
      return false;
    case CHOICE_NO_CPU:
      std::fputs(msg::no_cpu, stderr);
      return false;
    case CHOICE_NO_DEVICE:
      // No platform at all and platforms without devices both end in this result; count tells them
      // apart for the message.
      std::fputs(count == 0 ? msg::no_platform : msg::no_device, stderr);
      print_platform_choices(platforms, count, false);
      return false;
    case CHOICE_AMBIGUOUS:
      std::fputs(msg::ambiguous, stderr);
      print_platform_choices(platforms, count, false);
      return false;
  }
  // The device by its place in the platform's whole list, as the views read it.
  cl_uint n = 0;
  std::vector<cl_device_id> ids;
  // The views keep types and names but no handles, so the list is read again. It has to use
  // CL_DEVICE_TYPE_ALL like the views, or c.device would point at a different device.
  if (clGetDeviceIDs(platforms[c.platform], CL_DEVICE_TYPE_ALL, 0, nullptr, &n) == CL_SUCCESS && n > 0) {
    ids.resize(n);
    if (clGetDeviceIDs(platforms[c.platform], CL_DEVICE_TYPE_ALL, n, ids.data(), nullptr) != CL_SUCCESS) ids.clear();
  }
  // Covers a second query that failed or returned a shorter list than the first.
  if (static_cast<size_t>(c.device) >= ids.size()) {
    std::fputs(msg::no_device, stderr);
    return false;
  }
  const platform_view& v = views[c.platform];
  // 0 when -d cannot reach the device, for instance a CPU on a platform that also has a GPU. The
  // message then leaves the number out.
  const int as_d = device_number_of(v, c.platform, c.device);
  if (as_d != 0)
    std::printf(msg::chosen, c.why, v.device_names[c.device].c_str(), c.platform + 1, v.name.c_str(), as_d);
  else
    std::printf(msg::chosen_no_d, c.why, v.device_names[c.device].c_str(), c.platform + 1, v.name.c_str());
  std::fflush(stdout);
  *platform = platforms[c.platform];
  *device = ids[c.device];
  return true;
}

// Finds the device that start would take for this number, without making a context, and returns
// the vector size detect_cl_device gives for it. The answer is 0 whenever no such device can be
// found. The selection here has to stay in step with start, or the advice would be for another
// device.
int32_t advised_vector_size(int device_number) {
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return 0;
  std::vector<cl_platform_id> platforms(count);
  if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return 0;
  cl_platform_id platform = nullptr;
  int index = 0;
  cl_uint n = 0;
  cl_device_id* ids = nullptr;
  if (device_chosen_by_type(device_number)) {
    const device_choice c = choose_device(read_platform_views(platforms.data(), count), device_number);
    if (c.result != CHOICE_MADE) return 0;
    platform = platforms[c.platform];
    index = c.device;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &n) == CL_SUCCESS && n > 0) {
      ids = static_cast<cl_device_id*>(std::calloc(n, sizeof(cl_device_id)));
      // The array exists but was not filled, so n is set to 0 and the range test below rejects
      // every index.
      if (ids != nullptr && clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, n, ids, nullptr) != CL_SUCCESS) n = 0;
    }
  } else {
    if (device_number <= 10) {
      // Does not stop at a match, so the last AMD platform wins, as in start.
      for (cl_platform_id p : platforms)
        if (platform_text(p, CL_PLATFORM_VENDOR) == AMD_VENDOR) platform = p;
    } else if (static_cast<cl_uint>(device_number / 10) <= count) {
      platform = platforms[device_number / 10 - 1];
    }
    if (platform == nullptr) return 0;
    // 23 means index 2 on the second platform. A last digit of 0, as in 10 or 20, means the first
    // device.
    index = device_number % 10 >= 1 ? device_number % 10 - 1 : 0;
    ids = selectable_devices(platform, &n);
  }
  const int32_t advice =
      ids != nullptr && static_cast<cl_uint>(index) < n ? detect_cl_device(ids[index]).vector_size : 0;
  // Both roads get the array from calloc, and it may be null here.
  std::free(ids);
  return advice;
}

// A context for this one device only, so it is the sole entry in the context's device list.
// Returns null after printing the status; otherwise the caller owns the reference, which start
// hands to a cl::Context.
cl_context create_context_for_device(cl_platform_id platform, cl_device_id device) {
  cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
  cl_int status = CL_SUCCESS;
  cl_context context = clCreateContext(props, 1, &device, nullptr, nullptr, &status);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::context_device, status);
    return nullptr;
  }
  return context;
}

// Works in two ways. With stop_at_first_failure the struct is zeroed first and the first failed
// query ends the function. Without it every query is tried, failures are printed, and a value that
// could not be read keeps what the struct held before. Both return 1 when something failed, else
// 0.
int query_device_info(device_info_t& device_info, cl_device_id dev, bool stop_at_first_failure) {
  if (stop_at_first_failure) std::memset(&device_info, 0, sizeof device_info);
  // A failed query leaves its field as it was.
  cl_ulong cache = device_info.global_mem_cache_size;
  // The numbers go through locals of the exact types OpenCL writes and are copied to the struct
  // after the loop. Each starts from the struct's present value, so that copying back after a
  // failed query changes nothing.
  cl_ulong mem = device_info.global_mem_size;
  cl_ulong local = device_info.local_mem_size;
  cl_uint clock = device_info.max_clock_frequency;
  cl_uint units = device_info.compute_units;
  cl_uint dims = device_info.max_work_item_dimensions;
  size_t group = device_info.max_work_group_size;
  // The driver writes one size_t per dimension. Entries beyond the device's dimensions are not
  // written and keep the value set here.
  size_t sizes[10];
  for (int j = 0; j < 10; j++) sizes[j] = device_info.max_work_item_sizes[j];
  const info_query queries[] = {
      {CL_DEVICE_NAME, sizeof device_info.name, device_info.name, "CL_DEVICE_NAME"},
      {CL_DEVICE_VERSION, sizeof device_info.version, device_info.version, "CL_DEVICE_VERSION"},
      {CL_DEVICE_VENDOR, sizeof device_info.vendor, device_info.vendor, "CL_DEVICE_VENDOR"},
      {CL_DRIVER_VERSION, sizeof device_info.driver_version, device_info.driver_version, "CL_DRIVER_VERSION"},
      {CL_DEVICE_EXTENSIONS, sizeof device_info.extensions, device_info.extensions, "CL_DEVICE_EXTENSIONS"},
      {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, sizeof cache, &cache, "CL_DEVICE_GLOBAL_MEM_CACHE_SIZE"},
      {CL_DEVICE_GLOBAL_MEM_SIZE, sizeof mem, &mem, "CL_DEVICE_GLOBAL_MEM_SIZE"},
      {CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof clock, &clock, "CL_DEVICE_MAX_CLOCK_FREQUENCY"},
      {CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, "CL_DEVICE_MAX_COMPUTE_UNITS"},
      // size_t on the driver side; squeezed into 32 bits below
      {CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof group, &group, "CL_DEVICE_MAX_WORK_GROUP_SIZE"},
      {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof dims, &dims, "CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS"},
      {CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof sizes, sizes, "CL_DEVICE_MAX_WORK_ITEM_SIZES"},
      {CL_DEVICE_LOCAL_MEM_SIZE, sizeof local, &local, "CL_DEVICE_LOCAL_MEM_SIZE"},
  };
  int failed = 0;
  for (const info_query& q : queries) {
    cl_int status = clGetDeviceInfo(dev, q.param, q.size, q.field, nullptr);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::device_query, status, q.context_text);
      // Leaves before the locals are copied back, so the numeric fields are still zero; strings
      // that were read earlier in the table are already in the struct.
      if (stop_at_first_failure) return 1;
      if (q.param == CL_DEVICE_MAX_WORK_GROUP_SIZE) group = device_info.max_work_group_size;
      failed = 1;
    }
  }
  // The driver terminates strings that fit; keep the fields terminated anyway.
  device_info.name[sizeof device_info.name - 1] = '\0';
  device_info.version[sizeof device_info.version - 1] = '\0';
  device_info.vendor[sizeof device_info.vendor - 1] = '\0';
  device_info.driver_version[sizeof device_info.driver_version - 1] = '\0';
  device_info.extensions[sizeof device_info.extensions - 1] = '\0';
  device_info.global_mem_cache_size = cache;
  device_info.global_mem_size = mem;
  device_info.local_mem_size = local;
  device_info.max_clock_frequency = clock;
  device_info.compute_units = units;
  device_info.max_work_item_dimensions = dims;
  device_info.max_work_group_size = saturate_size(group);
  // Each size is clamped before it is narrowed to 32 bits, for the reason given at saturate_size.
  for (int j = 0; j < 10; j++) device_info.max_work_item_sizes[j] = saturate_size(sizes[j]);
  return failed;
}

// A file in the working directory wins over the built-in source, and one that exists but is
// unusable is an error, never a reason to fall back. Returns 0 with the source in text, or 1 after
// printing the problem.
int read_kernel_source(std::string& text) {
  FILE* f = std::fopen(KERNEL_FILE, "rb");
  if (f == nullptr) {
    // Kept at once, since the lstat below may overwrite errno.
    int err = errno;
    // A name that is there but leads nowhere (a dangling link) was meant as an
    // override: say so instead of quietly building the built-in source.
    struct stat entry;
    // The built-in source is taken only when there is no entry of that name at all. A file that is
    // there but may not be opened gives another error, and a dangling link passes lstat; both go
    // on to the message.
    if (err == ENOENT && lstat(KERNEL_FILE, &entry) != 0) {
      text = builtin_kernel_source();
      std::fputs(msg::source_built_in, stdout);
      std::fflush(stdout);
      return 0;
    }
    std::fprintf(stderr, msg::kernel_file_unreadable, KERNEL_FILE, std::strerror(err));
    return 1;
  }
  text.clear();
  char buf[65536];
  size_t got = 0;
  // Cleared so that a value found after the loop comes from the reads and not from an earlier
  // call.
  errno = 0;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  // fread returns 0 at the end of the file as well as on an error, and ferror tells which. EIO
  // stands in when the library left errno at 0. This must come before fclose, which may change
  // errno.
  const int read_error = std::ferror(f) != 0 ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (read_error != 0) {
    text.clear();
    std::fprintf(stderr, msg::kernel_file_unreadable, KERNEL_FILE, std::strerror(read_error));
    return 1;
  }
  // An empty program builds fine and only the first kernel lookup would fail.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    text.clear();
    std::fprintf(stderr, msg::kernel_file_empty, KERNEL_FILE);
    return 1;
  }
  std::printf(msg::source_override, KERNEL_FILE);
  std::fflush(stdout);
  return 0;
}

// Returns 0 once the log is printed and 1 when it could not be had. It goes to standard output
// while the errors go to standard error, which is why the callers flush before they print the
// build status.
int print_build_log(cl_program prog, cl_device_id dev) {
  size_t size = 0;
  cl_int status = clGetProgramBuildInfo(prog, dev, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::build_info, status);
    return 1;
  }
  // The extra zeroed byte ends the text even if the driver writes no terminator, and makes an
  // empty log a valid empty string.
  char* log = static_cast<char*>(std::calloc(size + 1, 1));
  if (log == nullptr) {
    std::fputs(msg::oom, stderr);
    return 1;
  }
  status = clGetProgramBuildInfo(prog, dev, CL_PROGRAM_BUILD_LOG, size, log, nullptr);
  if (status != CL_SUCCESS) {
    std::free(log);
    std::fprintf(stderr, msg::build_info, status);
    return 1;
  }
  std::fputs(msg::build_log_head, stdout);
  std::fputs(log, stdout);
  std::fputs(msg::build_log_tail, stdout);
  std::free(log);
  return 0;
}

// Clamps before the cast. A plain cast keeps only the low 32 bits, so a size of 2^32 would turn
// into 0 instead of a large limit.
uint32_t saturate_size(size_t value) {
  return value > MAX_THREADS_PER_GRID_CAP ? MAX_THREADS_PER_GRID_CAP : static_cast<uint32_t>(value);
}

uint32_t derive_max_threads_per_grid(const uint32_t sizes[10], uint32_t dims) {
  // A 32-bit product would wrap (PoCL: 4096^3); saturate instead.
  uint64_t product = sizes[0] > MAX_THREADS_PER_GRID_CAP ? MAX_THREADS_PER_GRID_CAP : sizes[0];
  // Uses at most five dimensions, whatever dims says. The product is cut to the cap after each
  // step, so the next factor multiplies two values that fit 32 bits and cannot overflow the 64-bit
  // product: 4096 * 4096 is 2^24, and a third factor gives 2^36, which still fits.
  for (uint32_t j = 1; j < dims && j < 5; j++) {
    // A later dimension reported as 0 is skipped, as it would wipe out the whole product. The
    // first one is not, so sizes[0] = 0 gives 0.
    if (sizes[j] == 0) continue;
    product *= sizes[j];
    if (product > MAX_THREADS_PER_GRID_CAP) product = MAX_THREADS_PER_GRID_CAP;
  }
  return static_cast<uint32_t>(product);
}

// Gathers what the build options depend on. The two switches count as on only when they are
// exactly 1, and the shape is settled by choose_shape from the device type, the detected shape and
// the user's setting. build_form starts from the same variant, so the programs of all number forms
// share these choices.
kernel_variant program_variant(int32_t vector_size, int32_t gpu_type, int32_t sieve_on_gpu, int32_t small_exp,
                               cl_device_type device_type, const char* detected_shape, const char* shape_setting) {
  kernel_variant v;
  v.vector_size = vector_size;
  v.optimize = gpu_type != 6;
  v.gpu_sieve = sieve_on_gpu == 1;
  v.small_exp = small_exp == 1;
  v.shape = choose_shape(device_type, detected_shape, shape_setting);
  return v;
}

// Only decides whether build_program_with_fallback prints its warning; the second build happens
// either way. A platform that cannot be asked counts as unknown, so the warning is printed.
bool refuses_o3_as_known(cl_device_id device) {
  cl_platform_id platform = nullptr;
  if (clGetDeviceInfo(device, CL_DEVICE_PLATFORM, sizeof platform, &platform, nullptr) != CL_SUCCESS) return false;
  return known_o3_refuser(platform_text(platform, CL_PLATFORM_VENDOR), platform_text(platform, CL_PLATFORM_NAME));
}

bool known_o3_refuser(const std::string& platform_vendor, const std::string& platform_name) {
  // PoCL takes only the options its compiler front end knows, and -O3 is not one.
  return platform_vendor == "The pocl project" || platform_name == "Portable Computing Language";
}

// Drops each "-O3" that stands alone between spaces or the ends of the text. "-O3 -DX" becomes "
// -DX", and "-O32" stays. The spaces around a dropped option are kept, which does no harm to an
// option list.
std::string build_options_without_o3(const std::string& options) {
  std::string out;
  size_t i = 0;
  while (i < options.size()) {
    // The character before is looked up in the input, not in the output, so the test still holds
    // right after another option was dropped.
    bool at_token = (i == 0 || options[i - 1] == ' ') && options.compare(i, 3, "-O3") == 0 &&
                    (i + 3 == options.size() || options[i + 3] == ' ');
    if (at_token) {
      i += 3;
      continue;
    }
    out += options[i++];
  }
  return out;
}

// Builds once, and a second time without -O3 only if the driver refused the options as such. An
// error in the kernel source comes back at once, since it would fail the same way again. The
// status returned is that of the last build tried.
cl_int build_program_with_fallback(cl_program prog, cl_device_id device, const char* options,
                                   const char* warning_prefix) {
  cl_int status = clBuildProgram(prog, 1, &device, options, nullptr, nullptr);
  if (status != CL_INVALID_BUILD_OPTIONS || options == nullptr) return status;
  std::string reduced = build_options_without_o3(options);
  // There was no -O3 to drop, so a second build would get the same refusal.
  if (reduced == options) return status;
  if (!refuses_o3_as_known(device)) {
    say(warning_prefix);
    say(msg::no_o3);
  }
  return clBuildProgram(prog, 1, &device, reduced.c_str(), nullptr, nullptr);
}

// Tries the wanted type and goes to the CPU only when the platform has no device of that type, as
// on a platform that serves CPUs alone. Other errors are printed and end in null. fell_back is
// already true when the CPU attempt fails, so it has a meaning only with a non-null context.
cl_context create_context_with_fallback(cl_platform_id platform, cl_device_type type, bool* fell_back) {
  cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
  cl_int status = CL_SUCCESS;
  *fell_back = false;
  cl_context context = clCreateContextFromType(props, type, nullptr, nullptr, &status);
  if (status == CL_DEVICE_NOT_FOUND) {
    if (context != nullptr) clReleaseContext(context);
    *fell_back = true;
    context = clCreateContextFromType(props, CL_DEVICE_TYPE_CPU, nullptr, nullptr, &status);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::context_cpu, status);
      return nullptr;
    }
  } else if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::context_gpu, status);
    return nullptr;
  }
  return context;
}

// Reads the context's devices into a new array that the caller frees. count is the number the
// driver states and listed the number of handles actually received; only listed may bound an
// index. Returns 1 after printing a failure, with listed still 0.
int fetch_context_devices(cl_context context, cl_device_id** devices, cl_uint* count, cl_uint* listed) {
  *listed = 0;
  // The old array is released first, so devices must come in as null or as a pointer from malloc.
  std::free(*devices);
  *devices = nullptr;
  cl_int status = clGetContextInfo(context, CL_CONTEXT_NUM_DEVICES, sizeof *count, count, nullptr);
  // Not fatal: the count is assumed to be 1 and the list query decides whether there are devices.
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::num_devices, status);
    *count = 1;
  }
  size_t bytes = 0;
  status = clGetContextInfo(context, CL_CONTEXT_DEVICES, 0, nullptr, &bytes);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::numdevs, status);
    return 1;
  }
  if (bytes == 0) {
    std::fputs(msg::no_devices, stderr);
    return 1;
  }
  *devices = static_cast<cl_device_id*>(std::malloc(bytes));
  if (*devices == nullptr) {
    std::fputs(msg::out_of_memory, stderr);
    return 1;
  }
  status = clGetContextInfo(context, CL_CONTEXT_DEVICES, bytes, *devices, nullptr);
  // The array stays in devices for the caller to free, though its contents are not valid.
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::device_list, status);
    return 1;
  }
  *listed = static_cast<cl_uint>(bytes / sizeof(cl_device_id));
  return 0;
}

device_session::device_session() = default;
// Out of line, where device_sieve is complete.
device_session::~device_session() = default;

// Goes from the kernel source to a platform and device, then to a context, device limits, queue,
// program and kernels, each step using the one before. Returns 1 at the first failure with the
// reason printed; the members set up to then keep their values. Must succeed before build_form can
// build a further program.
int device_session::start(const settings& cfg, int32_t gpu_type, int device_number) {
  // Said first, on a line of its own: the device steps below share one line.
  std::string source;
  if (read_kernel_source(source) != 0) return 1;
  say(msg::select_device);
  cl_uint platform_count = 0;
  cl_int status = clGetPlatformIDs(0, nullptr, &platform_count);
  // The ICD loader's answer when no driver is installed at all.
  if (status == CL_PLATFORM_NOT_FOUND_KHR) {
    // Treated as a list of zero platforms, so the selection below words the failure instead of
    // printing a bare status here.
    status = CL_SUCCESS;
    platform_count = 0;
  }
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::platform_count, status);
    return 1;
  }
  if (device_number < 0) say(msg::cpu);

  std::vector<cl_platform_id> platforms(platform_count);
  // OpenCL rejects a request for zero entries with CL_INVALID_VALUE, so an empty list is not
  // fetched.
  if (platform_count != 0) {
    status = clGetPlatformIDs(platform_count, platforms.data(), nullptr);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::platform_list, status);
      return 1;
    }
  }

  // Non-null only when the device was chosen by type. The steps after the context use it to tell
  // the two roads apart: on this one the context holds a single device and the choice has already
  // been announced.
  cl_device_id picked = nullptr;
  cl_platform_id xy_platform = nullptr;
  bool fell_back = false;
  if (device_chosen_by_type(device_number)) {
    cl_platform_id platform = nullptr;
    if (!pick_device_by_type(platforms.data(), platform_count, device_number, &platform, &picked)) return 1;
    context = cl::Context(create_context_for_device(platform, picked));
  } else {
    cl_platform_id platform = nullptr;
    if (device_number <= 10) {
      for (cl_uint i = 0; i < platform_count; i++) {
        char vendor[128] = {0};
        status = clGetPlatformInfo(platforms[i], CL_PLATFORM_VENDOR, sizeof vendor, vendor, nullptr);
        if (status != CL_SUCCESS) {
          std::fprintf(stderr, msg::platform_vendor, status);
          return 1;
        }
        vendor[sizeof vendor - 1] = '\0';
        if (std::strcmp(vendor, AMD_VENDOR) == 0) platform = platforms[i];  // the last match wins
      }
    } else {
      // For 23, x is 2 and the device digit used further down is 3: the second platform's third
      // device. Numbers here are above 10, so x is at least 1 and x - 1 is a valid start.
      int x = device_number / 10;
      if (static_cast<cl_uint>(x) > platform_count) {
        std::fprintf(stderr, msg::only_platforms, static_cast<int>(platform_count), x);
        print_platform_choices(platforms.data(), platform_count, false);
        return 1;
      }
      platform = platforms[x - 1];
    }
    // Happens for a number up to 10 when no platform has AMD's vendor name, hence the true that
    // adds the line on how those numbers choose.
    if (platform == nullptr) {
      std::fputs(msg::no_platform, stderr);
      print_platform_choices(platforms.data(), platform_count, true);
      return 1;
    }
    xy_platform = platform;
    context = cl::Context(create_context_with_fallback(platform, CL_DEVICE_TYPE_GPU, &fell_back));
  }
  // The function that tried to make the context has already printed the reason.
  if (context() == nullptr) return 1;

  cl_uint device_count = 0;
  cl_uint listed = 0;
  cl_device_id* list = nullptr;
  const int fetched = fetch_context_devices(context(), &list, &device_count, &listed);
  // Copied and freed before the result is tested, so the failure return leaks nothing. With listed
  // at 0 the copy is empty.
  devices.assign(list, list + listed);
  std::free(list);
  if (fetched != 0) return 1;
  // Never index past the list the driver gave us, whatever count it claimed.
  if (listed == 0) {
    std::fputs(msg::no_devices, stderr);
    return 1;
  }
  if (device_count > listed) device_count = listed;

  int device_index = 0;
  if (picked == nullptr) {
    // The last digit, counted from 1. A 0 asks for no particular device and gives the first one.
    int y = device_number % 10;
    if (y >= 1 && device_count < static_cast<cl_uint>(y)) {
      std::fprintf(stderr, msg::only_devices, static_cast<int>(device_count), y);
      print_platform_choices(platforms.data(), platform_count, false);
      return 1;
    }
    device_index = y >= 1 ? y - 1 : 0;
  }
  chosen_device = devices[device_index];
  // Said once the device is known to be there, not before a failure.
  if (picked == nullptr) say_device_taken(xy_platform, chosen_device, device_index, fell_back);

  say(msg::get_info);
  if (query_device_info(device_info, chosen_device, true) != 0) return 1;
  // Looks for the name without its prefix, as extension names carry one such as cl_khr_. A missing
  // extension only gives a warning and the start goes on.
  if (std::strstr(device_info.extensions, "global_int32_base_atomics") == nullptr) say(msg::atomics);
  device_info.max_threads_per_block = device_info.max_work_item_sizes[0];
  device_info.max_threads_per_grid =
      derive_max_threads_per_grid(device_info.max_work_item_sizes, device_info.max_work_item_dimensions);

  // The queue may run commands in any order, so whatever is enqueued on it has to state its
  // dependencies through events, as check_reads does with its wait lists.
  command_queue =
      cl::CommandQueue(clCreateCommandQueue(context(), chosen_device, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &status));
  if (status != CL_SUCCESS) {
    command_queue = cl::CommandQueue();
    std::fprintf(stderr, msg::queue, status, device_index + 1);
    return 1;
  }

  const char* sources[] = {source.c_str()};
  const size_t source_length = source.size();
  program = cl::Program(clCreateProgramWithSource(context(), 1, sources, &source_length, &status));
  if (status != CL_SUCCESS) {
    program = cl::Program();
    std::fprintf(stderr, msg::create_program, status);
    return 1;
  }

  // Asked once and used twice: for the vector size when the setting leaves it to the device, and
  // for the kernel shape.
  const detected_device detected = detect_cl_device(chosen_device);
  vector_size_advised = cfg.vector_size == VECTOR_SIZE_ADVISED;
  vector_size = vector_size_advised ? detected.vector_size : cfg.vector_size;
  variant = program_variant(vector_size, gpu_type, cfg.sieve_on_gpu, cfg.small_exp, device_type_of(chosen_device),
                            detected.shape, std::getenv(KERNEL_SHAPE_VARIABLE));
  const std::string options = build_options(variant);
  say(msg::compiling);
  // A warning must not run into the line of dots.
  status = build_program_with_fallback(program(), chosen_device, options.c_str(), "\n");
  if (status != CL_SUCCESS) {
    if (status == CL_BUILD_PROGRAM_FAILURE) {
      // Without a log the start ends here, and the line with the build status is not printed.
      if (print_build_log(program(), chosen_device) != 0) return 1;
      std::fflush(stdout);
    }
    std::fprintf(stderr, msg::build, status);
    return 1;
  }

  say(".");
  if (create_kernel(program, MOD_128_64_KERNEL, &mod_128_64_kernel) != 0) return 1;
  // One dot per host-fed label as ever, though they all run the one kernel.
  for (int i = 0; i < KERNEL_LABELS; i++) {
    say(".");
    if (i > 0) continue;
    // Only the host-fed kernel is made here. The slot for FEED_DEVICE may stay empty, and
    // build_form checks for that.
    status = make_factor_kernel(FEED_HOST);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::create_kernel, status, factor_kernel_name(FEED_HOST));
      return 1;
    }
  }
  if (cfg.sieve_on_gpu == 1) {
    // One dot for the debug sieve, which runs on the device sieve's kernels.
    say(".");
    debug_sieve = gpu_sieve_start(context(), chosen_device, command_queue(), program, vector_size);
    if (debug_sieve == nullptr) return 1;
  }
  say("\n");
  // The warning is a format string that takes the vector size, or null when there is nothing to
  // say. It comes after the newline that closes the line of dots.
  if (const char* w = vector_size_warning(device_type_of(chosen_device), vector_size)) {
    std::printf(w, static_cast<int>(vector_size));
    std::fflush(stdout);
  }
  // Kept for build_form, which compiles the same text again for other number forms. Being stored
  // last, it is not set by a start that failed on the way.
  kernel_source = std::move(source);
  return 0;
}

// Makes or replaces the kernel of one feed; feed is used directly as the index, so it must be
// FEED_HOST or FEED_DEVICE. A failure leaves an empty handle, which build_form takes to mean that
// this feed is not in use.
cl_int device_session::make_factor_kernel(int32_t feed) {
  cl_int st = CL_SUCCESS;
  factor_kernel[feed] = cl::Kernel(program, factor_kernel_name(static_cast<kernel_feed>(feed)), &st);
  if (st != CL_SUCCESS) factor_kernel[feed] = cl::Kernel();
  return st;
}

cl::Kernel& device_session::factor_kernel_of(const number_form& form, int32_t feed) {
  // The row comes from the address, so form must be a reference into number_forms itself; a copy
  // of an entry would give a meaningless distance.
  const ptrdiff_t row = &form - number_forms;
  // Rows up to FORM_MERSENNE use the kernels of the program start built. Other rows have their
  // own, which are empty until build_form has run for them.
  if (row <= FORM_MERSENNE || row >= NUMBER_FORMS) return factor_kernel[feed];
  return form_builds[row].factor_kernel[feed];
}

// Can be called again for the same form: the program is built once, and later calls only add
// kernels that are still missing. Forms served by the main program need nothing and return 0. A
// return of 1 has printed its reason.
int device_session::build_form(const number_form& form) {
  const ptrdiff_t row = &form - number_forms;
  if (row <= FORM_MERSENNE || row >= NUMBER_FORMS) return 0;
  form_build& b = form_builds[row];
  const std::string name = std::string(form.name_prefix);
  if (b.program() == nullptr) {
    // All three are set by a successful start, so this catches a call made before it.
    if (context() == nullptr || chosen_device == nullptr || kernel_source.empty()) {
      std::fprintf(stderr, msg::no_program, name.c_str());
      return 1;
    }
    std::printf(msg::compiling_form, name.c_str());
    std::fflush(stdout);
    cl_int status = CL_SUCCESS;
    const char* sources[] = {kernel_source.c_str()};
    const size_t length = kernel_source.size();
    // Held in a local until the build has succeeded. After a failure the form's slot is still
    // empty, so the next call tries the build again instead of using a broken program.
    cl::Program program_of_form(clCreateProgramWithSource(context(), 1, sources, &length, &status));
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::create_program, status);
      return 1;
    }
    // A copy of the main program's variant in which only the residue differs, so vector size,
    // shape and the other options agree with the kernels already in use.
    kernel_variant v = variant;
    v.residue = form.residue;
    status = build_program_with_fallback(program_of_form(), chosen_device, build_options(v).c_str(), "\n");
    if (status != CL_SUCCESS) {
      // Unlike start, this prints the build status below even when the log could not be read.
      if (status == CL_BUILD_PROGRAM_FAILURE && print_build_log(program_of_form(), chosen_device) == 0)
        std::fflush(stdout);
      std::fprintf(stderr, msg::build, status);
      return 1;
    }
    say("\n");
    b.program = program_of_form;
  }
  // a feed the Mersenne build gained since (the device sieve's start-up) is added here
  for (int32_t feed = FEED_HOST; feed <= FEED_DEVICE; feed++) {
    // Follows the main program: a feed it has no kernel for is skipped, and so is one this form
    // already has. If only FEED_HOST exists at the first call, only that kernel is made; once
    // FEED_DEVICE is there too, the next call adds it without a rebuild.
    if (factor_kernel[feed]() == nullptr || b.factor_kernel[feed]() != nullptr) continue;
    cl_int status = CL_SUCCESS;
    cl::Kernel k(b.program, factor_kernel_name(static_cast<kernel_feed>(feed)), &status);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::create_kernel, status, factor_kernel_name(static_cast<kernel_feed>(feed)));
      return 1;
    }
    // Stored only after it was made without error, so a failed feed stays empty and is tried again
    // at the next call.
    b.factor_kernel[feed] = k;
  }
  return 0;
}
