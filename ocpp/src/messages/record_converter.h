#ifndef OCPP_MESSAGES_RECORDCONVERTER_H
#define OCPP_MESSAGES_RECORDCONVERTER_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "enum_to_string_from_string.h"
#include "messages/imessage_converter.h"
#include "websockets/url.h"

/*
 * Converter kit: a record converter is a list of rows, one per JSON member, in reading order.
 * Required or optional follows from the field's type (ocpp::types::Optional or not).
 *
 *   class FooReqConverter : public RecordConverter<FooReq, FooReqConverter> {
 *   public:
 *       static auto rows() {
 *           return rows::record(
 *               rows::field("connectorId", &FooReq::connectorId),   // text, int, unsigned (checked),
 *                                                                   // bool, decimal, date-time (checked)
 *               rows::enumeration("status", &FooReq::status, StatusHelper),
 *               rows::bounded("id", &FooReq::id, 1u, 3u, "id parameter must be in interval [1;3]"),
 *               rows::bounded("connector", &FooReq::connector, 1u, UINT32_MAX, rows::kCodeOnly),
 *               rows::bounded("phases", &FooReq::phases, 1, 3, rows::kOutOfRange),  // also 32-bit signed
 *                                                                   // members; "phases parameter is out of range"
 *               rows::location("location", &FooReq::location),  // text always stored; URL check
 *                                                                   // while no refusal, code only
 *               rows::object("profile", &FooReq::profile, ProfileConverter::rows()),
 *               rows::object("schedule", &FooReq::schedule, ScheduleConverter::rows(),
 *                            rows::AfterRefusal::Read),  // read after a refusal too; ::LookUp: then
 *                                                        // only required to be present
 *               rows::inplace("log", &FooReq::log, rows::record(...)), // members join this record's checks
 *               rows::list("values", &FooReq::values, MeterValueConverter::rows()),  // required, always written;
 *                                                              // Optional<std::vector>: written when set
 *               rows::optionalList("data", &FooReq::data, DataConverter::rows()),    // absent = empty,
 *                                                                                      // written when not empty
 *               rows::texts("key", &FooReq::key), rows::optionalTexts("names", &FooReq::names),
 *               rows::enumerations("types", &FooReq::types, TypeHelper),   // also optionalEnumerations
 *               rows::values("ids", &FooReq::ids), rows::optionalValues("limits", &FooReq::limits), // int,
 *                                                                       // float or double elements
 *               rows::step(&FooReqConverter::readExtra, &FooReqConverter::writeExtra));
 *       }
 *       // Optional: another order for writing, the same rows rearranged
 *       static auto writeRows() { return rows::record(...); }
 *   private:
 *       // ok false on entry: an earlier check failed; set it false (and the message) to refuse.
 *       // The field helpers (extract, fill, hasMember, member, addMember) and readRows/writeRecord
 *       // are at hand; either step may do nothing.
 *       void readExtra(const rapidjson::Value& json, FooReq& r, bool& ok, std::string& message) const;
 *       void writeExtra(rapidjson::Value& json, const FooReq& r) const;
 *   };
 *
 * Reading: every row is read in order. A row that can refuse its value (unsigned, date-time, bound,
 * nested record, list of records) is a checked row: once a check failed, the checked rows after it
 * are skipped (not looked up, flag not raised) and the other rows are still read, so the message
 * names the first refusal. A location is always read and stored (bounded ones cut like any bounded
 * text; the schemas refuse longer ones first); only its check is skipped after an earlier refusal. A list of records is still required to be an array when
 * skipped (when present, for optional ones). A decimal beyond the single-precision range is refused
 * with "<key> parameter is out of range" (when it is the first refusal). A missing required member
 * or a wrong JSON type raises rapidjson::parse_exception. A false result carries
 * "TypeConstraintViolation".
 * Writing: every required member and every set optional member, in writeRows() order.
 *
 * The third parameter is the stack's policy (rows::Stack16 by default, rows::Stack20); a fourth
 * names the type whose static rows() describe the record when it is not Derived itself. Under
 * rows::Stack20:
 *   - every array is a checked row for its elements (still required to be an array when present);
 *     an absent required array is no error and leaves the vector as it is;
 *   - an enumeration text outside its table is refused with "<key> parameter is not a valid
 *     enumeration value", the field (or element) keeping its old value; an optional
 *     enumeration is marked set only once its text is found;
 *   - decimals are written widened to double; a non-finite one makes toJson return false, and
 *     the nested records after it are written as empty objects (only the 2.0.1 writers fail).
 * rows::describe(rows) lists each row's key, JSON kind, presence and text bound.
 */

