// Entry point: command line, start-up sequence and mode dispatch.
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/gpu_types.hpp"
#include "common/run_state.hpp"
#include "common/timer.hpp"
#include "config/settings.hpp"
#include "diagnostics/cl_test.hpp"
#include "diagnostics/perftest.hpp"
#include "diagnostics/tune.hpp"
#include "driver/cmdline.hpp"
#include "driver/interrupt.hpp"
#include "driver/main_loop.hpp"
#include "driver/selftest.hpp"
#include "engine/device_lane.hpp"
#include "engine/sieve.hpp"
#include "files/instance_lock.hpp"
#include "files/lock_file.hpp"
#include "files/work_file.hpp"
#include "files/write_access.hpp"
#include "opencl/device.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "opencl/pipeline.hpp"

namespace {

const char* const MSG_BANNER = "%s (%dbit build)\n\n";
// Only what the program still uses: the host sieve's block of candidates.
const char* const MSG_COMPILETIME =
    "Compiletime options\n"
    "  SIEVE_SIZE                %dbits\n";
const char* const MSG_SPLIT_ERROR = "ERROR: SIEVE_SPLIT must be <= SievePrimesMin\n";
const char* const MSG_INIT_CL_FAILED = "init_CL(%d, %d) failed\n";
const char* const MSG_DEVICE_REPORT =
    "\nOpenCL device info\n"
    "  name                      %s (%s)\n"
    "  device (driver) version   %s (%s)\n"
    "  maximum threads per block %d\n"
    "  maximum threads per grid  %d\n"
    "  number of multiprocessors %d (%d compute elements)\n"
    "  clock rate                %dMHz\n";
const char* const MSG_AUTO_THREADS =
    "\nAutomatic parameters\n"
    "  threads per grid          %d\n";
const char* const MSG_AUTO_VECTOR_SIZE = "  VectorSize                %d (the device's advice)\n";
const char* const MSG_AUTO_TYPE = "  optimizing kernels for    %s\n\n";
const char* const MSG_GCN_WARNING =
    "\nWARNING: Your GPU was detected as GCN (Graphics Core Next). These chips perform very slow with vector sizes "
    "of 4 or higher. Please change to VectorSize=2 in %s and restart korvix for optimal performance.\n\n";
const char* const MSG_STREAMS_FAILED = "ERROR: init_CLstreams (malloc buffers?) failed\n";
const char* const MSG_GPU_SIEVE_FAILED = "ERROR: GPUSieve=1, but the device cannot run the device sieve: %s\n";
const char* const MSG_SELFTEST_FAILED = "Error exit as selftest failed\n";
const char* const MSG_INIFILE_UNREADABLE = "ERROR: cannot read the settings file \"%s\" named with -i; korvix stops\n";
const char* const MSG_SIMPLE_SELFTEST = "running a simple selftest ...\n";
const char* const MSG_NO_SUCH_DEVICE = "ERROR: -d: there is no device %d\n";
const char* const MSG_NO_DEVICES = "ERROR: -d all: no device found\n";
const char* const MSG_DEVICE_START = "\nStarting device %d\n";
const char* const MSG_LEFT_OUT_START = "WARNING: device %d left out: it did not start\n";
const char* const MSG_LEFT_OUT_SELFTEST = "WARNING: device %d left out: it failed its selftest\n";
const char* const MSG_NO_DEVICE_LEFT = "ERROR: no device left to work on\n";
const char* const MSG_DEVICES_USED = "\nWorking on %d devices:%s\n";

// The pipeline goes before the device it was made on, and the session with
// everything it holds on the device.
void cleanup(run_state& rs, std::unique_ptr<pipeline>& pipe, std::unique_ptr<device_session>& session) {
  pipe.reset();
  rs.pipe = nullptr;
  session.reset();
  rs.device = nullptr;
}

void set_affinity(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int bits = sizeof(void*) == 4 ? 32 : 64;
  for (int cpu = 0; cpu < bits && cpu < CPU_SETSIZE; cpu++)
    if ((mask >> cpu) & 1) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // a failure only costs speed
}

int run_debugging_mode(run_state& rs, settings& s, const cmdline_options& o) {
  int exit_code = 0;
  switch (o.action) {
    case CMDLINE_PERFTEST: {
      read_settings(s);
      apply_settings(rs, s);
      // The host sieve is timed without a device too, but the run must not
      // look like a working set-up.
      device_session session;
      rs.device = &session;
      const bool started = session.start(s, rs.gpu_type, o.device_number) == 0;
      if (started) s.vector_size = session.vector_size;
      if (!started) std::printf(MSG_INIT_CL_FAILED, rs.cfg->num_streams, o.device_number);
      if (perftest(rs, o.perftest_n) != 0)
        exit_code = 1;
      else if (!started)
        exit_code = 2;
      rs.device = nullptr;
      break;
    }
    case CMDLINE_TIMERTEST:
      timer_test();
      break;
    case CMDLINE_SLEEPTEST:
      sleep_test();
      break;
    case CMDLINE_CLTEST:
      read_settings(s);
      apply_settings(rs, s);
      exit_code = opencl_function_test(rs, o.device_number);
      break;
    default:
      break;
  }
  std::fflush(stdout);
  return exit_code;
}

// The platform's name and vendor, which tell some drivers apart (Intel's CPU
// runtime, Mesa, PoCL); empty when the driver does not say.
struct platform_names {
  char name[256] = "";
  char vendor[256] = "";
};

platform_names platform_of(cl_device_id dev) {
  platform_names out;
  cl_platform_id platform = nullptr;
  if (clGetDeviceInfo(dev, CL_DEVICE_PLATFORM, sizeof platform, &platform, nullptr) != CL_SUCCESS) return out;
  if (clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof out.name, out.name, nullptr) != CL_SUCCESS) out.name[0] = 0;
  if (clGetPlatformInfo(platform, CL_PLATFORM_VENDOR, sizeof out.vendor, out.vendor, nullptr) != CL_SUCCESS)
    out.vendor[0] = 0;
  out.name[sizeof out.name - 1] = 0;
  out.vendor[sizeof out.vendor - 1] = 0;
  return out;
}

