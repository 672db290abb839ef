// Microsecond timer on the monotonic clock.
#include "common/timer.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// Texts handed to printf as formats by the two tests below, so the conversions must match the
// arguments there: %llu takes unsigned long long, %u in the sleep line takes the requested
// microseconds.
const char* const MSG_TIMER_HEAD = "checking timer functions\n";
const char* const MSG_TIMER_COUNT = "  %llu time measurements within ten seconds\n";
const char* const MSG_TIMER_NEG = "  negative steps: %llu\n";
const char* const MSG_TIMER_ZERO = "  zero steps:     %llu\n";
const char* const MSG_TIMER_POS = "  positive steps: %llu\n";
const char* const MSG_TIMER_NEG_WARN = "WARNING: %8llu negative timesteps\n";
const char* const MSG_TIMER_SMALLEST = "  smallest (non-zero) time step: %lluusec\n";
const char* const MSG_TIMER_BIGGEST = "  biggest time step:             %lluusec\n";
const char* const MSG_SLEEP_LINE = "my_usleep(%6u): t_min = %6lluus, t_max = %6lluus, t_avg = %6lluus\n";

// Ticks per second of the counter; CLOCK_MONOTONIC is read in nanoseconds.
constexpr int64_t timer_frequency = 1000000000;

// Joins the clock's two parts into one 64-bit nanosecond count, then splits it again. The
// microseconds are cut, not rounded, so they stay within 0 to 999999: a remainder of 1999 ns gives
// 1.
void read_counter(timer_record* t) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t c = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  t->seconds = static_cast<int32_t>(c / timer_frequency);
  t->microseconds = static_cast<int32_t>(static_cast<double>(c % timer_frequency) /
                                         (static_cast<double>(timer_frequency) / 1000000.0));
}

}  // namespace

// Returns 0 in either case; a null t is accepted and nothing is read.
int timer_init(timer_record* t) {
  if (t != nullptr) read_counter(t);
  return 0;
}

uint64_t timer_elapsed(const timer_record& start, const timer_record& now) {
  // Subtracting as unsigned keeps a wrap of the seconds defined: from 2147483647 to -2147483648
  // the difference is 1.
  int64_t secs = static_cast<int32_t>(static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(start.seconds));
  // The microsecond parts may borrow from the seconds: from 5 s 900000 to 7 s 100000 gives 2000000
  // - 900000 + 100000 = 1200000.
  return static_cast<uint64_t>(secs * 1000000 - start.microseconds + now.microseconds);
}

uint64_t timer_diff(const timer_record* t) {
  timer_record now;
  timer_init(&now);
  return timer_elapsed(*t, now);
}

void my_usleep(unsigned long usec) {
  unsigned long ms = usec / 1000;
  // nanosleep writes the unslept rest back into req, so the loop below resumes with what is left
  // instead of starting over. tv_nsec has to stay below one second, hence the split: 2500 ms
  // becomes 2 s and 500000000 ns.
  struct timespec req;
  req.tv_sec = static_cast<time_t>(ms / 1000);
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // Signals must not shorten the sleep.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

void timer_test_for(uint64_t duration_us) {
  std::printf("%s", MSG_TIMER_HEAD);
  timer_record start;
  timer_init(&start);
  unsigned long long count = 0, neg = 0, zero = 0, pos = 0;
  // smallest starts at one second, which is also what gets printed when no positive step was seen.
  unsigned long long smallest = 1000000, biggest = 0, previous = 0;
  unsigned long long t;
  do {
    count++;
    // Readings are taken from the fixed start, so a step is the difference of two successive
    // readings and t itself ends the loop.
    t = timer_diff(&start);
    if (t == previous) {
      zero++;
    } else if (t > previous) {
      pos++;
      unsigned long long step = t - previous;
      if (step < smallest) smallest = step;
      if (step > biggest) biggest = step;
    } else {
      neg++;
    }
    previous = t;
  } while (t < duration_us);
  std::printf(MSG_TIMER_COUNT, count);
  std::printf(MSG_TIMER_NEG, neg);
  std::printf(MSG_TIMER_ZERO, zero);
  std::printf(MSG_TIMER_POS, pos);
  if (neg != 0) std::printf(MSG_TIMER_NEG_WARN, neg);
  std::printf(MSG_TIMER_SMALLEST, smallest);
  std::printf(MSG_TIMER_BIGGEST, biggest);
}

void timer_test() {
  timer_test_for(10000000);
}

void sleep_test() {
  // Requests double from 1000 to 128000 us, and n shrinks from 1000 to 7 to match, so a row asks
  // for about one second of sleep in total.
  for (unsigned d = 1000; d < 256000; d *= 2) {
    unsigned n = 1000000 / d;
    unsigned long long t_min = ~0ULL, t_max = 0, sum = 0;
    for (unsigned i = 0; i < n; i++) {
      timer_record t0;
      timer_init(&t0);
      my_usleep(d);
      unsigned long long t = timer_diff(&t0);
      if (t < t_min) t_min = t;
      if (t > t_max) t_max = t;
      sum += t;
    }
    std::printf(MSG_SLEEP_LINE, d, t_min, t_max, sum / n);
    // Shows a finished row at once, before the next second of sleeping.
    std::fflush(stdout);
  }
}