namespace ocpp {
namespace messages {

/** @brief Location rule: the URL rule, without control characters, white space or "<>\^`{|} */
inline bool isValidLocation(const std::string& text) {
    for (const char c : text) {
        switch (c) {
            case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': case 0x7F:
                return false;
            default:
                if (static_cast<unsigned char>(c) <= 0x20u) {
                    return false;
                }
        }
    }
    return ocpp::websockets::Url(text).isValid();
}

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

/** @brief Policy of the OCPP 1.6 converters */
struct Stack16 {
    /** Arrays of texts and enumerations are still read after a refusal */
    static constexpr bool kEveryArrayChecked = false;
    /** A required array must be present */
    static constexpr bool kRequiredArrayMayBeAbsent = false;
    /** An unknown enumeration text reads as the table's fallback */
    static constexpr bool kUnknownTextRefused = false;
    /** Decimals are written rounded to the nearest tenth */
    static constexpr bool kDecimalWidened = false;
};

/** @brief Policy of the OCPP 2.0.1 converters (see the top of this file) */
struct Stack20 {
    static constexpr bool kEveryArrayChecked = true;
    static constexpr bool kRequiredArrayMayBeAbsent = true;
    static constexpr bool kUnknownTextRefused = true;
    static constexpr bool kDecimalWidened = true;
};

/** @brief Message of a bound refusal that sets the error code only */
constexpr const char* kCodeOnly = nullptr;
/** @brief Message of a bound refusal: "<key> parameter is out of range" */
inline constexpr char kOutOfRange[] = " parameter is out of range";

/** @brief What a nested record row does once an earlier check failed */
enum class AfterRefusal {
    Skip,    ///< not looked up, not read
    Read,    ///< read all the same; its own refusal counts too and its message stands
    LookUp,  ///< required to be present (else the parse exception), not read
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

/** @brief Unsigned or 32-bit signed member that must lie within [min; max] when read; kCodeOnly
 *         keeps the message */
template <typename R, typename M>
struct Bounded {
    const char* key;
    M R::*member;
    std::int64_t min;
    std::int64_t max;
    const char* message;
};

/** @brief Required text stored as it is, then checked by isValidLocation: code only */
template <typename R, typename M>
struct Location {
    const char* key;
    M R::*member;
};

/** @brief Nested record member; its result counts as a check */
template <typename R, typename M, typename Rows>
struct Object {
    const char* key;
    M R::*member;
    Rows rows;
    AfterRefusal after_refusal;
};

/** @brief Nested object whose members are rows of the enclosing record, sharing its checks */
template <typename R, typename M, typename Rows>
struct Inplace {
    const char* key;
    M R::*member;
    Rows rows;
};

/** @brief Elements of a list: nested records */
template <typename Rows>
struct Records {
    Rows rows;
};
template <typename Elements>
struct IsRecords : std::false_type {};
template <typename Rows>
struct IsRecords<Records<Rows>> : std::true_type {};

/** @brief Elements of a list: texts, bounded or not */
struct Texts {};
/** @brief Elements of a list: enumeration texts */
template <typename E>
struct Enums {
    const ocpp::types::EnumToStringFromString<E>* table;
};

/** @brief Elements of a list: integers, single- or double-precision numbers */
struct Values {};

/**
 * @brief Array member. A std::vector is required and always written unless sparse (absent reads
 *        as empty, written only when not empty); an Optional vector is set when present and
 *        written when set, also empty.
 */
template <typename R, typename M, typename Elements>
struct List {
    const char* key;
    M R::*member;
    Elements elements;
    bool sparse;
};

/** @brief Hand-written step: D's member functions read and write a part of the record */
template <typename R, typename D>
struct Step {
    void (D::*read)(const rapidjson::Value& json, R& record, bool& ok, std::string& message) const;
    void (D::*write)(rapidjson::Value& json, const R& record) const;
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
Bounded<R, M> bounded(const char* key, M R::*member, std::int64_t min, std::int64_t max, const char* message) {
    return {key, member, min, max, message};
}
template <typename R, typename M>
Location<R, M> location(const char* key, M R::*member) {
    return {key, member};
}
template <typename R, typename M, typename Rows>
Object<R, M, Rows> object(const char* key, M R::*member, Rows nested,
                          AfterRefusal after_refusal = AfterRefusal::Skip) {
    return {key, member, nested, after_refusal};
}
template <typename R, typename M, typename Rows>
Inplace<R, M, Rows> inplace(const char* key, M R::*member, Rows nested) {
    return {key, member, nested};
}
template <typename R, typename M, typename Rows>
List<R, M, Records<Rows>> list(const char* key, M R::*member, Rows nested) {
    return {key, member, Records<Rows>{nested}, false};
}
template <typename R, typename E, typename Rows>
List<R, std::vector<E>, Records<Rows>> optionalList(const char* key, std::vector<E> R::*member, Rows nested) {
    return {key, member, Records<Rows>{nested}, true};
}
template <typename R, typename M>
List<R, M, Texts> texts(const char* key, M R::*member) {
    return {key, member, Texts{}, false};
}
template <typename R, typename E>
List<R, std::vector<E>, Texts> optionalTexts(const char* key, std::vector<E> R::*member) {
    return {key, member, Texts{}, true};
}
template <typename R, typename M, typename E>
List<R, M, Enums<E>> enumerations(const char* key, M R::*member, const ocpp::types::EnumToStringFromString<E>& table) {
    return {key, member, Enums<E>{&table}, false};
}
template <typename R, typename V, typename E>
List<R, std::vector<V>, Enums<E>> optionalEnumerations(const char* key, std::vector<V> R::*member,
                                                       const ocpp::types::EnumToStringFromString<E>& table) {
    return {key, member, Enums<E>{&table}, true};
}
template <typename R, typename M>
List<R, M, Values> values(const char* key, M R::*member) {
    return {key, member, Values{}, false};
}
template <typename R, typename E>
List<R, std::vector<E>, Values> optionalValues(const char* key, std::vector<E> R::*member) {
    return {key, member, Values{}, true};
}
template <typename R, typename D>
Step<R, D> step(void (D::*read)(const rapidjson::Value&, R&, bool&, std::string&) const,
                void (D::*write)(rapidjson::Value&, const R&) const) {
    return {read, write};
}
template <typename... Rows>
std::tuple<Rows...> record(Rows... rows) {
    return std::tuple<Rows...>(rows...);
}

/** @brief What a row reads, for tests that hold the rows against a schema */
struct RowInfo {
    std::string key;
    /** "string", "integer", "number", "boolean", "date-time", "enum", "object", "step", or
        "array:" followed by the element's kind */
    std::string kind;
    bool required;
    /** Bound in bytes of a text (of an array's texts), 0 for any other kind */
    std::size_t bound;
};

template <typename V>
RowInfo valueInfo() {
    if constexpr (std::is_base_of<ocpp::types::ICiStringType, V>::value) {
        return {"", "string", true, V().max()};
    } else if constexpr (std::is_same<V, std::string>::value) {
        return {"", "string", true, 0u};
    } else if constexpr (std::is_same<V, ocpp::types::DateTime>::value) {
        return {"", "date-time", true, 0u};
    } else if constexpr (std::is_same<V, bool>::value) {
        return {"", "boolean", true, 0u};
    } else if constexpr (std::is_floating_point<V>::value) {
        return {"", "number", true, 0u};
    } else {
        static_assert(std::is_integral<V>::value, "no JSON kind for this member type");
        return {"", "integer", true, 0u};
    }
}
template <typename M>
RowInfo memberInfo(const char* key, const char* kind, std::size_t bound = 0u) {
    return {key, kind, !OptionalOf<M>::value, bound};
}
template <typename R, typename M>
RowInfo info(const Plain<R, M>& row) {
    RowInfo result = valueInfo<typename OptionalOf<M>::type>();
    result.key = row.key;
    result.required = !OptionalOf<M>::value;
    return result;
}
template <typename R, typename M, typename E>
RowInfo info(const Enum<R, M, E>& row) {
    return memberInfo<M>(row.key, "enum");
}
template <typename R, typename M>
RowInfo info(const Bounded<R, M>& row) {
    return memberInfo<M>(row.key, "integer");
}
template <typename R, typename M>
RowInfo info(const Location<R, M>& row) {
    return info(Plain<R, M>{row.key, row.member});
}
template <typename R, typename M, typename Rows>
RowInfo info(const Object<R, M, Rows>& row) {
    return memberInfo<M>(row.key, "object");
}
template <typename R, typename M, typename Rows>
RowInfo info(const Inplace<R, M, Rows>& row) {
    return memberInfo<M>(row.key, "object");
}
template <typename R, typename M, typename Elements>
RowInfo info(const List<R, M, Elements>& row) {
    using E = typename OptionalOf<M>::type::value_type;
    RowInfo element;
    if constexpr (IsRecords<Elements>::value) {
        element = {"", "object", true, 0u};
    } else if constexpr (std::is_same<Elements, Texts>::value || std::is_same<Elements, Values>::value) {
        element = valueInfo<E>();
    } else {
        element = {"", "enum", true, 0u};
    }
    return {row.key, "array:" + element.kind, !OptionalOf<M>::value && !row.sparse, element.bound};
}
template <typename R, typename D>
RowInfo info(const Step<R, D>&) {
    return {"", "step", false, 0u};
}
/** @brief The rows' descriptions in reading order */
template <typename Rows>
std::vector<RowInfo> describe(const Rows& rows) {
    return std::apply([](const auto&... row) { return std::vector<RowInfo>{info(row)...}; }, rows);
}

}  // namespace rows

/**
 * @brief Converter of a record described by rows (see the top of this file); Layout (by default
 *        Derived) provides `static auto rows()`, Derived may provide `static auto writeRows()`
 */
template <typename T, typename Derived, typename Stack = rows::Stack16, typename Layout = Derived>
class RecordConverter : public IMessageConverter<T> {
public:
    IMessageConverter<T>* clone() const override { return new Derived(); }

