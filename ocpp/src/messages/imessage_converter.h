#ifndef OCPP_MESSAGES_IMESSAGECONVERTER_H
#define OCPP_MESSAGES_IMESSAGECONVERTER_H

#include <rapidjson/document.h>

#include <string>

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

private:
    rapidjson::Document::AllocatorType* m_allocator;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_IMESSAGECONVERTER_H
