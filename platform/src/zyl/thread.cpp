#include "zyl/thread.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "log/logging.h"

namespace zyl {

namespace {

void setThreadName(pthread_t handle, const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    char cut[thread::kMaxNameLength + 1] = {};
    for (size_t i = 0; i < thread::kMaxNameLength && name[i] != '\0'; ++i) {
        cut[i] = name[i];
    }
    pthread_setname_np(handle, cut);
}

}  // namespace

Thread::Thread(std::thread&& thread, const char* name) noexcept : m_thread(std::move(thread)) {
    if (m_thread.joinable()) {
        setThreadName(m_thread.native_handle(), name);
    }
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (m_thread.joinable()) {
        LOG_WARN("Thread move assignment: replacing joinable thread, detaching");
        m_thread.detach();
    }
    m_thread = std::move(other.m_thread);
    return *this;
}

Thread::~Thread() {
    if (!m_thread.joinable()) {
        return;
    }
    // A polled try-join on the monotonic clock: a wall-clock jump neither shortens nor stretches
    // the wait, and every thread tool knows the call (a clock-bound join is not seen as a join).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    long pauseUs = 100;
    while (true) {
        if (pthread_tryjoin_np(m_thread.native_handle(), nullptr) == 0) {
            // The thread is joined behind std::thread's back; put an empty handle in its place so
            // that nothing joins or detaches it again (the old handle's destructor has no effect).
            new (&m_thread) std::thread();
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        thread::sleepForUs(pauseUs);
        pauseUs = pauseUs < 1000 ? pauseUs * 2 : 1000;
    }
    LOG_WARN("Thread destructor: join timed out, detaching thread");
    m_thread.detach();
}

void Thread::join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void Thread::detach() {
    if (m_thread.joinable()) {
        m_thread.detach();
    }
}

namespace thread {

namespace {

void sleepSplit(long seconds, long nanoseconds) {
    timespec request{seconds, nanoseconds};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

}  // namespace

void setName(const char* name) { setThreadName(pthread_self(), name); }

std::string name() {
    char buffer[kMaxNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) {
        return std::string();
    }
    return std::string(buffer);
}

void sleepFor(long ms) {
    if (ms <= 0) {
        return;
    }
    sleepSplit(ms / 1000, (ms % 1000) * 1000000);
}

void sleepForUs(long us) {
    if (us <= 0) {
        return;
    }
    sleepSplit(us / 1000000, (us % 1000000) * 1000);
}

void sleepForNs(long ns) {
    if (ns <= 0) {
        return;
    }
    sleepSplit(ns / 1000000000, ns % 1000000000);
}

void delayForNs(long ns) {
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    while (static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count()) <=
           static_cast<double>(ns)) {
    }
}

void yield() {
    sched_yield();
}

}  // namespace thread

}  // namespace zyl
