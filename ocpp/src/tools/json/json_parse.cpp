#include "tools/json/json_parse.h"

#include <rapidjson/document.h>

#include <cstring>
#include <new>

namespace ocpp {
namespace json {

bool parseInPlace(rapidjson::Document& document, const char* data, std::size_t size) {
    rapidjson::Document parsed;
    char* text = static_cast<char*>(parsed.GetAllocator().Malloc(size + 1u));
    if (text == nullptr) {
        throw std::bad_alloc();
    }
    if (size != 0u) {
        std::memcpy(text, data, size);
    }
    text[size] = '\0';
    parsed.ParseInsitu<rapidjson::kParseIterativeFlag>(text);
    // The earlier content leaves with the local document
    document.Swap(parsed);
    return !document.HasParseError();
}

}  // namespace json
}  // namespace ocpp
