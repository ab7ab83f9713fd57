#include "zyl/thread.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "log/logging.h"

namespace zyl {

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
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 5;
    if (pthread_clockjoin_np(m_thread.native_handle(), nullptr, CLOCK_MONOTONIC, &deadline) == 0) {
        // The thread is joined behind std::thread's back; put an empty handle in its place so that
        // nothing joins or detaches it again (the old handle's destructor has no effect to keep).
        new (&m_thread) std::thread();
        return;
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
