#pragma once

namespace zyl {

// Ordering functor for ordered containers, by T's own operator<.
template <typename T>
struct Less {
    bool operator()(const T& lhs, const T& rhs) const { return lhs < rhs; }
};

}  // namespace zyl
