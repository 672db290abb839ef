// --tune: coordinate descent over the speed settings, each candidate measured
// in a child process of this binary on the same classes, the best few and the
// current settings measured again in turn and compared by the medians of as
// many runs each, so that a few per cent of noise on a shared machine can
// neither pick the winner nor pass for a gain.
#include "diagnostics/tune.hpp"

#include <CL/cl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "config/settings_edit.hpp"
#include "diagnostics/tune_child.hpp"
#include "engine/k_bounds.hpp"
#include "opencl/device.hpp"

namespace {

const char* const MSG_START =
    "\nTuning on M%" PRIu64
    " from 2^%d to 2^%d for at most %d seconds: each candidate setting runs in a child of korvix\n"
    "(its start-up self-test included), the best ones are measured again; Ctrl-C stops and writes nothing.\n\n";
const char* const MSG_RUN = "[%4.0fs/%ds] %-80s %8.2f GHz-days/day, CPU load %4.0f%%\n";
const char* const MSG_DROPPED = "[%4.0fs/%ds] %-80s dropped: %s\n";
const char* const MSG_CUT = "[%4.0fs/%ds] %-80s not counted: the time ran out\n";
const char* const MSG_NO_TEMP = "ERROR: --tune cannot create a folder for its runs in %s: %s\n";
const char* const MSG_NOTHING = "ERROR: --tune measured no candidate: every run failed (see the messages above)\n";
const char* const MSG_INTERRUPTED = "\n--tune interrupted: nothing written\n";
const char* const MSG_TABLE_HEAD = "\nMeasured on M%" PRIu64 " from 2^%d to 2^%d (%d runs in %.0f s), fastest first:\n";
const char* const MSG_FEWER = "  measured fewer times than the %zu runs above, so not ranked against them:\n";
const char* const MSG_FASTER =
    "\nThe fastest is %.1f%% faster than the current settings (median of %zu runs each), beyond the measured noise "
    "of %.1f%%.\n";
const char* const MSG_WITHIN_NOISE =
    "\nNo setting is faster than the current ones beyond the measured noise (the best by %.1f%%, the noise %.1f%%, "
    "median of %zu runs each): nothing to change.\n";
const char* const MSG_TOO_FEW =
    "\nEvery candidate ran only once: too few runs to tell the best (%.1f%% above the current settings) from noise,\n"
    "nothing to change (a larger --seconds leaves time to measure the best ones again).\n";
const char* const MSG_CURRENT_FAILED =
    "\nThe current settings did not run (see above): the fastest that did is proposed.\n";
const char* const MSG_SHAPE_ADVICE =
    "The kernels ran fastest in the %s shape: set KORVIX_KERNEL_SHAPE=%s in the environment to keep it.\n";
const char* const MSG_ALREADY = "\nThe settings in %s are the fastest measured: nothing to change.\n";
const char* const MSG_PROPOSE = "\nFastest settings: %s\n";
const char* const MSG_QUESTION = "Write these settings into %s? [y/N] ";
const char* const MSG_NOT_WRITTEN = "Nothing written (korvix --tune --write writes them without asking).\n";
const char* const MSG_WRITTEN = "Written into %s: %s\n";
const char* const MSG_WRITE_FAILED = "ERROR: --tune could not write the settings: %s\n";

// Start-up plus stop of a child before the first one has been timed.
constexpr double FIRST_OVERHEAD = 6;
// The measuring window: long enough for a few class lines (they come about
// once a second at most), short enough for a couple of dozen runs in the bound.
constexpr double MIN_WINDOW = 3;
constexpr double MAX_WINDOW = 15;
// Share of the bound that the repeats of the best candidates keep at least;
// more when their runs would not fit in it, but never more than the descent.
constexpr double REPEAT_SHARE = 0.25;
constexpr double REPEAT_SHARE_MAX = 0.5;
// The best of the descent measured again, beside the current settings.
constexpr int REPEATED = 3;
constexpr int REPEAT_ROUNDS = 2;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal wakes the waits at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

struct candidate {
  std::map<std::string, int> values;
  std::string shape;  // KORVIX_KERNEL_SHAPE, empty: the device decides

