#ifndef OCPP_MESSAGES_GENERICMESSAGESCONVERTER_H
#define OCPP_MESSAGES_GENERICMESSAGESCONVERTER_H

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "messages/imessage_converter.h"

namespace ocpp {
namespace messages {

/**
 * @brief Registry of the request and response converters of an OCPP version, by action name
 *
 * A derived registry adds its converters when it is built and deletes none itself; users then
 * get their own clones. The registry owns what was added: a converter replaced by a second add,
 * deleted, or still registered when the registry is destroyed is destroyed, once. A converter
 * already held, under any action of either table, is not added again. A lookup with a record
 * type other than the one the converter was added with yields nothing.
 */
class GenericMessagesConverter {
public:
    GenericMessagesConverter() : m_request_converters(), m_response_converters() {}
    virtual ~GenericMessagesConverter();

    GenericMessagesConverter(const GenericMessagesConverter&) = delete;
    GenericMessagesConverter& operator=(const GenericMessagesConverter&) = delete;

    template <typename T>
    void addRequestConverter(const std::string& action, IMessageConverter<T>* converter) {
        add(m_request_converters, action, converter);
    }
    template <typename T>
    void addResponseConverter(const std::string& action, IMessageConverter<T>* converter) {
        add(m_response_converters, action, converter);
    }

    /** @brief Clone of the action's request converter; empty when the action or the type is unknown */
    template <typename T>
    std::unique_ptr<IMessageConverter<T>> getRequestConverter(const std::string& action) const {
        return get<T>(m_request_converters, action);
    }
    template <typename T>
    std::unique_ptr<IMessageConverter<T>> getResponseConverter(const std::string& action) const {
        return get<T>(m_response_converters, action);
    }

    template <typename T>
    void deleteRequestConverter(const std::string& action) {
        remove(m_request_converters, action);
    }
    template <typename T>
    void deleteResponseConverter(const std::string& action) {
        remove(m_response_converters, action);
    }

private:
    /** @brief Converter stored without its type, with its type and its destruction */
    struct Entry {
        void* converter;
        std::type_index type;
        void (*destroy)(void*);
    };
    using Map = std::unordered_map<std::string, Entry>;

    Map m_request_converters;
    Map m_response_converters;

    template <typename T>
    static void destroy(void* converter) {
        delete static_cast<IMessageConverter<T>*>(converter);
    }

    template <typename T>
    void add(Map& map, const std::string& action, IMessageConverter<T>* converter) {
        if ((converter == nullptr) || holds(converter)) {
            return;
        }
        remove(map, action);
        map.emplace(action, Entry{converter, std::type_index(typeid(IMessageConverter<T>)), &destroy<T>});
    }

    template <typename T>
    static std::unique_ptr<IMessageConverter<T>> get(const Map& map, const std::string& action) {
        const auto it = map.find(action);
        if ((it == map.end()) || (it->second.type != std::type_index(typeid(IMessageConverter<T>)))) {
            return std::unique_ptr<IMessageConverter<T>>();
        }
        return std::unique_ptr<IMessageConverter<T>>(
            static_cast<const IMessageConverter<T>*>(it->second.converter)->clone());
    }

    static void remove(Map& map, const std::string& action);
    bool holds(const void* converter) const;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_GENERICMESSAGESCONVERTER_H
