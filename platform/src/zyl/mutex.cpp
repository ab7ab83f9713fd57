/*
 * Wraps a pthread mutex and a pthread read-write lock. Blocking calls throw std::system_error when
 * the lock cannot be taken, while the try calls return false for every failure, a busy lock
 * included. The unlock calls report nothing, so the caller must really hold the lock.
 */
#include "zyl/mutex.h"

#include <pthread.h>

#include <system_error>

#include "zyl/assert.h"

namespace zyl {

struct Mutex::MutexImpl {
    // This initialiser gives a non-recursive mutex: a thread that locks it twice blocks itself.
    pthread_mutex_t handle = PTHREAD_MUTEX_INITIALIZER;
    ~MutexImpl() { pthread_mutex_destroy(&handle); }
};

Mutex::Mutex() : m_impl(new MutexImpl()) {
    ZYL_ASSERT(m_impl.get() != nullptr);
}

Mutex::Mutex(zyl::String name) : m_impl(new MutexImpl()), m_name(std::move(name)) {
    ZYL_ASSERT(m_impl.get() != nullptr);
}

Mutex::~Mutex() = default;

void Mutex::lock() {
    const int rc = pthread_mutex_lock(&m_impl->handle);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category());
    }
}

bool Mutex::tryLock() {
    ZYL_ASSERT(m_impl.get() != nullptr);
    return pthread_mutex_trylock(&m_impl->handle) == 0;
}

void Mutex::unlock() {
    ZYL_ASSERT(m_impl.get() != nullptr);
    pthread_mutex_unlock(&m_impl->handle);
}

struct SharedMutex::Impl {
    pthread_rwlock_t handle;
    Impl() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        // Readers arriving all the time must not keep a writer out.
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&handle, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~Impl() { pthread_rwlock_destroy(&handle); }
};

namespace {
// The pthread functions return their error code instead of setting errno, so rc goes straight into
// the exception.
void check(int rc) {
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category());
    }
}
}  // namespace

SharedMutex::SharedMutex() : m_impl(new Impl()) { ZYL_ASSERT(m_impl.get() != nullptr); }

SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() { check(pthread_rwlock_wrlock(&m_impl->handle)); }

bool SharedMutex::tryLock() { return pthread_rwlock_trywrlock(&m_impl->handle) == 0; }

void SharedMutex::unlock() { pthread_rwlock_unlock(&m_impl->handle); }

// Must not be nested in one thread: a waiting writer holds back new readers, so the second call
// would wait for the writer and the writer for the first.
void SharedMutex::lockShared() { check(pthread_rwlock_rdlock(&m_impl->handle)); }

void SharedMutex::unlockShared() { pthread_rwlock_unlock(&m_impl->handle); }

}  // namespace zyl