  std::string text() const {
    std::string out;
    for (const tune_key& k : tune_keys()) {
      auto it = values.find(k.name);
      if (it == values.end()) continue;
      if (!out.empty()) out += ' ';
      out += std::string(k.name) + "=" + std::to_string(it->second);
    }
    if (!shape.empty()) out += " shape=" + shape;
    return out;
  }
};

struct entry {
  candidate c;
  std::vector<double> rates;  // GHz-days per day, one per run
  std::vector<double> loads;  // CPU load in per cent of one CPU
  std::string failure;        // set by any failed run: the candidate is dropped
  bool from_file = false;

  bool usable() const { return !rates.empty() && failure.empty(); }
  tune_runs runs() const { return {rates, !failure.empty()}; }
};

// What one run of a candidate gave.
enum class run_result { ok, failed, cut, stopped };

int grid_size_of(uint32_t threads_per_grid_max) {
  int g = 0;
  while (g < 4 && (131072u << g) < threads_per_grid_max) g++;
  return g;
}

std::string device_arg_of(int device_number) {
  if (device_number == DEVICE_ANY) return "";
  if (device_number == DEVICE_FIRST_CPU) return "c";
  if (device_number == DEVICE_FIRST_GPU) return "g";
  return std::to_string(device_number);
}

// Whether -d takes a GPU, the only devices with a kernel shape to choose.
// A failing query means no choice to measure; the children then say why.
bool device_is_gpu(int device_number) {
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return false;
  std::vector<cl_platform_id> ids(count);
  if (clGetPlatformIDs(count, ids.data(), nullptr) != CL_SUCCESS) return false;
  const std::vector<platform_view> views = read_platform_views(ids.data(), count);
  auto has_gpu = [](const platform_view& v) {
    for (cl_device_type t : v.device_types)
      if ((t & CL_DEVICE_TYPE_GPU) != 0) return true;
    return false;
  };
  if (device_chosen_by_type(device_number)) {
    const device_choice c = choose_device(views, device_number);
    if (c.result != CHOICE_MADE) return false;
    return (views[c.platform].device_types[c.device] & CL_DEVICE_TYPE_GPU) != 0;
  }
  // "-d xy" takes platform x's GPUs when it has any; 1 to 10, AMD's platform.
  if (device_number <= 10) {
    for (const platform_view& v : views)
      if (v.vendor == "Advanced Micro Devices, Inc.") return has_gpu(v);
    return false;
  }
  const size_t x = static_cast<size_t>(device_number / 10);
  return x >= 1 && x <= views.size() && has_gpu(views[x - 1]);
}

class tuner {
 public:
  tuner(const run_state& rs, const tune_request& req) : rs_(rs), req_(req) {}

  int run();

 private:
  run_result measure(const candidate& c, double window, double* rate = nullptr);
  entry* find(const candidate& c);
  bool time_for_run(double until) const { return tune_clock() + overhead_ + MIN_WINDOW <= until; }
  double descent_end() const;
  void descend();
  size_t runs_after(size_t key) const;
  void repeat_best();
  void print_table(const tune_decision& d) const;
  int conclude(const tune_decision& d);
  int offer(const entry& best);