device_kind kind_of(cl_device_type type) {
  if ((type & CL_DEVICE_TYPE_GPU) != 0) return DEVICE_KIND_GPU;
  if ((type & CL_DEVICE_TYPE_CPU) != 0) return DEVICE_KIND_CPU;
  return type == 0 ? DEVICE_KIND_UNKNOWN : DEVICE_KIND_OTHER;
}

// One of several devices of the run, with what start-up made on it. The
// host sieve goes first, then the pipeline, then the device.
struct device_unit {
  int number = 0;
  int32_t gpu_type = 0;
  uint32_t threads_per_grid = 0;
  uint32_t sieve_primes = 0;
  std::unique_ptr<device_session> session = std::make_unique<device_session>();
  std::unique_ptr<pipeline> pipe = std::make_unique<pipeline>();
  std::unique_ptr<host_sieve> sieve;
};

// rs works on unit: the fields the one-device code reads.
void use_unit(run_state& rs, device_unit& unit) {
  rs.device = unit.session.get();
  rs.pipe = unit.pipe.get();
  rs.sieve = unit.sieve.get();
  rs.gpu_type = unit.gpu_type;
  rs.threads_per_grid = unit.threads_per_grid;
  rs.device_number = unit.number;
}

// The -d numbers that reach a device: every GPU, or every device when
// there is no GPU (all), or the ones reachable at all (the check of a list).
std::vector<int32_t> reachable_devices(bool gpus_first) {
  std::vector<int32_t> gpus, any;
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return any;
  std::vector<cl_platform_id> ids(count);
  if (clGetPlatformIDs(count, ids.data(), nullptr) != CL_SUCCESS) return any;
  const std::vector<platform_view> views = read_platform_views(ids.data(), count);
  for (size_t p = 0; p < views.size(); p++)
    for (size_t d = 0; d < views[p].device_types.size(); d++) {
      const int n = device_number_of(views[p], static_cast<int>(p), static_cast<int>(d));
      if (n == 0) continue;
      any.push_back(n);
      if ((views[p].device_types[d] & CL_DEVICE_TYPE_GPU) != 0) gpus.push_back(n);
    }
  return gpus_first && !gpus.empty() ? gpus : any;
}

}  // namespace

