// Platform and device selection, kernel build.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/number_form.hpp"
#include "common/settings_record.hpp"
#include "opencl/cl_cpp.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/kernels.hpp"

class device_sieve;

struct device_info_t {
  char name[128];
  char version[128];
  char vendor[128];
  char driver_version[128];
  char extensions[2048];
  uint64_t global_mem_cache_size;
  uint64_t global_mem_size;
  uint64_t local_mem_size;
  uint32_t max_clock_frequency;
  uint32_t compute_units;
  uint32_t max_work_item_dimensions;
  uint32_t max_work_group_size;
  uint32_t max_work_item_sizes[10];
  uint32_t max_threads_per_block;
  uint32_t max_threads_per_grid;
};

// What korvix holds on one OpenCL device: the context, the queue, the
// program and its kernels, the debug sieve of SieveOnGPU=1 and the device
// report. It knows nothing of the run above it: the pass's buffers, events
// and the device sieve that feeds the kernels are the engine's, in a pipeline
// over this device (opencl/pipeline.hpp).
// start() is the device start-up (platform and device choice, program build,
// kernels); it says what failed and returns 1 as start-up always did.
// Nothing is released by hand: the destructor drops the members in the
// reverse of their order here, so the debug sieve and the kernels go first,
// then the program, the queue and the context. Sessions are independent:
// several may be open at once, each with its own build.
//
// The factoring kernels differ by number form (the residue that means
// "factor"): start() builds the program for 2^p - 1, and build_form the
// program of another form the first time work of that form needs it, from
// the same source and options; the sieves' kernels come from the first.
class device_session {
 public:
  device_session();
  ~device_session();
  device_session(const device_session&) = delete;
  device_session& operator=(const device_session&) = delete;

  // The device of the -d value (0 absent, -1 CPU, 10000 first GPU, else "xy")
  // with the program built for the settings (gpu_type: the settings' GPUType
  // as resolved so far; only its "no -O3" row matters to the build). A
  // VectorSize the settings leave open (VECTOR_SIZE_ADVISED) is the detected
  // device's advice; vector_size says which size was built.
  int start(const settings& cfg, int32_t gpu_type, int device_number);
  cl::Context context;
  cl::CommandQueue command_queue;
  std::vector<cl_device_id> devices;  // the context's devices
  cl_device_id chosen_device = nullptr;
  device_info_t device_info{};
  int32_t vector_size = 1;  // VECTOR_SIZE the program was built with
  // Whether that is the detected device's advice (the settings left it open).
  bool vector_size_advised = false;

  cl::Program program;
  // --CLtest's kernel (MOD_128_64_KERNEL), made by start() beside the
  // host-fed factoring kernel.
  cl::Kernel mod_128_64_kernel;
  // The factoring kernels, indexed by kernel_feed (opencl/launch.hpp): the
  // host-fed one made by start(), the device-fed one by the start of a
  // pipeline's device sieve (opencl/pipeline.hpp).
  cl::Kernel factor_kernel[2];
  // The device sieve of SieveOnGPU=1's debug dumps (made by start), else null.
  std::unique_ptr<device_sieve> debug_sieve;
  // The builds of the other number forms, by their row in number_forms (the
  // Mersenne row stays empty: program and factor_kernel above are its).
  struct form_build {
    cl::Program program;
    cl::Kernel factor_kernel[2];  // made for the feeds the Mersenne build has
  };
  form_build form_builds[NUMBER_FORMS];
  // The source and the variant start() built, for build_form.
  std::string kernel_source;
  kernel_variant variant;

  // The program of form and its factoring kernels of every feed the Mersenne
  // build has, made once (nothing to do for 2^p - 1). 1 after the message.
  int build_form(const number_form& form);
  // The factoring kernel of form for a feed (FEED_HOST, FEED_DEVICE); a null
  // kernel when the form's build has none.
  cl::Kernel& factor_kernel_of(const number_form& form, int32_t feed);

  // Creates factor_kernel[feed] from program (FEED_HOST, FEED_DEVICE in
  // opencl/launch.hpp); the status of clCreateKernel.
  cl_int make_factor_kernel(int32_t feed);
};

constexpr const char* KERNEL_FILE = "korvix_Kernels.cl";
// The kernel --CLtest times: no factoring entry point, its own arithmetic test.
constexpr const char* MOD_128_64_KERNEL = "mod_128_64_k";

// The -d values that name no platform: they choose a device by its type.
constexpr int DEVICE_ANY = 0;            // no -d
constexpr int DEVICE_FIRST_CPU = -1;     // -d c
constexpr int DEVICE_FIRST_GPU = 10000;  // -d g
inline bool device_chosen_by_type(int device_number) {
  return device_number == DEVICE_ANY || device_number == DEVICE_FIRST_CPU || device_number == DEVICE_FIRST_GPU;
}

// What the device choice sees of a platform: its vendor and name, and the
// type and name of each of its devices in the driver's order.
struct platform_view {
  std::string vendor;
  std::string name;
  std::vector<cl_device_type> device_types;
  std::vector<std::string> device_names;
};

enum device_choice_result {
  CHOICE_MADE,
  CHOICE_NO_GPU,     // -d g, and no platform has a GPU
  CHOICE_NO_CPU,     // -d c, and no platform has a CPU device
  CHOICE_NO_DEVICE,  // no -d, and there is no device at all
  CHOICE_AMBIGUOUS,  // no -d, no GPU and more than one device: the user picks with -d
};