  const run_state& rs_;
  tune_request req_;
  std::string base_text_;
  std::string kernel_file_;
  std::string root_;
  double start_ = 0, hard_deadline_ = 0;
  double overhead_ = FIRST_OVERHEAD;
  int runs_ = 0;
  bool gpu_ = false;
  std::vector<entry> entries_;
  candidate best_;
};

const std::vector<tune_key>& tune_keys_list() {
  // Values in ascending order, searched from the settings file's value.
  static const std::vector<tune_key> keys = {
      {"VectorSize", {1, 2, 4, 8, 16}, -1},      {"GPUSieve", {0, 1}, -1},
      {"GPUSieveSize", {8, 16, 32, 64, 128}, 1}, {"GPUSievePrimes", {2500, 5000, 10000, 20000, 40000}, 1},
      {"NumStreams", {1, 2, 3, 4, 6, 8, 10}, 0}, {"GridSize", {0, 1, 2, 3, 4}, 0},
  };
  return keys;
}

entry* tuner::find(const candidate& c) {
  const std::string name = c.text();
  for (entry& x : entries_)
    if (x.c.text() == name) return &x;
  return nullptr;
}

run_result tuner::measure(const candidate& c, double window, double* rate) {
  const std::string name = c.text();
  tune_child_job job;
  job.folder = root_ + "/run" + std::to_string(++runs_);
  setting_values values;
  for (const auto& kv : c.values) values.emplace_back(kv.first, std::to_string(kv.second));
  // Its own files in its own folder, no checkpoints, and lines made for parsing.
  values.insert(values.end(), {{"Checkpoints", "0"},
                               {"Stages", "0"},
                               {"StopAfterFactor", "0"},
                               {"PrintMode", "0"},
                               {"ProgressHeader", TUNE_PROGRESS_HEADER},
                               {"PrintFormat", TUNE_PRINT_FORMAT},
                               {"WorkFile", "worktodo.txt"},
                               {"ResultsFile", "results.txt"},
                               {"JSONResultsFile", "results.json.txt"}});
  job.settings_text = replace_setting_lines(base_text_, values);
  job.kernel_file = kernel_file_;
  job.device_arg = device_arg_of(req_.device_number);
  job.kernel_shape = c.shape;
  job.exponent = req_.exponent;
  job.bit_min = req_.bit_min;
  job.bit_max = req_.bit_max;
  job.window_seconds = window;
  // A start-up far slower than the first one is a fault of its own.
  job.deadline = std::min(hard_deadline_, tune_clock() + std::max(30.0, 4 * overhead_) + 2 * window);
  const double started = tune_clock();
  const tune_measure m = run_tune_child(job, &g_stop);
  if (g_stop != 0) return run_result::stopped;
  const double elapsed = tune_clock() - start_;
  run_result result = run_result::ok;
  if (!m.ok && job.deadline >= hard_deadline_ && tune_clock() >= hard_deadline_) {
    // Stopped by the bound of the whole run, not by a fault of its own.
    std::printf(MSG_CUT, elapsed, req_.seconds, name.c_str());
    result = run_result::cut;
  } else {
    entry* e = find(c);
    if (e == nullptr) {
      entries_.push_back({c, {}, {}, "", false});
      e = &entries_.back();
    }
    if (!m.ok) {
      // A candidate that failed once may fail in a week of work: it is never chosen.
      e->failure = m.failure;
      std::printf(MSG_DROPPED, elapsed, req_.seconds, name.c_str(), m.failure.c_str());
      result = run_result::failed;
    } else {
      assignment measured;
      measured.exponent = req_.exponent;
      measured.bit_min = req_.bit_min;
      measured.bit_max = req_.bit_max;
      const double work = tf_ghz_days(measured) * m.classes / 960.0;
      e->rates.push_back(work / (m.wall / 86400.0));
      e->loads.push_back(100.0 * m.cpu / m.wall);
      // What a run costs beyond its window: the start-up, the wait for the
      // class line that closes the window, the stop.
      overhead_ = std::max(m.startup + 0.5, tune_clock() - started - window);
      std::printf(MSG_RUN, elapsed, req_.seconds, name.c_str(), e->rates.back(), e->loads.back());
      if (rate != nullptr) *rate = e->rates.back();
    }
  }
  std::fflush(stdout);
  return result;
}

// Where the descent stops: its share of the bound, earlier when the repeats
// would not fit in the rest (every finalist and the current settings, each
// with a start-up and the shortest window).
double tuner::descent_end() const {
  const double repeats = static_cast<double>(REPEAT_ROUNDS * (REPEATED + 1)) * (overhead_ + MIN_WINDOW);
  const double share = std::clamp(repeats / req_.seconds, REPEAT_SHARE, REPEAT_SHARE_MAX);
  return start_ + (1 - share) * req_.seconds;
}

// The runs the keys after this one take at most, for the time left in the descent.
size_t tuner::runs_after(size_t key) const {
  size_t runs = 0;
  const int mode = best_.values.at("GPUSieve");
  for (size_t k = key + 1; k < tune_keys().size(); k++)
    if (tune_keys()[k].gpu_sieve_mode < 0 || tune_keys()[k].gpu_sieve_mode == mode)
      runs += tune_keys()[k].values.size() - 1;
  return runs + (gpu_ ? 1 : 0);
}

void tuner::descend() {
  double best_rate = 0;
  if (const entry* e = find(best_); e != nullptr && e->usable()) best_rate = e->rates[0];
  bool out_of_time = false;
  // 1: faster than the best so far (and now the best), 0: not, -1: stop the descent.
  auto try_candidate = [&](const candidate& c, size_t runs_left) {
    const entry* known = find(c);
    double rate = 0;
    if (known != nullptr) {
      if (!known->usable()) return 0;
      rate = known->rates[0];
    } else {
      const double until = descent_end();
      if (!time_for_run(until)) {
        out_of_time = true;
        return -1;
      }
      // Spread what is left over the runs the descent may still take.
      const double runs = static_cast<double>(runs_left + REPEATED * REPEAT_ROUNDS);
      const double window = std::clamp((until - tune_clock()) / runs - overhead_, MIN_WINDOW, MAX_WINDOW);
      const run_result r = measure(c, window, &rate);
      if (r == run_result::stopped || r == run_result::cut) return -1;
      if (r == run_result::failed) return 0;
    }
    if (rate <= best_rate) return 0;
    best_rate = rate;
    best_ = c;
    return 1;
  };
  for (int pass = 0; pass < 2 && !out_of_time; pass++) {
    const std::string at_start = best_.text();
    for (size_t k = 0; k < tune_keys().size(); k++) {
      const tune_key& key = tune_keys()[k];
      if (key.gpu_sieve_mode >= 0 && key.gpu_sieve_mode != best_.values.at("GPUSieve")) continue;
      // A line search from the current value: up while each step is faster,
      // then down the same way, since a start-up costs seconds.
      const std::vector<int>& v = key.values;
      const int from = best_.values.at(key.name);
      const size_t at = static_cast<size_t>(std::lower_bound(v.begin(), v.end(), from) - v.begin());
      const size_t up_from = at < v.size() && v[at] == from ? at + 1 : at;
      bool moved_up = false;
      for (size_t i = up_from; i < v.size(); i++) {
        candidate c = best_;
        c.values[key.name] = v[i];
        const int r = try_candidate(c, runs_after(k) + v.size() - i + at);
        if (r < 0) return;
        if (r == 0) break;
        moved_up = true;
      }
      if (moved_up) continue;
      for (size_t i = at; i-- > 0;) {
        candidate c = best_;
        c.values[key.name] = v[i];
        const int r = try_candidate(c, runs_after(k) + i + 1);
        if (r < 0) return;
        if (r == 0) break;
      }
    }
    if (gpu_) {
      for (const char* shape : {"gpu", "cpu"}) {
        candidate c = best_;
        c.shape = shape;
        if (c.text() != best_.text() && try_candidate(c, 1) < 0) return;
      }
    }
    if (best_.text() == at_start) break;
  }
}

void tuner::repeat_best() {
  // The best three of the descent by their one run, and the current settings,
  // so that the gain over them rests on as many runs as the winner's.
  std::vector<const entry*> ok;
  for (const entry& e : entries_)
    if (!e.from_file && e.usable()) ok.push_back(&e);
  std::sort(ok.begin(), ok.end(), [](const entry* a, const entry* b) { return a->rates[0] > b->rates[0]; });
  if (ok.size() > static_cast<size_t>(REPEATED)) ok.resize(REPEATED);
  std::vector<candidate> finalists;
  // The current settings first in each round: a round the bound cuts short
  // still compares its finished runs with theirs.
  if (entries_.front().usable()) finalists.push_back(entries_.front().c);
  for (const entry* e : ok) finalists.push_back(e->c);
  if (finalists.size() < 2) return;  // nothing to tell apart
  for (int round = 0; round < REPEAT_ROUNDS; round++) {
    // A round starts only when all of it fits: a half round adds runs to
    // some, and the decision counts only as many as every contender has.
    const double round_time = static_cast<double>(finalists.size()) * (overhead_ + MIN_WINDOW);
    if (tune_clock() + round_time > hard_deadline_) return;
    for (size_t i = 0; i < finalists.size(); i++) {
      const entry* e = find(finalists[i]);
      if (e == nullptr || !e->usable()) continue;
      if (!time_for_run(hard_deadline_)) return;
      const double left = hard_deadline_ - tune_clock();
      const double runs = static_cast<double>((REPEAT_ROUNDS - round) * finalists.size() - i);
      const double window = std::clamp(left / runs - overhead_, MIN_WINDOW, MAX_WINDOW);
      const run_result r = measure(finalists[i], window);
      if (r == run_result::stopped || r == run_result::cut) return;
    }
  }
}

void tuner::print_table(const tune_decision& d) const {
  // The contenders by the median of their first d.runs runs; below them the
  // candidates measured fewer times, by all of theirs.
  std::vector<const entry*> ranked, fewer;
  for (const entry& e : entries_) {
    if (!e.usable()) continue;
    (tune_contends(e.runs(), d.runs) ? ranked : fewer).push_back(&e);
  }
  auto faster = [&](const entry* a, const entry* b) {
    return tune_median(a->rates, d.runs) > tune_median(b->rates, d.runs);
  };
  std::stable_sort(ranked.begin(), ranked.end(), faster);
  std::stable_sort(fewer.begin(), fewer.end(),
                   [](const entry* a, const entry* b) { return tune_median(a->rates) > tune_median(b->rates); });
  std::printf(MSG_TABLE_HEAD, req_.exponent, req_.bit_min, req_.bit_max, runs_, tune_clock() - start_);
  std::string head;
  for (const tune_key& k : tune_keys()) head += std::string(" ") + k.name;
  if (gpu_) head += " shape";
  std::printf("%s  GHz-days/day runs CPU load\n", head.c_str());
  const entry* winner = d.outcome == tune_outcome::nothing_measured ? nullptr : &entries_[d.winner];
  auto print_row = [&](const entry* e, size_t runs) {
    std::string line;
    for (const tune_key& k : tune_keys()) {
      char cell[32];
      std::snprintf(cell, sizeof cell, " %*d", static_cast<int>(std::strlen(k.name)), e->c.values.at(k.name));
      line += cell;
    }
    if (gpu_) {
      char cell[16];
      std::snprintf(cell, sizeof cell, " %5s", e->c.shape.empty() ? "auto" : e->c.shape.c_str());
      line += cell;
    }
    std::printf("%s  %12.2f %4d %7.0f%%%s%s\n", line.c_str(), tune_median(e->rates, runs), static_cast<int>(runs),
                tune_median(e->loads, runs), e == winner ? "  fastest" : "", e->from_file ? "  (settings file)" : "");
  };
  for (const entry* e : ranked) print_row(e, d.runs);
  if (!ranked.empty() && !fewer.empty()) std::printf(MSG_FEWER, d.runs);
  for (const entry* e : fewer) print_row(e, e->rates.size());
  for (const entry& e : entries_)
    if (!e.failure.empty()) std::printf("  dropped: %s: %s\n", e.c.text().c_str(), e.failure.c_str());
}

int tuner::conclude(const tune_decision& d) {
  switch (d.outcome) {
    case tune_outcome::nothing_measured:
      std::printf("%s", MSG_NOTHING);
      return 1;
    case tune_outcome::within_noise:
      std::printf(MSG_WITHIN_NOISE, 100 * d.gain, 100 * d.noise, d.runs);
      return 0;
    case tune_outcome::too_few_runs:
      std::printf(MSG_TOO_FEW, 100 * d.gain);
      return 0;
    case tune_outcome::faster:
      std::printf(MSG_FASTER, 100 * d.gain, d.runs, 100 * d.noise);
      break;
    case tune_outcome::current_failed:
      std::printf("%s", MSG_CURRENT_FAILED);
      break;
    case tune_outcome::current_fastest:
      break;
  }
  return offer(entries_[d.winner]);
}

int tuner::offer(const entry& best) {
  const candidate& base = entries_.front().c;
  setting_values changes;
  std::string shown;
  for (const tune_key& k : tune_keys()) {
    const int v = best.c.values.at(k.name);
    if (v == base.values.at(k.name)) continue;
    changes.emplace_back(k.name, std::to_string(v));
    shown += (shown.empty() ? "" : " ") + std::string(k.name) + "=" + std::to_string(v);
  }
  if (best.c.shape != base.shape && !best.c.shape.empty())
    std::printf(MSG_SHAPE_ADVICE, best.c.shape.c_str(), best.c.shape.c_str());
  if (changes.empty()) {
    std::printf(MSG_ALREADY, rs_.cfg->inifile.c_str());
    return 0;
  }
  std::printf(MSG_PROPOSE, shown.c_str());
  bool write = req_.write;
  if (!write && isatty(0) && isatty(1)) {
    std::printf(MSG_QUESTION, rs_.cfg->inifile.c_str());
    std::fflush(stdout);
    char answer[16] = "";
    const bool got = std::fgets(answer, sizeof answer, stdin) != nullptr;
    if (g_stop != 0) {
      std::printf("%s", MSG_INTERRUPTED);
      return 1;
    }
    write = got && (answer[0] == 'y' || answer[0] == 'Y');
  }
  if (!write) {
    std::printf("%s", MSG_NOT_WRITTEN);
    return 0;
  }
  std::string error;
  if (!write_setting_lines(rs_.cfg->inifile, changes, &error)) {
    std::printf(MSG_WRITE_FAILED, error.c_str());
    return 1;
  }
  std::printf(MSG_WRITTEN, rs_.cfg->inifile.c_str(), shown.c_str());
  return 0;
}

int tuner::run() {
  start_ = tune_clock();
  // Half a second for the table and the clean-up.
  hard_deadline_ = start_ + req_.seconds - 0.5;
  install_handlers();
  if (req_.exponent == 0) {
    req_.exponent = TUNE_EXPONENT;
    req_.bit_min = TUNE_BIT_MIN;
    req_.bit_max = TUNE_BIT_MAX;
  }
  if (!read_whole_file(rs_.cfg->inifile, &base_text_)) base_text_.clear();
  // The children run elsewhere, so they get the kernel file this folder has.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr && access(KERNEL_FILE, R_OK) == 0)
    kernel_file_ = std::string(cwd) + "/" + KERNEL_FILE;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/korvix_tune.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::printf(MSG_NO_TEMP, tmp != nullptr ? tmp : "/tmp", std::strerror(errno));
    return 1;
  }
  root_ = name.data();
  gpu_ = device_is_gpu(req_.device_number);

