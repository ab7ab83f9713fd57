#pragma once

#include <type_traits>
#include <utility>

namespace zyl {

// A value with a changed flag: set() with a different value sets the flag; only the
// owner clears it (or an assignment from a parameter whose flag is clear).
template <typename T>
class Parameter {
public:
    Parameter() = default;

    Parameter(T&& value) { set(std::move(value)); }
    Parameter(const T& value) { set(value); }

    // Converting forms: another arithmetic type, a character array, anything T is built from.
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Parameter> &&
                                                      !std::is_same_v<std::decay_t<U>, T> &&
                                                      std::is_constructible_v<T, U&&>>>
    Parameter(U&& value) {
        set(std::forward<U>(value));
    }

    Parameter(const Parameter&) = default;
    Parameter(Parameter&&) = default;
    Parameter& operator=(const Parameter&) = default;
    Parameter& operator=(Parameter&&) = default;

    // Plain value assignment would silently replace the flag; use set().
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Parameter>>>
    Parameter& operator=(U&&) = delete;

    void set(const T& value) {
        if (m_value != value) {
            m_value = value;
            m_changed = true;
        }
    }

    void set(T&& value) {
        if (m_value != value) {
            m_value = std::move(value);
            m_changed = true;
        }
    }

    // Takes the other parameter's value, not its flag.
    void set(const Parameter& other) { set(other.m_value); }

    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Parameter> &&
                                                      !std::is_same_v<std::decay_t<U>, T>>>
    void set(U&& value) {
        if constexpr (std::is_arithmetic_v<T> && std::is_arithmetic_v<std::decay_t<U>>) {
            set(static_cast<T>(value));
        } else if constexpr (std::is_array_v<std::remove_reference_t<U>>) {
            set(T(value));
        } else {
            if (m_value != value) {
                m_value = std::forward<U>(value);
                m_changed = true;
            }
        }
    }

    const T& value() const { return m_value; }
    operator const T&() const { return m_value; }

    bool isChanged() const { return m_changed; }
    void clearChanged() { m_changed = false; }

private:
    T m_value{};
    bool m_changed = false;
};

}  // namespace zyl
