/*
 * Frees the converters that the registry holds as untyped pointers, calling for each the typed
 * destroy function stored beside it, because a delete through void* would run no destructor.
 */
#include "messages/generic_messages_converter.h"

namespace ocpp {
namespace messages {

GenericMessagesConverter::~GenericMessagesConverter() {
    for (Map* map : {&m_request_converters, &m_response_converters}) {
        for (auto& item : *map) {
            item.second.destroy(item.second.converter);
        }
        map->clear();
    }
}

void GenericMessagesConverter::remove(Map& map, const std::string& action) {
    const auto it = map.find(action);
    if (it != map.end()) {
        it->second.destroy(it->second.converter);
        map.erase(it);
    }
}

// Compares addresses across both tables: the same pointer stored twice would be deleted twice by
// the destructor.
bool GenericMessagesConverter::holds(const void* converter) const {
    for (const Map* map : {&m_request_converters, &m_response_converters}) {
        for (const auto& item : *map) {
            if (item.second.converter == converter) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace messages
}  // namespace ocpp
