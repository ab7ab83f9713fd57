#include "zyl/mutex.h"

#include <pthread.h>

#include <system_error>

#include "zyl/assert.h"

namespace zyl {

struct Mutex::MutexImpl {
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

}  // namespace zyl
