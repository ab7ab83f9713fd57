#pragma once

// Test helper: records the line settings handed to tcsetattr. A pseudo-terminal forces eight
// data bits without parity whatever it is asked, so the framing a port requests is read here.
// Include it in one source file of a test executable only: it defines tcsetattr, which then
// stands in front of the C library's.

#include <dlfcn.h>
#include <termios.h>

#include <map>
#include <mutex>

namespace testsupport {

inline std::mutex& termiosProbeMutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::map<int, termios>& termiosProbeRequests() {
    static std::map<int, termios> requests;
    return requests;
}

// The settings last requested for `fd`; false when none were.
inline bool requestedTermios(int fd, termios& out) {
    std::lock_guard<std::mutex> lock(termiosProbeMutex());
    const auto found = termiosProbeRequests().find(fd);
    if (found == termiosProbeRequests().end()) return false;
    out = found->second;
    return true;
}

}  // namespace testsupport

extern "C" int tcsetattr(int fd, int action, const struct termios* settings) {
    using Real = int (*)(int, int, const struct termios*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "tcsetattr"));
    if (settings != nullptr) {
        std::lock_guard<std::mutex> lock(testsupport::termiosProbeMutex());
        testsupport::termiosProbeRequests()[fd] = *settings;
    }
    return real(fd, action, settings);
}
