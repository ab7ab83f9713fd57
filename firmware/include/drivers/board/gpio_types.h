#pragma once

#include <cstdint>

namespace zyl::driver::board {

// Logical line level; with active-low set, High is electrically low.
enum class GPIOLvlE : uint32_t { Low = 0, High = 1, Undefined = 2 };

enum class GPIODirE : uint32_t { Input = 0, Output = 1 };

enum class GPIOEdgeE : uint32_t { None = 0, Rising = 1, Falling = 2, Both = 3 };

}  // namespace zyl::driver::board
