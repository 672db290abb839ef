// Microsecond timer on the monotonic clock.
#pragma once
#include <cstdint>

// A counter reading: whole seconds and the microseconds within that second.
struct timer_record {
  int32_t seconds;
  int32_t microseconds;
};

int timer_init(timer_record* t);
uint64_t timer_diff(const timer_record* t);
// Microseconds from start to now; a 32-bit seconds difference widened with its sign.
uint64_t timer_elapsed(const timer_record& start, const timer_record& now);
// Sleeps usec / 1000 whole milliseconds.
void my_usleep(unsigned long usec);
void timer_test();
// The timer test with a chosen measuring time (timer_test uses ten seconds).
void timer_test_for(uint64_t duration_us);
void sleep_test();
