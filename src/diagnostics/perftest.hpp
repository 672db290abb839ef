// --perftest: host sieve timings.
#pragma once
int perftest(int n);