  // Left open in the settings, it starts from what the device would take.
  int32_t vector_size = rs_.cfg->vector_size;
  if (vector_size == VECTOR_SIZE_ADVISED) vector_size = advised_vector_size(req_.device_number);
  best_.values["VectorSize"] = vector_size != 0 ? vector_size : 4;
  best_.values["GPUSieve"] = rs_.cfg->gpu_sieve;
  best_.values["GPUSieveSize"] = static_cast<int>(rs_.cfg->gpu_sieve_size);
  best_.values["GPUSievePrimes"] = static_cast<int>(rs_.cfg->gpu_sieve_primes);
  best_.values["NumStreams"] = rs_.cfg->num_streams;
  best_.values["GridSize"] = grid_size_of(rs_.cfg->threads_per_grid_max);
  if (gpu_) {
    const char* shape = std::getenv("KORVIX_KERNEL_SHAPE");
    best_.shape = shape != nullptr && std::strcmp(shape, "cpu") == 0 ? "cpu" : "gpu";
  }
  std::printf(MSG_START, req_.exponent, req_.bit_min, req_.bit_max, req_.seconds);
  std::fflush(stdout);

  int code = 0;
  const run_result first = measure(best_, std::clamp(req_.seconds / 30.0, MIN_WINDOW, MAX_WINDOW));
  if (first == run_result::ok || first == run_result::failed) {
    entries_.front().from_file = true;
    descend();
    if (g_stop == 0) repeat_best();
  }
  if (g_stop != 0) {
    std::printf("%s", MSG_INTERRUPTED);
    code = 1;
  } else {
    std::vector<tune_runs> runs;
    for (const entry& e : entries_) runs.push_back(e.runs());
    // The current settings are the first entry whenever their run was counted.
    const bool has_current = !entries_.empty() && entries_.front().from_file;
    const tune_decision d = decide_tune(runs, has_current ? 0 : runs.size());
    print_table(d);
    code = conclude(d);
  }
  rmdir(root_.c_str());
  std::fflush(stdout);
  return code;
}

}  // namespace

