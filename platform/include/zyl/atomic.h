#pragma once

#include <utility>

#include "zyl/mutex.h"

namespace zyl {

// A value guarded by its own mutex (not lock-free).
template <typename T>
class Atomic {
public:
    Atomic(T value = T()) : m_value(std::move(value)) {}
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;

    T load() const {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        return m_value;
    }

    void store(T&& value) {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_value = std::move(value);
    }

    void store(const T& value) {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_value = value;
    }

private:
    mutable zyl::Mutex m_mutex;
    T m_value;
};

}  // namespace zyl
