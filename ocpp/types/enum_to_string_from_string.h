#ifndef OCPP_TYPES_ENUMTOSTRINGFROMSTRING_H
#define OCPP_TYPES_ENUMTOSTRINGFROMSTRING_H

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ocpp {
namespace types {

/**
 * @brief Constant table between the values of an enumeration and their exact texts
 *
 * Built once from (value, text) rows. A later row replaces the text of a repeated value and
 * the value of a repeated text. A text outside the table reads as the fallback value: the one
 * given, else the second row in list order (the first when there is only one).
 */
template <typename E>
class EnumToStringFromString {
public:
    using Row = std::pair<E, const char*>;

    EnumToStringFromString(std::initializer_list<Row> rows)
        : EnumToStringFromString(rows, defaultFallback(rows)) {}

    EnumToStringFromString(std::initializer_list<Row> rows, E fallback)
        : m_texts(), m_values(), m_fallback(fallback) {
        for (const Row& row : rows) {
            m_texts[row.first] = row.second;
            m_values[row.second] = row.first;
        }
        index();
    }

    EnumToStringFromString(const EnumToStringFromString& other)
        : m_texts(other.m_texts), m_values(other.m_values), m_fallback(other.m_fallback) {
        index();
    }
    EnumToStringFromString& operator=(const EnumToStringFromString& other) {
        if (this != &other) {
            m_texts = other.m_texts;
            m_values = other.m_values;
            m_fallback = other.m_fallback;
            index();
        }
        return *this;
    }

    /** @brief Text of the value; empty when the value is not in the table */
    std::string toString(E value) const {
        const auto it = m_texts.find(value);
        return (it != m_texts.end()) ? it->second : std::string();
    }

    /** @brief Value of the text (exact, case-sensitive); the fallback for an unknown text */
    E fromString(const std::string& text) const {
        const auto it = m_values.find(text);
        return (it != m_values.end()) ? it->second : m_fallback;
    }

    /** @brief True when the text is one of the table's texts */
    bool isValid(const std::string& text) const { return m_values.find(text) != m_values.end(); }

    /**
     * @brief Value of the text given by pointer and length (exact, case-sensitive), without
     *        building a string
     * @return false, with value untouched, when the text is not one of the table's texts
     */
    bool find(const char* text, std::size_t length, E& value) const {
        const auto it = m_views.find(std::string_view(text, length));
        if (it == m_views.end()) {
            return false;
        }
        value = it->second;
        return true;
    }

private:
    void index() {
        m_views.clear();
        for (const auto& entry : m_values) {
            m_views.emplace(std::string_view(entry.first), entry.second);
        }
    }

    static E defaultFallback(std::initializer_list<Row> rows) {
        return (rows.size() > 1u) ? (rows.begin() + 1)->first : rows.begin()->first;
    }

    std::unordered_map<E, std::string> m_texts;
    std::unordered_map<std::string, E> m_values;
    /** The texts of m_values (whose nodes never move), for lookups without a string */
    std::unordered_map<std::string_view, E> m_views;
    E m_fallback;
};

}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_ENUMTOSTRINGFROMSTRING_H