    bool fromJson(const rapidjson::Value& json, T& data, std::string& error_code,
                  std::string& error_message) override {
        const bool ok = readRecord(json, data, Layout::rows(), error_message);
        if (!ok) {
            error_code = "TypeConstraintViolation";
        }
        return ok;
    }

    bool toJson(const T& data, rapidjson::Document& json) override {
        bool ok = true;
        writeRecord(json, data, Derived::writeRows(), ok);
        return ok;
    }

    /** @brief Rows in reading order; a Derived that is its own Layout defines them itself */
    static auto rows() { return Layout::rows(); }
    /** @brief Rows in writing order: by default the reading order */
    static auto writeRows() { return Layout::rows(); }

protected:
    /** @brief Writes the rows; ok turns false on a value that has no JSON text */
    template <typename R, typename Rows>
    void writeRecord(rapidjson::Value& json, const R& record, const Rows& rows, bool& ok) const {
        std::apply([&](const auto&... row) { (write(json, record, row, ok), ...); }, rows);
    }
    template <typename R, typename Rows>
    void writeRecord(rapidjson::Value& json, const R& record, const Rows& rows) const {
        bool ok = true;
        writeRecord(json, record, rows, ok);
    }

    /** @return false when the record was refused */
    template <typename R, typename Rows>
    bool readRecord(const rapidjson::Value& json, R& record, const Rows& rows, std::string& message) const {
        bool ok = true;
        readRows(json, record, rows, ok, message);
        return ok;
    }

