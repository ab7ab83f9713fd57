#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "zyl/assert.h"

namespace zyl {

template <typename Signature>
class Function;

// Type-erased callable held in a 128-byte inline storage; never allocates.
template <typename R, typename... Args>
class Function<R(Args...)> {
public:
    static constexpr size_t StorageSize = 128;

    Function() noexcept = default;
    Function(std::nullptr_t) noexcept {}

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Function> &&
                                                      !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    Function(F&& callable) {
        assign(std::forward<F>(callable));
    }

    Function(const Function& other) { copyFrom(other); }

    Function(Function&& other) { takeFrom(other); }

    ~Function() { reset(); }

    Function& operator=(const Function& other) {
        if (this != &other) {
            reset();
            copyFrom(other);
        }
        return *this;
    }

    Function& operator=(Function&& other) {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }

    Function& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Function> &&
                                                      !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    Function& operator=(F&& callable) {
        reset();
        assign(std::forward<F>(callable));
        return *this;
    }

    R operator()(Args... args) const {
        ZYL_ASSERT_MSG(m_invoke != nullptr, "Function is not initialized");
        return m_invoke(m_storage, std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept { return m_invoke != nullptr; }

    void reset() noexcept {
        if (m_destroy != nullptr) m_destroy(m_storage);
        m_invoke = nullptr;
        m_destroy = nullptr;
        m_clone = nullptr;
    }

private:
    template <typename F>
    struct CallableHolder {
        static R invoke(void* storage, Args... args) {
            return (*static_cast<F*>(storage))(std::forward<Args>(args)...);
        }
        static void destroy(void* storage) { static_cast<F*>(storage)->~F(); }
        static void clone(const void* source, void* target) {
            ::new (target) F(*static_cast<const F*>(source));
        }
    };

    template <typename F>
    void assign(F&& callable) {
        using Stored = std::decay_t<F>;
        static_assert(sizeof(Stored) <= StorageSize, "callable too large for zyl::Function storage");
        static_assert(alignof(Stored) <= alignof(std::max_align_t),
                      "callable over-aligned for zyl::Function");
        static_assert(std::is_copy_constructible_v<Stored>, "zyl::Function needs a copyable callable");
        ::new (static_cast<void*>(m_storage)) Stored(std::forward<F>(callable));
        m_invoke = &CallableHolder<Stored>::invoke;
        m_destroy = &CallableHolder<Stored>::destroy;
        m_clone = &CallableHolder<Stored>::clone;
    }

    void copyFrom(const Function& other) {
        if (other.m_invoke == nullptr) return;
        other.m_clone(other.m_storage, m_storage);
        m_invoke = other.m_invoke;
        m_destroy = other.m_destroy;
        m_clone = other.m_clone;
    }

    // Clones the callable, then destroys the source's copy and empties the source.
    void takeFrom(Function& other) {
        if (other.m_invoke == nullptr) return;
        copyFrom(other);
        other.reset();
    }

    alignas(std::max_align_t) mutable unsigned char m_storage[StorageSize];
    R (*m_invoke)(void*, Args...) = nullptr;
    void (*m_destroy)(void*) = nullptr;
    void (*m_clone)(const void*, void*) = nullptr;
};

}  // namespace zyl
