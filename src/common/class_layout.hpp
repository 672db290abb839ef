// How the k of an exponent are split into classes: candidate k lies in class
// k mod CLASS_COUNT, so a class is the row k_class + CLASS_STEP n. 4620 =
// 4 * 3 * 5 * 7 * 11: every class where 2kp + 1 is 3 or 5 mod 8 or divisible
// by 3, 5, 7 or 11 holds no factor, which leaves LIVE_CLASS_COUNT of them.
// The kernels get the same numbers as build constants (build_options).
#pragma once
#include <cstdint>

constexpr uint32_t CLASS_COUNT = 4620;
constexpr uint32_t LIVE_CLASS_COUNT = 960;
// k advances by this from one candidate of a class to the next.
constexpr uint64_t CLASS_STEP = CLASS_COUNT;
