#ifndef OCPP_MESSAGES_IMESSAGECONVERTER_H
#define OCPP_MESSAGES_IMESSAGECONVERTER_H

#include "tools/json/rapidjson_assert.h"

#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "ci_string_type.h"
#include "date_time.h"
#include "optional.h"

namespace ocpp {
namespace messages {

/** @brief Converter of one record type to and from JSON */
template <typename T>
class IMessageConverter {
public:
    virtual ~IMessageConverter() {}

    /** @brief New converter of the same kind, owned by the caller, with its allocator unset */
    virtual IMessageConverter<T>* clone() const = 0;

    /**
     * @brief Fills the record from the JSON value; needs no allocator
     * @return false with an OCPP error code and text when a member value is unusable
     */
    virtual bool fromJson(const rapidjson::Value& json, T& data, std::string& error_code,
                          std::string& error_message) = 0;

    /** @brief Adds the record's members to the document, already an object, with the allocator set */
    virtual bool toJson(const T& data, rapidjson::Document& json) = 0;

    /** @brief Allocator of the document that the converter writes into */
    void setAllocator(rapidjson::Document::AllocatorType* allocator) { m_allocator = allocator; }

protected:
    IMessageConverter() : m_allocator(nullptr) {}
    /** A copy does not share the source's allocator */
    IMessageConverter(const IMessageConverter&) : m_allocator(nullptr) {}
    IMessageConverter& operator=(const IMessageConverter&) { return *this; }

    rapidjson::Document::AllocatorType* allocator() const { return m_allocator; }

    // Field helpers. A structural fault (null member name, value not an object, missing member,
    // wrong JSON type) raises rapidjson::parse_exception with the failed check's text; the
    // refusals that the peer is told about come back as false with a message.

    /** @brief Adds a string member holding a copy of the text up to its first NUL */
    void fill(rapidjson::Value& json, const char* name, const std::string& value) const {
        const rapidjson::Value::StringRefType key = memberName(name);
        rapidjson::Value text(value.c_str(), writeAllocator());
        json.AddMember(key, text, writeAllocator());
    }
    void fill(rapidjson::Value& json, const char* name, const char* value) const {
        if (value == nullptr) {
            throw rapidjson::parse_exception("str != 0");
        }
        fill(json, name, std::string(value));
    }
    void fill(rapidjson::Value& json, const char* name, std::int32_t value) const {
        addMember(json, name, rapidjson::Value(value));
    }
    void fill(rapidjson::Value& json, const char* name, std::uint32_t value) const {
        addMember(json, name, rapidjson::Value(value));
    }
    void fill(rapidjson::Value& json, const char* name, bool value) const {
        addMember(json, name, rapidjson::Value(value));
    }
    /**
     * @brief Adds a number member holding the value rounded to the nearest tenth, the precision
     *        of the decimal members of the OCPP 1.6 schemas and of the payload writer, so that
     *        6.1 is sent as 6.1 and not as the truncated digits of its single-precision image
     */
    void fill(rapidjson::Value& json, const char* name, float value) const {
        addMember(json, name, rapidjson::Value(std::round(static_cast<double>(value) * 10.0) / 10.0));
    }