const std::vector<tune_key>& tune_keys() {
  return tune_keys_list();
}

bool tune_contends(const tune_runs& c, size_t runs) {
  return !c.failed && runs > 0 && c.rates.size() >= runs;
}

double tune_median(const std::vector<double>& rates, size_t runs) {
  const size_t n = runs == 0 ? rates.size() : std::min(runs, rates.size());
  if (n == 0) return 0;
  std::vector<double> v(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(n));
  std::sort(v.begin(), v.end());
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {

// Highest minus lowest of the first runs, over their median.
double spread_of(const std::vector<double>& rates, size_t runs) {
  const double m = tune_median(rates, runs);
  if (m <= 0) return 0;
  const auto end = rates.begin() + static_cast<std::ptrdiff_t>(std::min(runs, rates.size()));
  const auto [lo, hi] = std::minmax_element(rates.begin(), end);
  return (*hi - *lo) / m;
}

}  // namespace

tune_decision decide_tune(const std::vector<tune_runs>& candidates, size_t current) {
  tune_decision d;
  const bool has_current = current < candidates.size() && tune_contends(candidates[current], 1);
  size_t others = 0;
  for (size_t i = 0; i < candidates.size(); i++)
    if (i != current && !candidates[i].failed) others = std::max(others, candidates[i].rates.size());
  const size_t n = !has_current  ? others
                   : others == 0 ? candidates[current].rates.size()
                                 : std::min(others, candidates[current].rates.size());
  if (n == 0) return d;
  d.runs = n;
  bool found = has_current;
  if (has_current) d.winner = current;
  // Strictly faster only: a tie keeps the current settings, or the earlier candidate.
  for (size_t i = 0; i < candidates.size(); i++) {
    if (i == current || !tune_contends(candidates[i], n)) continue;
    if (!found || tune_median(candidates[i].rates, n) > tune_median(candidates[d.winner].rates, n)) {
      d.winner = i;
      found = true;
    }
  }
  if (!has_current) {
    d.outcome = tune_outcome::current_failed;
    return d;
  }
  if (d.winner == current) {
    d.outcome = tune_outcome::current_fastest;
    return d;
  }
  const std::vector<double>& w = candidates[d.winner].rates;
  const std::vector<double>& c = candidates[current].rates;
  d.gain = tune_median(w, n) / tune_median(c, n) - 1;
  d.noise = std::max({spread_of(w, n), spread_of(c, n), TUNE_MIN_NOISE});
  if (n < 2)
    d.outcome = tune_outcome::too_few_runs;
  else
    d.outcome = d.gain > d.noise ? tune_outcome::faster : tune_outcome::within_noise;
  return d;
}

int tune_settings(const run_state& rs, const tune_request& request) {
  tuner t(rs, request);
  return t.run();
}
