#pragma once

#include <cstddef>
#include <string>
#include <thread>

namespace zyl {

// Owning thread handle. Its destructor joins for at most 5 s, then detaches.
class Thread {
public:
    Thread() = default;
    explicit Thread(std::thread&& thread) noexcept : m_thread(std::move(thread)) {}
    // As above, and gives the thread its OS name (see thread::setName).
    Thread(std::thread&& thread, const char* name) noexcept;
    Thread(Thread&& other) noexcept : m_thread(std::move(other.m_thread)) {}
    // Detaches a thread this object still holds (with a warning), then takes over `other`'s.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    // Waits for a held thread; throws std::system_error on failure. No-op when empty.
    void join();
    void detach();
    bool joinable() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
};

namespace thread {

// The kernel keeps thread names of at most 15 characters.
constexpr size_t kMaxNameLength = 15;

// Names the calling thread for the OS (top -H, /proc/<pid>/task/*/comm), cut to kMaxNameLength
// characters; a null or empty name changes nothing.
void setName(const char* name);
// The calling thread's OS name.
std::string name();

// Sleeps that are resumed after a signal; a count of 0 or less returns at once.
void sleepFor(long ms);
void sleepForUs(long us);
void sleepForNs(long ns);
// Busy-waits on the monotonic clock until more than `ns` nanoseconds have passed.
void delayForNs(long ns);
void yield();

}  // namespace thread

}  // namespace zyl