    /** @brief Reads a string member, cut to the bound without notice */
    void extract(const rapidjson::Value& json, const char* name, ocpp::types::ICiStringType& value) const {
        value.assign(std::string(member(json, name).GetString()));
    }
    /** @brief Reads a date-time member; false with a message when it is not a valid date-time */
    bool extract(const rapidjson::Value& json, const char* name, ocpp::types::DateTime& value,
                 std::string& message) const {
        const rapidjson::Value& field = member(json, name);
        if (field.IsString() && value.assign(field.GetString())) {
            return true;
        }
        message = std::string(name) + " parameter is not a valid date-time object";
        return false;
    }
    void extract(const rapidjson::Value& json, const char* name, std::string& value) const {
        value = member(json, name).GetString();
    }
    /** @brief Reads a 32-bit integer member; a number beyond that range raises, naming the member */
    void extract(const rapidjson::Value& json, const char* name, std::int32_t& value) const {
        const rapidjson::Value& field = member(json, name);
        if ((field.IsInt64() || field.IsUint64()) && !field.IsInt()) {
            throw rapidjson::parse_exception((std::string(name) + " parameter is out of range").c_str());
        }
        value = field.GetInt();
    }
    /**
     * @brief Reads an integer member from 0 to 4294967295; false with a message for a negative
     *        integer, the target unchanged
     */
    bool extract(const rapidjson::Value& json, const char* name, std::uint32_t& value,
                 std::string& message) const {
        const rapidjson::Value& field = member(json, name);
        if (field.IsUint()) {
            value = field.GetUint();
            return true;
        }
        if (field.IsInt64() && (field.GetInt64() < 0)) {
            message = std::string(name) + " parameter is not an unsigned integer";
            return false;
        }
        if (field.IsInt64() || field.IsUint64()) {
            throw rapidjson::parse_exception((std::string(name) + " parameter is out of range").c_str());
        }
        static_cast<void>(field.GetInt());  // not an integer: raises
        return false;
    }
    void extract(const rapidjson::Value& json, const char* name, bool& value) const {
        value = member(json, name).GetBool();
    }
    /**
     * @brief Reads any number, rounded to the nearest single-precision value; false, the target
     *        unchanged, for a number beyond the single-precision range (never stored as infinity)
     */
    bool extract(const rapidjson::Value& json, const char* name, float& value) const {
        const double number = member(json, name).GetDouble();
        const double max = static_cast<double>(std::numeric_limits<float>::max());
        // Halfway between the largest float and the next power of two: beyond it, infinity
        const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        if (!(std::fabs(number) < limit)) {
            return false;
        }
        value = (std::fabs(number) > max) ? static_cast<float>(std::copysign(max, number)) : static_cast<float>(number);
        return true;
    }
    /** @brief The same, with the message of the refusal */
    bool extract(const rapidjson::Value& json, const char* name, float& value, std::string& message) const {
        if (extract(json, name, value)) {
            return true;
        }
        message = std::string(name) + " parameter is out of range";
        return false;
    }
    /** @brief Optional member of a kind without message: absent leaves it unchanged */
    template <typename U>
    bool extract(const rapidjson::Value& json, const char* name, ocpp::types::Optional<U>& value) const {
        if (hasMember(json, name)) {
            extract(json, name, value.setValue());
        }
        return true;
    }
    /** @brief Optional member of a kind with message: marked set as soon as it is present */
    template <typename U>
    bool extract(const rapidjson::Value& json, const char* name, ocpp::types::Optional<U>& value,
                 std::string& message) const {
        return !hasMember(json, name) || extract(json, name, value.setValue(), message);
    }

    /** @brief True when the object holds the member */
    static bool hasMember(const rapidjson::Value& json, const char* name) {
        return findMember(json, memberName(name)) != nullptr;
    }
    /** @brief First member of the name; raises when the value is not an object or lacks it */
    static const rapidjson::Value& member(const rapidjson::Value& json, const char* name) {
        const rapidjson::Value* value = findMember(json, memberName(name));
        if (value == nullptr) {
            throw rapidjson::parse_exception("false");  // the text of RapidJSON's own check
        }
        return *value;
    }
    /** @brief Appends a member after the existing ones, with the converter's allocator */
    void addMember(rapidjson::Value& json, const char* name, rapidjson::Value&& value) const {
        const rapidjson::Value::StringRefType key = memberName(name);
        json.AddMember(key, value, writeAllocator());
    }
    /** @brief Allocator that every written byte comes from; raises when it is not set */
    rapidjson::Document::AllocatorType& writeAllocator() const {
        RAPIDJSON_ASSERT(m_allocator != nullptr);
        return *m_allocator;
    }

private:
    static rapidjson::Value::StringRefType memberName(const char* name) {
        if (name == nullptr) {
            throw rapidjson::parse_exception("str != 0");
        }
        return rapidjson::Value::StringRefType(name, static_cast<rapidjson::SizeType>(std::strlen(name)));
    }

    /** @brief First member of the name, null when none; raises when the value is not an object */
    static const rapidjson::Value* findMember(const rapidjson::Value& json,
                                              const rapidjson::Value::StringRefType& name) {
        for (auto it = json.MemberBegin(); it != json.MemberEnd(); ++it) {
            const rapidjson::Value& key = it->name;
            if ((key.GetStringLength() == name.length) &&
                ((name.length == 0u) || ((key.GetString()[0] == name.s[0]) &&
                                         (std::memcmp(key.GetString(), name.s, name.length) == 0)))) {
                return &it->value;
            }
        }
        return nullptr;
    }

    rapidjson::Document::AllocatorType* m_allocator;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_IMESSAGECONVERTER_H