    /** @brief Reads the rows into the record, continuing the checks that ok stands for */
    template <typename R, typename Rows>
    void readRows(const rapidjson::Value& json, R& record, const Rows& rows, bool& ok, std::string& message) const {
        std::apply([&](const auto&... row) { (read(json, record, row, ok, message), ...); }, rows);
    }

private:
    template <typename V>
    static std::string text(const V& value) {
        if constexpr (std::is_base_of<ocpp::types::ICiStringType, V>::value ||
                      std::is_same<V, ocpp::types::DateTime>::value) {
            return value.str();
        } else {
            return value;
        }
    }

    /** @brief JSON number of a decimal; ok turns false when it has no JSON text */
    template <typename V>
    static rapidjson::Value decimal(V value, bool& ok) {
        if (Stack::kDecimalWidened && !std::isfinite(value)) {
            ok = false;
        }
        if (Stack::kDecimalWidened || std::is_same<V, double>::value) {
            return rapidjson::Value(static_cast<double>(value));
        }
        // The precision of the decimal members of the 1.6 schemas, so that 6.1 is sent as 6.1
        return rapidjson::Value(std::round(static_cast<double>(value) * 10.0) / 10.0);
    }

    template <typename V>
    void writeValue(rapidjson::Value& json, const char* key, const V& value, bool& ok) const {
        if constexpr (std::is_base_of<ocpp::types::ICiStringType, V>::value ||
                      std::is_same<V, ocpp::types::DateTime>::value) {
            this->fill(json, key, value.str());
        } else if constexpr (std::is_floating_point<V>::value) {
            this->addMember(json, key, decimal(value, ok));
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

    /** @brief Converter whose hand-written steps run: this one, or a helper sharing its allocator */
    template <typename D, typename F>
    void withStepOwner(F&& f) const {
        if constexpr (std::is_base_of<D, Derived>::value) {
            f(static_cast<const D&>(static_cast<const Derived&>(*this)));
        } else {
            D owner;
            owner.setAllocator(this->allocator());
            f(static_cast<const D&>(owner));
        }
    }

    /** @brief First refusal of the record: the later ones keep its message */
    static void refuse(bool& ok, std::string& message, const char* key, const char* reason) {
        if (ok) {
            ok = false;
            message = std::string(key) + reason;
        }
    }
    static constexpr const char* kNotAnEnumeration = " parameter is not a valid enumeration value";

    // Writers

    template <typename R, typename M>
    void write(rapidjson::Value& json, const R& record, const rows::Plain<R, M>& row, bool& ok) const {
        if (const auto* value = present(record.*row.member)) {
            writeValue(json, row.key, *value, ok);
        }
    }
    template <typename R, typename M>
    void write(rapidjson::Value& json, const R& record, const rows::Bounded<R, M>& row, bool& ok) const {
        write(json, record, rows::Plain<R, M>{row.key, row.member}, ok);
    }
    template <typename R, typename M>
    void write(rapidjson::Value& json, const R& record, const rows::Location<R, M>& row, bool& ok) const {
        write(json, record, rows::Plain<R, M>{row.key, row.member}, ok);
    }
    template <typename R, typename M, typename E>
    void write(rapidjson::Value& json, const R& record, const rows::Enum<R, M, E>& row, bool&) const {
        if (const auto* value = present(record.*row.member)) {
            this->fill(json, row.key, row.table->toString(*value));
        }
    }
    template <typename R, typename M, typename Rows>
    void write(rapidjson::Value& json, const R& record, const rows::Object<R, M, Rows>& row, bool& ok) const {
        write(json, record, rows::Inplace<R, M, Rows>{row.key, row.member, row.rows}, ok);
    }
    template <typename R, typename M, typename Rows>
    void write(rapidjson::Value& json, const R& record, const rows::Inplace<R, M, Rows>& row, bool& ok) const {
        if (const auto* value = present(record.*row.member)) {
            rapidjson::Value nested(rapidjson::kObjectType);
            if (ok) {
                writeRecord(nested, *value, row.rows, ok);
            }
            this->addMember(json, row.key, std::move(nested));
        }
    }
    template <typename R, typename M, typename Elements>
    void write(rapidjson::Value& json, const R& record, const rows::List<R, M, Elements>& row, bool& ok) const {
        const auto* list = present(record.*row.member);
        if ((list == nullptr) || (row.sparse && list->empty())) {
            return;
        }
        rapidjson::Value array(rapidjson::kArrayType);
        array.Reserve(static_cast<rapidjson::SizeType>(list->size()), this->writeAllocator());
        for (const auto& element : *list) {
            rapidjson::Value value;
            writeElement(value, element, row.elements, ok);
            array.PushBack(value, this->writeAllocator());
        }
        this->addMember(json, row.key, std::move(array));
    }
    template <typename R, typename D>
    void write(rapidjson::Value& json, const R& record, const rows::Step<R, D>& row, bool&) const {
        withStepOwner<D>([&](const D& owner) { (owner.*row.write)(json, record); });
    }

    template <typename E, typename Rows>
    void writeElement(rapidjson::Value& value, const E& element, const rows::Records<Rows>& elements,
                      bool& ok) const {
        value.SetObject();
        if (ok) {
            writeRecord(value, element, elements.rows, ok);
        }
    }
    template <typename E>
    void writeElement(rapidjson::Value& value, const E& element, const rows::Texts&, bool&) const {
        value.SetString(text(element).c_str(), this->writeAllocator());
    }
    template <typename V, typename E>
    void writeElement(rapidjson::Value& value, const V& element, const rows::Enums<E>& elements, bool&) const {
        value.SetString(elements.table->toString(element).c_str(), this->writeAllocator());
    }
    template <typename V>
    void writeElement(rapidjson::Value& value, const V& element, const rows::Values&, bool& ok) const {
        if constexpr (std::is_floating_point<V>::value) {
            value = decimal(element, ok);
        } else {
            value = rapidjson::Value(element);
        }
    }

    // Readers

    /** @brief Any JSON number as a float; false beyond its range */
    static bool readDecimal(const rapidjson::Value& field, float& value) {
        const double number = field.GetDouble();
        const double max = static_cast<double>(std::numeric_limits<float>::max());
        // Halfway between the largest float and the next power of two: beyond it, infinity
        const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        if (!(std::fabs(number) < limit)) {
            return false;
        }
        value = (std::fabs(number) > max) ? static_cast<float>(std::copysign(max, number)) : static_cast<float>(number);
        return true;
    }
    static bool readDecimal(const rapidjson::Value& field, double& value) {
        value = field.GetDouble();
        return true;
    }

    template <typename R, typename M>
    void read(const rapidjson::Value& json, R& record, const rows::Plain<R, M>& row, bool& ok,
              std::string& message) const {
        using V = typename rows::OptionalOf<M>::type;
        if constexpr (std::is_same<V, ocpp::types::DateTime>::value || std::is_same<V, std::uint32_t>::value) {
            if (ok) {
                ok = this->extract(json, row.key, record.*row.member, message);
            }
        } else if constexpr (std::is_floating_point<V>::value) {
            M& field = record.*row.member;
            if constexpr (rows::OptionalOf<M>::value) {
                if (!this->hasMember(json, row.key)) {
                    return;
                }
            }
            V& value = listValue(field);
            if (!readDecimal(this->member(json, row.key), value)) {
                refuse(ok, message, row.key, " parameter is out of range");
            }
        } else {
            this->extract(json, row.key, record.*row.member);
        }
    }
    template <typename R, typename M>
    void read(const rapidjson::Value& json, R& record, const rows::Bounded<R, M>& row, bool& ok,
              std::string& message) const {
        if (!ok) {
            return;
        }
        using V = typename rows::OptionalOf<M>::type;
        static_assert(std::is_same<V, std::uint32_t>::value || std::is_same<V, std::int32_t>::value,
                      "bounded members are 32-bit integers");
        M& field = record.*row.member;
        if constexpr (std::is_same<V, std::uint32_t>::value) {
            ok = this->extract(json, row.key, field, message);
        } else {
            this->extract(json, row.key, field);  // beyond 32 bits: raises
        }
        const V* value = present(field);
        if (ok && (value != nullptr) && ((*value < row.min) || (*value > row.max))) {
            if (row.message == rows::kOutOfRange) {
                message = std::string(row.key) + rows::kOutOfRange;
            } else if (row.message != nullptr) {
                message = row.message;
            }
            ok = false;
        }
    }
    template <typename R, typename M>
    void read(const rapidjson::Value& json, R& record, const rows::Location<R, M>& row, bool& ok,
              std::string&) const {
        M& field = record.*row.member;
        this->extract(json, row.key, field);
        if (ok) {
            ok = isValidLocation(text(field));
        }
    }
    template <typename R, typename M, typename E>
    void read(const rapidjson::Value& json, R& record, const rows::Enum<R, M, E>& row, bool& ok,
              std::string& message) const {
        M& field = record.*row.member;
        if constexpr (Stack::kUnknownTextRefused) {
            if (rows::OptionalOf<M>::value && !this->hasMember(json, row.key)) {
                return;
            }
            const rapidjson::Value& text = this->member(json, row.key);
            E value;
            if (row.table->find(text.GetString(), text.GetStringLength(), value)) {
                listValue(field) = value;
            } else {
                refuse(ok, message, row.key, kNotAnEnumeration);
            }
        } else if constexpr (rows::OptionalOf<M>::value) {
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
    }
    template <typename R, typename M, typename Rows>
    void read(const rapidjson::Value& json, R& record, const rows::Object<R, M, Rows>& row, bool& ok,
              std::string& message) const {
        if (!ok && (row.after_refusal != rows::AfterRefusal::Read)) {
            if ((row.after_refusal == rows::AfterRefusal::LookUp) && !rows::OptionalOf<M>::value) {
                static_cast<void>(this->member(json, row.key));
            }
            return;
        }
        M& field = record.*row.member;
        bool nested_ok = true;
        if constexpr (rows::OptionalOf<M>::value) {
            if (this->hasMember(json, row.key)) {
                nested_ok = readRecord(this->member(json, row.key), field.setValue(), row.rows, message);
            }
        } else {
            nested_ok = readRecord(this->member(json, row.key), field, row.rows, message);
        }
        ok = ok && nested_ok;
    }
    template <typename R, typename M, typename Rows>
    void read(const rapidjson::Value& json, R& record, const rows::Inplace<R, M, Rows>& row, bool& ok,
              std::string& message) const {
        M& field = record.*row.member;
        if constexpr (rows::OptionalOf<M>::value) {
            if (this->hasMember(json, row.key)) {
                readRows(this->member(json, row.key), field.setValue(), row.rows, ok, message);
            }
        } else {
            readRows(this->member(json, row.key), field, row.rows, ok, message);
        }
    }
    template <typename R, typename M, typename Elements>
    void read(const rapidjson::Value& json, R& record, const rows::List<R, M, Elements>& row, bool& ok,
              std::string& message) const {
        constexpr bool optional = rows::OptionalOf<M>::value;
        constexpr bool checked = rows::IsRecords<Elements>::value || Stack::kEveryArrayChecked;
        if ((optional || row.sparse || Stack::kRequiredArrayMayBeAbsent) && !this->hasMember(json, row.key)) {
            return;
        }
        const auto array = this->member(json, row.key).GetArray();
        if (checked && !ok) {
            return;
        }
        M& field = record.*row.member;
        auto& list = listOf(field);
        list.reserve(list.size() + array.Size());
        for (const rapidjson::Value& element : array) {
            list.emplace_back();
            if (!readElement(element, list.back(), row, ok, message)) {
                return;
            }
        }
    }
    template <typename R, typename D>
    void read(const rapidjson::Value& json, R& record, const rows::Step<R, D>& row, bool& ok,
              std::string& message) const {
        withStepOwner<D>([&](const D& owner) { (owner.*row.read)(json, record, ok, message); });
    }

    template <typename E>
    static std::vector<E>& listOf(std::vector<E>& list) {
        return list;
    }
    template <typename E>
    static std::vector<E>& listOf(ocpp::types::Optional<std::vector<E>>& list) {
        return list.setValue();
    }
    /** @brief The value of a field, an optional one marked set */
    template <typename V>
    static V& listValue(V& field) {
        return field;
    }
    template <typename V>
    static V& listValue(ocpp::types::Optional<V>& field) {
        return field.setValue();
    }

    /** @return false to end the list: the element was refused */
    template <typename R, typename M, typename E, typename Rows>
    bool readElement(const rapidjson::Value& value, E& element, const rows::List<R, M, rows::Records<Rows>>& row,
                     bool& ok, std::string& message) const {
        ok = readRecord(value, element, row.elements.rows, message);
        return ok;
    }
    template <typename R, typename M, typename E>
    bool readElement(const rapidjson::Value& value, E& element, const rows::List<R, M, rows::Texts>&, bool&,
                     std::string&) const {
        if constexpr (std::is_base_of<ocpp::types::ICiStringType, E>::value) {
            element.assign(std::string(value.GetString()));
        } else {
            element = value.GetString();
        }
        return true;
    }
    template <typename R, typename M, typename V, typename E>
    bool readElement(const rapidjson::Value& value, V& element, const rows::List<R, M, rows::Enums<E>>& row,
                     bool& ok, std::string& message) const {
        if constexpr (Stack::kUnknownTextRefused) {
            if (!row.elements.table->find(value.GetString(), value.GetStringLength(), element)) {
                refuse(ok, message, row.key, kNotAnEnumeration);
                return false;
            }
        } else {
            element = row.elements.table->fromString(value.GetString());
        }
        return true;
    }
    template <typename R, typename M, typename V>
    bool readElement(const rapidjson::Value& value, V& element, const rows::List<R, M, rows::Values>& row,
                     bool& ok, std::string& message) const {
        if constexpr (std::is_floating_point<V>::value) {
            if (!readDecimal(value, element)) {
                refuse(ok, message, row.key, " parameter is out of range");
                return false;
            }
        } else {
            static_assert(std::is_same<V, std::int32_t>::value, "integer elements are 32-bit signed");
            if ((value.IsInt64() || value.IsUint64()) && !value.IsInt()) {
                refuse(ok, message, row.key, " parameter is out of range");
                return false;
            }
            element = value.GetInt();
        }
        return true;
    }
};

/** @brief Converter kit under the OCPP 2.0.1 policy; Layout provides the rows */
template <typename T, typename Derived, typename Layout>
using RecordConverter20 = RecordConverter<T, Derived, rows::Stack20, Layout>;

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_RECORDCONVERTER_H