struct device_choice {
  device_choice_result result = CHOICE_NO_DEVICE;
  int platform = -1;  // index into the platform list
  int device = -1;    // index into that platform's device list
  const char* why = "";
};

// The device for -d absent (the first GPU, AMD's platforms first, else the
// only device there is), -d c (the first CPU device) or -d g (the first GPU),
// platforms and devices in the driver's order.
device_choice choose_device(const std::vector<platform_view>& platforms, int device_number);

// The "-d xy" value that reaches device `device` of a platform (platform
// counted from 0), 0 when -d xy cannot reach it: xy takes the platform's GPUs,
// or its CPU devices when it has no GPU, and y is a single digit.
int device_number_of(const platform_view& platform, int platform_index, int device);

// Each platform's view, as the driver lists them.
std::vector<platform_view> read_platform_views(const cl_platform_id* platforms, cl_uint count);

// Picks the device of a -d value that names no platform (choose_device) and
// says on stdout which one it took; on failure says why on stderr (with the
// list of -d values when the user has to pick) and returns false.
bool pick_device_by_type(const cl_platform_id* platforms, cl_uint count, int device_number, cl_platform_id* platform,
                         cl_device_id* device);

// The VectorSize the detection table advises for the device a -d value
// reaches, without a message; 0 when it reaches none.
int32_t advised_vector_size(int device_number);

// A context holding just this device; null after the error message.
cl_context create_context_for_device(cl_platform_id platform, cl_device_id device);

// Steps of the device start-up that the OpenCL function test takes too.
// A context of the platform's devices of type; when it has none of that type
// (CL_DEVICE_NOT_FOUND) takes its CPU devices and sets *fell_back (the caller
// says so once the device it wants is there). Null after the error message
// when neither works.
cl_context create_context_with_fallback(cl_platform_id platform, cl_device_type type, bool* fell_back);
// The device a "-d xy" value took, on stdout: the CPU fallback when there was
// one, then which device (counted from 1) of which platform.
void say_device_taken(cl_platform_id platform, cl_device_id device, int index, bool fell_back);
// After a -d value that reaches no device, on stderr: the platforms and
// devices there are, with the -d value of each (amd_road: the value was one
// of -d 1 to -d 10, which take AMD's platform only).
void print_device_choices(bool amd_road);
// The context's device list into *devices (malloc'ed; an old list is freed),
// the count the driver claims into *count (1 when it cannot say) and the
// entries really fetched into *listed. 1 after the message when the list
// cannot be had (*listed is then 0), else 0.
int fetch_context_devices(cl_context context, cl_device_id** devices, cl_uint* count, cl_uint* listed);

// Fills device_info from the 13 driver queries, each failure reported on stderr.
// stop_at_first_failure: clears device_info first and returns at the first failed
// query. Otherwise every query is tried and a failed one leaves its field as it
// was. Returns 1 when a query failed, else 0. Sets neither max_threads_per_*.
int query_device_info(device_info_t& device_info, cl_device_id dev, bool stop_at_first_failure);

// The kernel source into text: KERNEL_FILE in the working directory when there
// is one (it overrides the built-in source), else the source built into the
// program; a line on stdout says which. 1 after its message when the file is
// there but cannot be read or holds nothing but white space.
int read_kernel_source(std::string& text);

// Prints the framed build log of prog for dev to stdout (no flush); 1 after a message.
int print_build_log(cl_program prog, cl_device_id dev);

// Builds program for device; when the driver refuses "-O3" (CL_INVALID_BUILD_OPTIONS)
// prints warning_prefix and a warning line (not for a driver known to refuse
// it), and builds again without it.
// Returns the status of the last build.
cl_int build_program_with_fallback(cl_program prog, cl_device_id device, const char* options,
                                   const char* warning_prefix = "");

// Whether the driver of a platform with this vendor and name refuses "-O3" as
// a matter of course (PoCL), so that its refusal needs no warning.
bool known_o3_refuser(const std::string& platform_vendor, const std::string& platform_name);
bool refuses_o3_as_known(cl_device_id device);

// options with every "-O3" token taken out.
std::string build_options_without_o3(const std::string& options);

// The kernel variant start-up builds for the settings on a device of type
// device_type whose detected row names detected_shape (the shape also follows
// KORVIX_KERNEL_SHAPE, read by the caller into shape_setting; null when unset).
kernel_variant program_variant(int32_t vector_size, int32_t gpu_type, int32_t sieve_on_gpu, int32_t small_exp,
                               cl_device_type device_type, const char* detected_shape, const char* shape_setting);

// Upper bound of max_threads_per_grid (fits a signed 32-bit print).
constexpr uint32_t MAX_THREADS_PER_GRID_CAP = 0x7fffffffu;

// A driver size squeezed into 32 bits, saturated at MAX_THREADS_PER_GRID_CAP.
uint32_t saturate_size(size_t value);

// Product of sizes[0] and the non-zero sizes[j] for 1 <= j < min(dims, 5),
// saturated at MAX_THREADS_PER_GRID_CAP.
uint32_t derive_max_threads_per_grid(const uint32_t sizes[10], uint32_t dims);
