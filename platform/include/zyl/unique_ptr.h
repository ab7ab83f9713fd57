#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zyl {

template <typename T>
struct DefaultDeleter {
    DefaultDeleter() noexcept = default;
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    DefaultDeleter(const DefaultDeleter<U>&) noexcept {}

    void operator()(T* p) const noexcept {
        static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
        delete p;
    }
};

template <typename T>
struct DefaultDeleter<T[]> {
    void operator()(T* p) const noexcept {
        static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
        delete[] p;
    }
};

// Single-owner pointer; move-only.
template <typename T, typename D = DefaultDeleter<T>>
class UniquePtr {
public:
    using element_type = std::remove_extent_t<T>;
    using pointer = element_type*;
    using deleter_type = D;

    UniquePtr() noexcept = default;
    UniquePtr(std::nullptr_t) noexcept {}
    explicit UniquePtr(pointer p) noexcept : m_ptr(p) {}
    UniquePtr(pointer p, const D& deleter) noexcept : m_ptr(p), m_deleter(deleter) {}

    UniquePtr(UniquePtr&& other) noexcept : m_ptr(other.release()), m_deleter(std::move(other.m_deleter)) {}

    template <
        typename U, typename E,
        typename = std::enable_if_t<!std::is_array_v<T> && !std::is_array_v<U> &&
                                    std::is_convertible_v<U*, pointer> && std::is_constructible_v<D, E&&>>>
    UniquePtr(UniquePtr<U, E>&& other) noexcept
        : m_ptr(other.release()), m_deleter(std::move(other.getDeleter())) {}

    UniquePtr(const UniquePtr&) = delete;
    UniquePtr& operator=(const UniquePtr&) = delete;

    ~UniquePtr() {
        if (m_ptr != nullptr) m_deleter(m_ptr);
    }

    UniquePtr& operator=(UniquePtr&& other) noexcept {
        if (this != &other) {
            reset(other.release());
            m_deleter = std::move(other.m_deleter);
        }
        return *this;
    }

    template <
        typename U, typename E,
        typename = std::enable_if_t<!std::is_array_v<T> && !std::is_array_v<U> &&
                                    std::is_convertible_v<U*, pointer> && std::is_assignable_v<D&, E&&>>>
    UniquePtr& operator=(UniquePtr<U, E>&& other) noexcept {
        reset(other.release());
        m_deleter = std::move(other.getDeleter());
        return *this;
    }

    UniquePtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // Deletes the owned object (unless it is p) and takes ownership of p.
    void reset(pointer p = nullptr) noexcept {
        if (p == m_ptr) return;
        pointer old = m_ptr;
        m_ptr = p;
        if (old != nullptr) m_deleter(old);
    }

    pointer release() noexcept {
        pointer p = m_ptr;
        m_ptr = nullptr;
        return p;
    }

    pointer get() const noexcept { return m_ptr; }
    D& getDeleter() noexcept { return m_deleter; }
    const D& getDeleter() const noexcept { return m_deleter; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    template <typename U = T, typename = std::enable_if_t<!std::is_array_v<U>>>
    U& operator*() const noexcept {
        return *m_ptr;
    }
    template <typename U = T, typename = std::enable_if_t<!std::is_array_v<U>>>
    pointer operator->() const noexcept {
        return m_ptr;
    }
    template <typename U = T, typename = std::enable_if_t<std::is_array_v<U>>>
    element_type& operator[](size_t index) const noexcept {
        return m_ptr[index];
    }

    void swap(UniquePtr& other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_deleter, other.m_deleter);
    }

private:
    pointer m_ptr = nullptr;
    D m_deleter{};
};

template <typename T, typename D>
bool operator==(const UniquePtr<T, D>& p, std::nullptr_t) noexcept {
    return !p;
}
template <typename T, typename D>
bool operator==(std::nullptr_t, const UniquePtr<T, D>& p) noexcept {
    return !p;
}
template <typename T, typename D>
bool operator!=(const UniquePtr<T, D>& p, std::nullptr_t) noexcept {
    return static_cast<bool>(p);
}
template <typename T, typename D>
bool operator!=(std::nullptr_t, const UniquePtr<T, D>& p) noexcept {
    return static_cast<bool>(p);
}

template <typename T, typename... Args>
std::enable_if_t<!std::is_array_v<T>, UniquePtr<T>> makeUnique(Args&&... args) {
    return UniquePtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace zyl
