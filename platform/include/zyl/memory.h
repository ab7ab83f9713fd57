#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "zyl/assert.h"

namespace zyl::memory {

// Copies [first, last) to dest in ascending order; dest may overlap only if it lies before
// first. Returns the end of the written range.
template <typename T>
T* copy(const T* first, const T* last, T* dest) {
    ZYL_ASSERT(first != nullptr);
    ZYL_ASSERT(last != nullptr);
    ZYL_ASSERT(dest != nullptr);
    while (first < last) *dest++ = *first++;
    return dest;
}

template <typename T>
void fill(T value, size_t count, T* dest) {
    ZYL_ASSERT(dest != nullptr);
    for (size_t i = 0; i < count; ++i) dest[i] = value;
}

// Element-wise equality of floats or of plain records made only of float fields: each
// field difference a - b must be non-negative and below the smallest positive normal float
// (so 0 and -0 match, NaN never does).
template <typename T>
bool compare(const T* a, const T* b, size_t count) {
    ZYL_ASSERT(a != nullptr);
    ZYL_ASSERT(b != nullptr);
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(float) == 0,
                  "memory::compare works on floats and records of float fields");
    constexpr size_t fields = sizeof(T) / sizeof(float);
    for (size_t i = 0; i < count; ++i) {
        float fa[fields];
        float fb[fields];
        std::memcpy(fa, &a[i], sizeof(T));
        std::memcpy(fb, &b[i], sizeof(T));
        for (size_t f = 0; f < fields; ++f) {
            const float d = fa[f] - fb[f];
            if (!(d >= 0.0f && d < std::numeric_limits<float>::min())) return false;
        }
    }
    return true;
}

}  // namespace zyl::memory
