#ifndef OCPP_MESSAGES_RECORDCONVERTER_H
#define OCPP_MESSAGES_RECORDCONVERTER_H

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "enum_to_string_from_string.h"
#include "messages/imessage_converter.h"

namespace ocpp {
namespace messages {

/**
 * @brief Rows describing a record: one row per JSON member, in member order, giving the member
 *        key, the record field, its kind and its check. Required or optional follows from the
 *        field's type (ocpp::types::Optional or not).
 */
namespace rows {

template <typename M>
struct OptionalOf {
    using type = M;
    static constexpr bool value = false;
};
template <typename U>
struct OptionalOf<ocpp::types::Optional<U>> {
    using type = U;
    static constexpr bool value = true;
};

/** @brief Text, bounded string, date-time, integer, boolean or decimal member */
template <typename R, typename M>
struct Plain {
    const char* key;
    M R::*member;
};

/** @brief Enumeration member, written and read as its table text */
template <typename R, typename M, typename E>
struct Enum {
    const char* key;
    M R::*member;
    const ocpp::types::EnumToStringFromString<E>* table;
};

/** @brief Unsigned member that must lie within [min; max] when read */
template <typename R, typename M>
struct Bounded {
    const char* key;
    M R::*member;
    std::uint32_t min;
    std::uint32_t max;
    const char* message;
};

/** @brief Nested record member */
template <typename R, typename M, typename Rows>
struct Object {
    const char* key;
    M R::*member;
    Rows rows;
};

/** @brief Array of nested records */
template <typename R, typename E, typename Rows>
struct List {
    const char* key;
    std::vector<E> R::*member;
    Rows rows;
};

template <typename R, typename M>
Plain<R, M> field(const char* key, M R::*member) {
    return {key, member};
}
template <typename R, typename M, typename E>
Enum<R, M, E> enumeration(const char* key, M R::*member, const ocpp::types::EnumToStringFromString<E>& table) {
    return {key, member, &table};
}
template <typename R, typename M>
Bounded<R, M> bounded(const char* key, M R::*member, std::uint32_t min, std::uint32_t max, const char* message) {
    return {key, member, min, max, message};
}
template <typename R, typename M, typename Rows>
Object<R, M, Rows> object(const char* key, M R::*member, Rows nested) {
    return {key, member, nested};
}
template <typename R, typename E, typename Rows>
List<R, E, Rows> list(const char* key, std::vector<E> R::*member, Rows nested) {
    return {key, member, nested};
}
template <typename... Rows>
std::tuple<Rows...> record(Rows... rows) {
    return std::tuple<Rows...>(rows...);
}

}  // namespace rows

/**
 * @brief Converter of a record described by rows; Derived provides `static auto rows()`
 *
 * Writing: every required member and every set optional member, in row order.
 * Reading: the members in row order. A refused member (date-time, unsigned, nested record or
 * bound check) makes the result false; the rows that cannot be refused are still read, and
 * reading stops before the next row that can (an array is still checked to be an array).
 * A false result carries "TypeConstraintViolation" and the message of the last refusal.
 */
template <typename T, typename Derived>
class RecordConverter : public IMessageConverter<T> {
public:
    IMessageConverter<T>* clone() const override { return new Derived(); }

    bool fromJson(const rapidjson::Value& json, T& data, std::string& error_code,
                  std::string& error_message) override {
        const bool ok = readRecord(json, data, Derived::rows(), error_message);
        if (!ok) {
            error_code = "TypeConstraintViolation";
        }
        return ok;
    }

    bool toJson(const T& data, rapidjson::Document& json) override {
        writeRecord(json, data, Derived::rows());
        return true;
    }

private:
    template <typename R, typename Rows>
    void writeRecord(rapidjson::Value& json, const R& record, const Rows& rows) const {
        std::apply([&](const auto&... row) { (write(json, record, row), ...); }, rows);
    }

    /** @return false when the record was refused */
    template <typename R, typename Rows>
    bool readRecord(const rapidjson::Value& json, R& record, const Rows& rows, std::string& message) const {
        bool ok = true;
        std::apply([&](const auto&... row) { static_cast<void>((read(json, record, row, ok, message) && ...)); },
                   rows);
        return ok;
    }

    template <typename V>
    void writeValue(rapidjson::Value& json, const char* key, const V& value) const {
        if constexpr (std::is_base_of<ocpp::types::ICiStringType, V>::value ||
                      std::is_same<V, ocpp::types::DateTime>::value) {
            this->fill(json, key, value.str());
        } else {
            this->fill(json, key, value);
        }
    }

