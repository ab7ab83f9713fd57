#ifndef OCPP_TYPES_OPTIONAL_H
#define OCPP_TYPES_OPTIONAL_H

#include <utility>

namespace ocpp {
namespace types {

/** @brief Optional OCPP field: a value and a presence flag; users test the flag first */
template <typename T>
class Optional {
public:
    Optional() : m_value(), m_is_set(false) {}
    Optional(const T& value) : m_value(value), m_is_set(true) {}
    Optional(T&& value) : m_value(std::move(value)), m_is_set(true) {}
    Optional(const Optional&) = default;
    Optional(Optional&&) = default;
    Optional& operator=(const Optional&) = default;
    Optional& operator=(Optional&&) = default;

    /** @brief Stores the value and sets the flag */
    Optional& operator=(const T& value) {
        m_value = value;
        m_is_set = true;
        return *this;
    }
    Optional& operator=(T&& value) {
        m_value = std::move(value);
        m_is_set = true;
        return *this;
    }

    bool isSet() const { return m_is_set; }
    /** @brief Clears the flag; the value stays as it was */
    void clear() { m_is_set = false; }

    /** @brief Sets the flag and gives the value to fill in place */
    T& setValue() {
        m_is_set = true;
        return m_value;
    }

    /** @brief The value, set or not */
    const T& value() const { return m_value; }
    T& value() { return m_value; }

private:
    T m_value;
    bool m_is_set;
};

}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OPTIONAL_H