// The device start-up on the session: kernels, the device report with the
// detected family, threads per grid, stream buffers and, with GPUSieve=1, the
// device sieve. The exit code when it failed, else -1.
static int start_device(run_state& rs, settings& config, const cmdline_options& opts, device_session& device,
                        pipeline& pipe) {
  if (device.start(config, rs.gpu_type, opts.device_number) != 0) {
    std::printf(MSG_INIT_CL_FAILED, rs.cfg->num_streams, opts.device_number);
    return 2;
  }
  // Settled by now: what the records and the launches use is what was built.
  config.vector_size = device.vector_size;

  const device_info_t& info = device.device_info;
  int32_t compute_elements = gpu_types[rs.gpu_type].compute_elements;
  if (rs.gpu_type == GPU_AUTO) {
    const platform_names platform = platform_of(device.chosen_device);
    const detected_device found = detect_gpu_type(
        {platform.name, platform.vendor, info.name, info.vendor, kind_of(device_type_of(device.chosen_device))},
        rs.cfg->inifile.c_str());
    rs.gpu_type = found.type;
    compute_elements = found.compute_elements;
  }
  const gpu_type_info& gt = gpu_types[rs.gpu_type];

  std::printf(MSG_DEVICE_REPORT, info.name, info.vendor, info.version, info.driver_version,
              static_cast<int>(info.max_threads_per_block), static_cast<int>(info.max_threads_per_grid),
              static_cast<int>(info.compute_units), static_cast<int>(info.compute_units) * compute_elements,
              static_cast<int>(info.max_clock_frequency));

  rs.threads_per_grid = rs.cfg->threads_per_grid_max < info.max_threads_per_grid ? rs.cfg->threads_per_grid_max
                                                                                 : info.max_threads_per_grid;
  rs.threads_per_grid = launchable_threads_per_grid(rs.threads_per_grid, rs.cfg->vector_size,
                                                    launch_group_limit(rs.gpu_type, info.max_threads_per_block));
  std::printf(MSG_AUTO_THREADS, static_cast<int>(rs.threads_per_grid));
  if (device.vector_size_advised) std::printf(MSG_AUTO_VECTOR_SIZE, static_cast<int>(device.vector_size));
  std::printf(MSG_AUTO_TYPE, gt.name);

  if (rs.gpu_type == GPU_GCN && rs.cfg->vector_size > 2) std::printf(MSG_GCN_WARNING, rs.cfg->inifile.c_str());
  std::fflush(stdout);

  if (pipe.make_streams(device, *rs.cfg, rs.threads_per_grid) != 0) {
    std::printf("%s", MSG_STREAMS_FAILED);
    return 1;
  }

  if (rs.cfg->gpu_sieve == 1) {
    // No quiet fall-back to the host sieve: the user asked for this mode.
    std::string why;
    if (!pipe.start_fed_sieve(device, *rs.cfg, &why)) {
      std::printf(MSG_GPU_SIEVE_FAILED, why.c_str());
      return 2;
    }
  }

  return -1;
}

