/*
 * Draws uniform integers from a range with both ends included; each call seeds a new generator
 * from the random device, so seed() has no effect.
 */
#include "zyl/random.h"

#include <random>

#include "zyl/assert.h"

namespace zyl::random {

void seed(int) {}

template <>
int random<int>(int low, int high) {
    ZYL_ASSERT(low <= high);
    std::random_device device("default");
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> distribution(low, high);
    return distribution(engine);
}

}  // namespace zyl::random
