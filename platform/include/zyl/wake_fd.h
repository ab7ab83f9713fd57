#pragma once

#include <atomic>

namespace zyl {

// A descriptor that a worker polls beside its sockets: readable once raised, never lowered,
// so that one raise wakes every wait of the worker at once.
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    void raise();
    bool raised() const { return m_raised.load(); }
    // Readable once raised; -1 when no descriptor could be made (raised() still tells).
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::atomic<bool> m_raised{false};
};

}  // namespace zyl
