#include "kesl/config_safe_load.h"

#include <nlohmann/json.hpp>

#include "log/logging.h"

namespace kesl::config {

zyl::String safeGetString(const nlohmann::json& object, const char* key, const char* defaultValue) {
    if (!object.is_object()) {
        return zyl::String(defaultValue);
    }
    auto const it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return zyl::String(defaultValue);
    }
    try {
        auto const& text = it->get_ref<const std::string&>();
        return zyl::String(text.c_str(), text.size());
    } catch (...) {
        LOG_WARN("Config: ignoring malformed string field '{}'", key);
        return zyl::String(defaultValue);
    }
}

bool safeGetBool(const nlohmann::json& object, const char* key, bool defaultValue) {
    if (!object.is_object()) {
        return defaultValue;
    }
    auto const it = object.find(key);
    if (it == object.end() || !it->is_boolean()) {
        return defaultValue;
    }
    try {
        return it->get<bool>();
    } catch (...) {
        LOG_WARN("Config: ignoring malformed bool field '{}'", key);
        return defaultValue;
    }
}

}  // namespace kesl::config
