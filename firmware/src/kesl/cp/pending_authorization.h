#pragma once

#include <chrono>

namespace kesl::cp {

// The charge-point manager's own wait: without end.
inline constexpr std::chrono::seconds kPendingAuthorizationWithoutEnd{0};

// How long an authorisation made before its vehicle arrived waits for it; after that the
// charge-point manager's periodic check drops it. 0: without end (the default).
void setPendingAuthorizationTimeout(std::chrono::seconds timeout);
std::chrono::seconds pendingAuthorizationTimeout();

}  // namespace kesl::cp
