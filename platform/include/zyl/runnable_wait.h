#pragma once

#include "zyl/runnable.h"

namespace zyl {

// Waits up to `ms` on a worker's thread and returns at once when the run's stop is requested
// (through stop(), stopWithTimeout() or the destructor); true when no stop was requested.
bool waitUnlessStopped(const RunnableBase::Params* params, long ms);

}  // namespace zyl