// A run on several devices: each started and reported in turn, self-tested
// in turn, one that fails either named and left out; then the assignment
// loop shares each range's classes out over the devices left.
static int run_on_devices(run_state& rs, settings& config, const cmdline_options& opts,
                          const std::vector<int32_t>& numbers) {
  const int32_t configured_type = rs.gpu_type;
  // Each device takes its own advice when the settings leave VectorSize open.
  const int32_t configured_vector_size = config.vector_size;
  std::vector<std::unique_ptr<device_unit>> units;
  for (int32_t n : numbers) {
    std::printf(MSG_DEVICE_START, n);
    std::fflush(stdout);
    auto unit = std::make_unique<device_unit>();
    unit->number = n;
    cmdline_options one = opts;
    one.device_number = n;
    rs.gpu_type = configured_type;
    config.vector_size = configured_vector_size;
    if (start_device(rs, config, one, *unit->session, *unit->pipe) >= 0) {
      std::printf(MSG_LEFT_OUT_START, n);
      std::fflush(stdout);
      continue;
    }
    unit->gpu_type = rs.gpu_type;
    unit->threads_per_grid = rs.threads_per_grid;
    units.push_back(std::move(unit));
  }
  if (units.empty()) {
    std::printf("%s", MSG_NO_DEVICE_LEFT);
    return 2;
  }
  // The records name the VectorSize of the run's own device, the first.
  config.vector_size = units[0]->session->vector_size;
  if (rs.cfg->sieve_cpu_mask != 0) set_affinity(rs.cfg->sieve_cpu_mask);
  for (auto& unit : units) {
    unit->sieve = std::make_unique<host_sieve>();
    unit->sieve_primes = rs.sieve_primes;
  }
  rs.sieve_primes_upper_limit = rs.cfg->sieve_primes_max;

  if (rs.control.mode == MODE_SELFTEST_HALF || rs.control.mode == MODE_SELFTEST_FULL) {
    const int32_t mode = rs.control.mode;
    int worst = 0;
    for (auto& unit : units) {
      use_unit(rs, *unit);
      rs.control.mode = mode;
      const int r = selftest(rs, mode);
      if (r != 0 && r != SELFTEST_INTERRUPTED) std::printf("%s", MSG_SELFTEST_FAILED);
      if (r != 0) worst = r;
      if (r == SELFTEST_INTERRUPTED) break;
    }
    rs.device = nullptr;
    rs.pipe = nullptr;
    std::fflush(stdout);
    return worst != 0 ? 1 : 0;
  }

  const bool wide_work =
      opts.use_workfile ? work_file_has_wide_exponent(rs.cfg->workfile.c_str()) : opts.exponent >= (1ULL << 32);
  const bool wagstaff_work =
      opts.use_workfile ? work_file_has_form(rs.cfg->workfile.c_str(), wagstaff_form()) : opts.form == &wagstaff_form();
  std::vector<std::unique_ptr<device_unit>> passed;
  for (auto& unit : units) {
    use_unit(rs, *unit);
    rs.control.mode = MODE_SELFTEST_SIMPLE;
    std::printf("%s", MSG_SIMPLE_SELFTEST);
    std::fflush(stdout);
    const int simple = selftest(rs, MODE_SELFTEST_SIMPLE, wide_work, wagstaff_work);
    if (simple == SELFTEST_INTERRUPTED) return 0;
    if (simple != 0) {
      std::printf(MSG_LEFT_OUT_SELFTEST, unit->number);
      std::fflush(stdout);
      continue;
    }
    passed.push_back(std::move(unit));
  }
  units.clear();
  if (passed.empty()) {
    std::printf("%s", MSG_NO_DEVICE_LEFT);
    std::fflush(stdout);
    return 1;
  }
  std::vector<device_lane> lanes;
  std::string names;
  for (auto& unit : passed) {
    device_lane lane;
    lane.device = unit->session.get();
    lane.pipe = unit->pipe.get();
    lane.sieve = unit->sieve.get();
    lane.sieve_primes = &unit->sieve_primes;
    lane.threads_per_grid = unit->threads_per_grid;
    lane.gpu_type = unit->gpu_type;
    lane.device_number = unit->number;
    lanes.push_back(lane);
    names += " " + std::to_string(unit->number);
  }
  // The first device is the run's own: its fields choose the kernel, and
  // its sieve depth is the one the run tunes.
  use_unit(rs, *passed[0]);
  config.vector_size = passed[0]->session->vector_size;
  lanes[0].sieve_primes = &rs.sieve_primes;
  rs.lanes = lanes.data();
  rs.lane_count = static_cast<int>(lanes.size());
  if (lanes.size() > 1) std::printf(MSG_DEVICES_USED, static_cast<int>(lanes.size()), names.c_str());
  std::fflush(stdout);

  rs.control.mode = MODE_NORMAL;
  install_sigint_handler(rs);
  loop_end end = assignment_loop(rs, opts);
  rs.lanes = nullptr;
  rs.lane_count = 0;
  if (!end.cleanup) {
    // a fatal error: end at once, the devices may be in no state to release anything
    for (auto& unit : passed) {
      (void)unit->pipe.release();
      (void)unit->session.release();
    }
  }
  rs.device = nullptr;
  rs.pipe = nullptr;
  rs.sieve = nullptr;
  std::fflush(stdout);
  return end.exit_code;
}

