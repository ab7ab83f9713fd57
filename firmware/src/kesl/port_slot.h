#pragma once

#include <atomic>

namespace kesl {

// The place where a component installs itself behind a narrow interface for its users.
// Empty until installed; installed components live until process exit or uninstall
// themselves before they go.
template <typename T>
class PortSlot {
public:
    void install(T* impl) noexcept { m_impl.store(impl); }
    // Empties the slot only while it still holds `impl`.
    void uninstall(T* impl) noexcept {
        T* expected = impl;
        m_impl.compare_exchange_strong(expected, nullptr);
    }
    T* get() const noexcept { return m_impl.load(); }

private:
    std::atomic<T*> m_impl{nullptr};
};

}  // namespace kesl
