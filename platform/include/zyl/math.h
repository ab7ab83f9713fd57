#pragma once

namespace zyl::math {

// 1 for a positive value, 0 for zero (either sign), -1 for a negative value or NaN.
template <typename T>
T sign(const T& value) {
    if (value > T(0)) return T(1);
    if (value == T(0)) return T(0);
    return T(-1);
}

}  // namespace zyl::math