int main(int argc, char** argv) {
  // Filled by the command line and the settings file, then constant: the run
  // state and everything after the start-up see it as const.
  settings config;
  config.inifile = "korvix.ini";
  // The run's state, handed to every layer; the signal handlers reach its run
  // control alone.
  lock_table locks;
  run_state rs{};
  rs.locks = &locks;
  install_sigpipe_handler(rs);

  cmdline_options opts = parse_command_line(argc, argv, config, rs.control);
  if (opts.action == CMDLINE_EXIT) {
    std::fflush(stdout);
    return opts.exit_code;
  }
  if (opts.action != CMDLINE_RUN) return run_debugging_mode(rs, config, opts);

  std::printf(MSG_BANNER, KORVIX_VERSION, static_cast<int>(sizeof(void*) * 8));
  // The default settings file may be missing; one named with -i must be there,
  // or korvix would run on defaults, including another work file.
  if (read_settings(config) != 0 && opts.inifile_given) {
    std::printf(MSG_INIFILE_UNREADABLE, config.inifile.c_str());
    return 2;
  }
  apply_settings(rs, config);

  if (opts.tune) {
    tune_request request;
    request.device_number = opts.device_number;
    if (!opts.use_workfile) {
      request.exponent = opts.exponent;
      request.bit_min = opts.bit_min;
      request.bit_max = opts.bit_max;
    }
    request.seconds = opts.tune_seconds;
    request.write = opts.tune_write;
    return tune_settings(rs, request);
  }

  // Before the device start-up and the self-test, so that a second korvix on
  // the same work file is stopped at once.
  const bool works_off_the_file =
      opts.use_workfile && rs.control.mode != MODE_SELFTEST_HALF && rs.control.mode != MODE_SELFTEST_FULL;
  // Held to the end of main, whichever way the run ends.
  instance_lock one_per_work_file;
  if (works_off_the_file) {
    std::fflush(stdout);
    if (one_per_work_file.take(rs.cfg->workfile.c_str()) == INSTANCE_LOCK_REFUSED) return 1;
  }
  // Found now, not when the first range is done and its results have nowhere to go.
  const bool selftest_only = rs.control.mode == MODE_SELFTEST_HALF || rs.control.mode == MODE_SELFTEST_FULL;
  if (!selftest_only && !check_write_access(rs.cfg->workfile.c_str(), opts.use_workfile, rs.cfg->resultsfile.c_str(),
                                            rs.cfg->jsonresultsfile.c_str(), rs.cfg->checkpoints != 0,
                                            rs.cfg->wagstaff_factor_file.c_str()))
    return 1;

  std::printf(MSG_COMPILETIME, SIEVE_SIZE);
  if (rs.cfg->sieve_primes_min < static_cast<uint32_t>(SIEVE_SPLIT)) {
    std::printf("%s", MSG_SPLIT_ERROR);
    return 1;
  }
  std::fflush(stdout);

  // Several devices: a list, or all there are.
  std::vector<int32_t> numbers = opts.device_list;
  if (opts.all_devices) {
    numbers = reachable_devices(true);
    if (numbers.empty()) {
      std::printf("%s", MSG_NO_DEVICES);
      return 2;
    }
  } else if (!numbers.empty()) {
    const std::vector<int32_t> known = reachable_devices(false);
    for (int32_t n : numbers) {
      bool found = false;
      for (int32_t k : known) found = found || k == n;
      if (!found) {
        std::printf(MSG_NO_SUCH_DEVICE, n);
        return 1;
      }
    }
  }
  if (numbers.size() > 1) return run_on_devices(rs, config, opts, numbers);
  if (numbers.size() == 1) opts.device_number = numbers[0];

  // The device lives from start-up to the clean-up; an early return
  // releases what start-up made of it.
  auto session = std::make_unique<device_session>();
  auto pipe = std::make_unique<pipeline>();
  device_session& device = *session;
  rs.device = &device;
  rs.pipe = pipe.get();
  rs.device_number = opts.device_number;
  const int start_failed = start_device(rs, config, opts, device, *pipe);
  if (start_failed >= 0) return start_failed;

  if (rs.cfg->sieve_cpu_mask != 0) set_affinity(rs.cfg->sieve_cpu_mask);

  // The host sieve of the run, created after the affinity is set so that its
  // tables are first touched on the sieving processors.
  host_sieve sieve;
  rs.sieve = &sieve;
  rs.sieve_primes_upper_limit = rs.cfg->sieve_primes_max;

  if (rs.control.mode == MODE_SELFTEST_HALF || rs.control.mode == MODE_SELFTEST_FULL) {
    int r = selftest(rs, rs.control.mode);
    // An interrupted self-test has said so; it is no pass either.
    if (r != 0 && r != SELFTEST_INTERRUPTED) std::printf("%s", MSG_SELFTEST_FAILED);
    cleanup(rs, pipe, session);
    std::fflush(stdout);
    return r != 0 ? 1 : 0;
  }

  rs.control.mode = MODE_SELFTEST_SIMPLE;
  std::printf("%s", MSG_SIMPLE_SELFTEST);
  std::fflush(stdout);
  // Interrupted, the run stops before its first assignment as it would after it.
  // A wide exponent ahead gets a wide row tested before it, and work on
  // (2^p + 1)/3 a row of that form; any assignment of the work file counts,
  // not just the first, as the file is worked down.
  const bool wide_work =
      opts.use_workfile ? work_file_has_wide_exponent(rs.cfg->workfile.c_str()) : opts.exponent >= (1ULL << 32);
  const bool wagstaff_work =
      opts.use_workfile ? work_file_has_form(rs.cfg->workfile.c_str(), wagstaff_form()) : opts.form == &wagstaff_form();
  const int simple = selftest(rs, MODE_SELFTEST_SIMPLE, wide_work, wagstaff_work);
  if (simple != 0 && simple != SELFTEST_INTERRUPTED) {
    std::fflush(stdout);
    return 1;
  }
  rs.control.mode = MODE_NORMAL;
  install_sigint_handler(rs);

  loop_end end = assignment_loop(rs, opts);
  if (end.cleanup) {
    cleanup(rs, pipe, session);
  } else {
    (void)pipe.release();
    (void)session.release();
  }  // a fatal error: end at once, the device may be in no state to release anything
  std::fflush(stdout);
  return end.exit_code;
}