    /** @brief The field's value to write, or null for an unset optional */
    template <typename M>
    static const typename rows::OptionalOf<M>::type* present(const M& field) {
        if constexpr (rows::OptionalOf<M>::value) {
            return field.isSet() ? &field.value() : nullptr;
        } else {
            return &field;
        }
    }

    template <typename R, typename M>
    void write(rapidjson::Value& json, const R& record, const rows::Plain<R, M>& row) const {
        if (const auto* value = present(record.*row.member)) {
            writeValue(json, row.key, *value);
        }
    }
    template <typename R, typename M>
    void write(rapidjson::Value& json, const R& record, const rows::Bounded<R, M>& row) const {
        if (const auto* value = present(record.*row.member)) {
            writeValue(json, row.key, *value);
        }
    }
    template <typename R, typename M, typename E>
    void write(rapidjson::Value& json, const R& record, const rows::Enum<R, M, E>& row) const {
        if (const auto* value = present(record.*row.member)) {
            this->fill(json, row.key, row.table->toString(*value));
        }
    }
    template <typename R, typename M, typename Rows>
    void write(rapidjson::Value& json, const R& record, const rows::Object<R, M, Rows>& row) const {
        if (const auto* value = present(record.*row.member)) {
            rapidjson::Value nested(rapidjson::kObjectType);
            writeRecord(nested, *value, row.rows);
            this->addMember(json, row.key, std::move(nested));
        }
    }
    template <typename R, typename E, typename Rows>
    void write(rapidjson::Value& json, const R& record, const rows::List<R, E, Rows>& row) const {
        rapidjson::Value array(rapidjson::kArrayType);
        for (const E& element : record.*row.member) {
            rapidjson::Value nested(rapidjson::kObjectType);
            writeRecord(nested, element, row.rows);
            array.PushBack(nested, this->writeAllocator());
        }
        this->addMember(json, row.key, std::move(array));
    }

    // Readers: return false when reading stops

    template <typename R, typename M>
    bool read(const rapidjson::Value& json, R& record, const rows::Plain<R, M>& row, bool& ok,
              std::string& message) const {
        using V = typename rows::OptionalOf<M>::type;
        if constexpr (std::is_same<V, ocpp::types::DateTime>::value || std::is_same<V, std::uint32_t>::value) {
            if (!ok) {
                return false;
            }
            ok = this->extract(json, row.key, record.*row.member, message);
        } else {
            this->extract(json, row.key, record.*row.member);
        }
        return true;
    }
    template <typename R, typename M>
    bool read(const rapidjson::Value& json, R& record, const rows::Bounded<R, M>& row, bool& ok,
              std::string& message) const {
        if (!ok) {
            return false;
        }
        M& field = record.*row.member;
        ok = this->extract(json, row.key, field, message);
        const std::uint32_t* value = present(field);
        if (ok && (value != nullptr) && ((*value < row.min) || (*value > row.max))) {
            message = row.message;
            ok = false;
        }
        return true;
    }
    template <typename R, typename M, typename E>
    bool read(const rapidjson::Value& json, R& record, const rows::Enum<R, M, E>& row, bool&, std::string&) const {
        M& field = record.*row.member;
        if constexpr (rows::OptionalOf<M>::value) {
            if (this->hasMember(json, row.key)) {
                E& value = field.setValue();
                std::string text;
                this->extract(json, row.key, text);
                value = row.table->fromString(text);
            }
        } else {
            std::string text;
            this->extract(json, row.key, text);
            field = row.table->fromString(text);
        }
        return true;
    }
    template <typename R, typename M, typename Rows>
    bool read(const rapidjson::Value& json, R& record, const rows::Object<R, M, Rows>& row, bool& ok,
              std::string& message) const {
        if (!ok) {
            return false;
        }
        M& field = record.*row.member;
        if constexpr (rows::OptionalOf<M>::value) {
            if (this->hasMember(json, row.key)) {
                auto& value = field.setValue();
                ok = readRecord(this->member(json, row.key), value, row.rows, message);
            }
        } else {
            ok = readRecord(this->member(json, row.key), field, row.rows, message);
        }
        return true;
    }
    template <typename R, typename E, typename Rows>
    bool read(const rapidjson::Value& json, R& record, const rows::List<R, E, Rows>& row, bool& ok,
              std::string& message) const {
        const auto array = this->member(json, row.key).GetArray();
        if (!ok) {
            return false;
        }
        std::vector<E>& list = record.*row.member;
        for (const rapidjson::Value& element : array) {
            list.emplace_back();
            if (!readRecord(element, list.back(), row.rows, message)) {
                ok = false;
                return false;
            }
        }
        return true;
    }
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_RECORDCONVERTER_H
