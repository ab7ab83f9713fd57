#pragma once

#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace zyl {

// Lock interface.
class Lockable {
public:
    virtual void lock() = 0;
    // Takes the lock if it is free; never blocks.
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;
    virtual ~Lockable() = default;
};

// Non-recursive mutex. Locking it twice from one thread blocks for ever.
class Mutex : public Lockable {
public:
    Mutex();
    explicit Mutex(zyl::String name);
    ~Mutex() override;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Throws std::system_error when the operating system reports an error.
    void lock() override;
    // False when the mutex is held by anyone, the calling thread included.
    bool tryLock() override;
    void unlock() override;

private:
    struct MutexImpl;
    zyl::UniquePtr<MutexImpl> m_impl;
    zyl::String m_name;
};

// Readers-writer lock: lock() holds it alone (LockGuard works as with Mutex), lockShared() with
// other readers. A waiting writer goes before new readers. Not recursive.
class SharedMutex : public Lockable {
public:
    SharedMutex();
    ~SharedMutex() override;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    // Throw std::system_error when the operating system reports an error.
    void lock() override;
    bool tryLock() override;
    void unlock() override;
    void lockShared();
    void unlockShared();

private:
    struct Impl;
    zyl::UniquePtr<Impl> m_impl;
};

// Scope guard of a shared hold.
class SharedLockGuard {
public:
    explicit SharedLockGuard(SharedMutex& mutex) : m_mutex(mutex) { m_mutex.lockShared(); }
    ~SharedLockGuard() { m_mutex.unlockShared(); }
    SharedLockGuard(const SharedLockGuard&) = delete;
    SharedLockGuard& operator=(const SharedLockGuard&) = delete;

private:
    SharedMutex& m_mutex;
};

// Scope guard: locks on construction, unlocks on destruction.
template <typename T>
class LockGuard {
public:
    explicit LockGuard(zyl::Lockable& lockable) : m_lockable(lockable) { m_lockable.lock(); }
    ~LockGuard() { m_lockable.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    zyl::Lockable& m_lockable;
};

}  // namespace zyl
