#pragma once
int perftest(int n);
