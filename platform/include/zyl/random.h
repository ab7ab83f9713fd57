#pragma once

namespace zyl::random {

// Kept for callers used to seeding; every draw is seeded from the OS random device.
void seed(int value);

// Uniform integer in [low, high]; low must not exceed high. Costly: one random device
// and one Mersenne Twister seeding per call.
template <typename T>
T random(T low, T high);

template <>
int random<int>(int low, int high);

}  // namespace zyl::random
