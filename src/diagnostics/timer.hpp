// Microsecond timer on the monotonic clock.
#pragma once
#include <cstdint>

struct timer_record {
  int64_t seconds;
  int64_t microseconds;
};

int timer_init(timer_record* t);
uint64_t timer_diff(const timer_record* t);
void my_usleep(unsigned long usec);
void timer_test();
void sleep_test();
