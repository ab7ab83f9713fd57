#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace zyl {

// Thrown by Optional::value() when no value is present. Deliberately has no base class.
class BadOptionalAccess {};

template <typename T>
class Optional {
public:
    Optional() noexcept {}

    template <typename U = T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Optional> &&
                                                          std::is_constructible_v<T, U&&>>>
    Optional(U&& value) {
        construct(std::forward<U>(value));
    }

    Optional(const Optional& other) {
        if (other.m_present) construct(*other.ptr());
    }

    Optional(Optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (other.m_present) construct(std::move(*other.ptr()));
    }

    ~Optional() { reset(); }

    Optional& operator=(const Optional& other) {
        if (this == &other) return *this;
        if (m_present && other.m_present) {
            *ptr() = *other.ptr();
        } else if (other.m_present) {
            construct(*other.ptr());
        } else {
            reset();
        }
        return *this;
    }

    // The source keeps its presence flag; its value is left moved-from.
    Optional& operator=(Optional&& other) noexcept(
        std::is_nothrow_move_assignable_v<T>&& std::is_nothrow_move_constructible_v<T>) {
        if (this == &other) return *this;
        if (m_present && other.m_present) {
            *ptr() = std::move(*other.ptr());
        } else if (other.m_present) {
            construct(std::move(*other.ptr()));
        } else {
            reset();
        }
        return *this;
    }

    template <typename U = T,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Optional> &&
                                          std::is_constructible_v<T, U&&> && std::is_assignable_v<T&, U&&>>>
    Optional& operator=(U&& value) {
        if (m_present) {
            *ptr() = std::forward<U>(value);
        } else {
            construct(std::forward<U>(value));
        }
        return *this;
    }

    void reset() noexcept {
        if (m_present) {
            ptr()->~T();
            m_present = false;
        }
    }

    bool hasValue() const noexcept { return m_present; }
    explicit operator bool() const noexcept { return m_present; }

    T& value() & {
        if (!m_present) throw BadOptionalAccess();
        return *ptr();
    }
    const T& value() const& {
        if (!m_present) throw BadOptionalAccess();
        return *ptr();
    }
    T&& value() && {
        if (!m_present) throw BadOptionalAccess();
        return std::move(*ptr());
    }

    // Unchecked access; only valid while a value is present.
    T& operator*() & noexcept { return *ptr(); }
    const T& operator*() const& noexcept { return *ptr(); }
    T* operator->() noexcept { return ptr(); }
    const T* operator->() const noexcept { return ptr(); }

private:
    template <typename... Args>
    void construct(Args&&... args) {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
        m_present = true;
    }
    T* ptr() noexcept { return std::launder(reinterpret_cast<T*>(m_storage)); }
    const T* ptr() const noexcept { return std::launder(reinterpret_cast<const T*>(m_storage)); }

    alignas(T) unsigned char m_storage[sizeof(T)];
    bool m_present = false;
};

template <typename T>
bool operator==(const Optional<T>& lhs, const Optional<T>& rhs) {
    if (lhs.hasValue() != rhs.hasValue()) return false;
    if (!lhs.hasValue()) return true;
    return *lhs == *rhs;
}

template <typename T>
bool operator!=(const Optional<T>& lhs, const Optional<T>& rhs) {
    return !(lhs == rhs);
}

}  // namespace zyl
