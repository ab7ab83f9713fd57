#pragma once

namespace zyl {

// Start-up of the platform library (network layer). Returns 0 when ready, 1 on failure.
int init();

}  // namespace zyl
