#include "kesl/config/config_manager.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "kesl/config/config_defaults.h"
#include "kesl/config/config_migration.h"
#include "kesl/config_safe_load.h"
#include "log/logging.h"
#include "parsers/json.h"

namespace kesl {

using json = nlohmann::json;

const char* const ConfigManager::CONFIG_VERSION = "1.0";
const json ConfigManager::s_emptyObject = json::object();

ConfigManager& ConfigManager::instance() {
    static ConfigManager manager;
    return manager;
}

ConfigManager::ConfigManager() : m_document(std::make_unique<json>()) {}

ConfigManager::~ConfigManager() = default;

zyl::ErrorE ConfigManager::init(const std::filesystem::path& path) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_initialized) {
        LOG_WARN("[ConfigManager] Already initialized");
        return zyl::ErrorE::Ok;
    }
    m_path = path;
    LOG_INFO("[ConfigManager] Initializing with path: {}", m_path.string());

    // Errors other than "not found" (no permission on a directory ...) throw.
    if (std::filesystem::status(m_path).type() != std::filesystem::file_type::not_found) {
        json loaded;
        zyl::ErrorE const result = zyl::parser::JSON_load(m_path, loaded);
        if (result == zyl::ErrorE::Ok && loaded.is_object()) {
            *m_document = std::move(loaded);
            LOG_INFO("[ConfigManager] Loaded existing config from {}", m_path.string());
            if (migrateConfig()) {
                if (zyl::parser::JSON_save(m_path, *m_document) == zyl::ErrorE::Ok) {
                    LOG_INFO("[ConfigManager] Migrated legacy config keys \u2192 new shape, saved");
                } else {
                    LOG_WARN("[ConfigManager] Migrated config but failed to persist to {}", m_path.string());
                }
            }
            m_initialized = true;
            return zyl::ErrorE::Ok;
        }
        // A document whose root is not an object holds no sections: treated as unloadable.
        LOG_WARN("[ConfigManager] Failed to load config from {}, regenerating defaults", m_path.string());
    }

    LOG_DEBUG("[ConfigManager] Generating default config");
    *m_document = json::object();
    zyl::ErrorE const generated = generateDefaults();
    if (generated != zyl::ErrorE::Ok) {
        LOG_CRITICAL("[ConfigManager] Failed to generate default config");
        return generated;
    }
    (*m_document)["version"] = CONFIG_VERSION;
    zyl::ErrorE const saved = zyl::parser::JSON_save(m_path, *m_document);
    if (saved != zyl::ErrorE::Ok) {
        LOG_ERROR("[ConfigManager] Failed to save initial config to {}", m_path.string());
        return saved;
    }
    m_initialized = true;
    m_dirty = false;
    LOG_INFO("[ConfigManager] Initialized successfully");
    return zyl::ErrorE::Ok;
}

ConfigManager::ConstSection ConfigManager::sectionConst(const zyl::String& name) const {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    const json* value = &s_emptyObject;
    if (m_document->is_object()) {
        auto const it = m_document->find(name.c_str());
        if (it != m_document->end()) {
            value = &*it;
        }
    }
    return ConstSection(std::move(lock), value);
}

json ConfigManager::getSection(const zyl::String& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_document->is_object()) {
        auto const it = m_document->find(name.c_str());
        if (it != m_document->end()) {
            return *it;
        }
    }
    return json::object();
}

ConfigManager::Section ConfigManager::section(const zyl::String& name) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    auto it = m_document->find(name.c_str());
    if (it == m_document->end()) {
        it = m_document->emplace(name.c_str(), json::object()).first;
    }
    m_dirty = true;
    return Section(std::move(lock), &*it);
}

ConfigManager::Section ConfigManager::arraySection(const zyl::String& name) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    json& value = (*m_document)[name.c_str()];
    if (!value.is_array()) {
        value = json::array();
    }
    m_dirty = true;
    return Section(std::move(lock), &value);
}

void ConfigManager::setSection(const zyl::String& name, const json& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    (*m_document)[name.c_str()] = value;
    m_dirty = true;
}

zyl::ErrorE ConfigManager::saveIfDirty() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_dirty) {
        return zyl::ErrorE::Ok;
    }
    return saveLocked();
}

zyl::ErrorE ConfigManager::save() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return saveLocked();
}

zyl::ErrorE ConfigManager::saveLocked() {
    if (!m_initialized) {
        // No path yet: writing would invent a file.
        LOG_ERROR("[ConfigManager] Failed to save config to {}", m_path.string());
        return zyl::ErrorE::NotInitialized;
    }
    zyl::ErrorE const result = zyl::parser::JSON_save(m_path, *m_document);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("[ConfigManager] Failed to save config to {}", m_path.string());
        return result;
    }
    m_dirty = false;
    LOG_DEBUG("[ConfigManager] Config saved to {}", m_path.string());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE ConfigManager::generateDefaults() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    (*m_document)["version"] = CONFIG_VERSION;
    for (const char* name : config::GENERATED_SECTIONS) {
        config::buildDefaultSection(*m_document, name);
    }
    return zyl::ErrorE::Ok;
}

void ConfigManager::generateDefaultSection(const zyl::String& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    config::buildDefaultSection(*m_document, name.c_str());
}

bool ConfigManager::migrateConfig() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return config::migrateDocument(*m_document);
}

std::string& configPathStorage() {
    static std::string path = "./config.json";
    return path;
}

void setConfigPath(const char* text) {
    if (text != nullptr && text[0] != '\0') {
        configPathStorage() = text;
    }
}

std::string& databasePathStorage() {
    static std::string path = "database";
    return path;
}

void setDatabasePath(const char* text) {
    if (text != nullptr && text[0] != '\0') {
        databasePathStorage() = text;
    }
}

zyl::Optional<kesl::cp::InternalId> parseInternalIdOptional(const json& value) {
    uint32_t number = 0;
    if (!value.is_number_unsigned() || !config::readNumber(value, number) || number == 0) {
        return {};
    }
    return kesl::cp::InternalId(number);
}

json encodeInternalIdOptional(const zyl::Optional<kesl::cp::InternalId>& id) {
    if (!id.hasValue()) {
        return nullptr;
    }
    return json(id->value());
}

}  // namespace kesl
