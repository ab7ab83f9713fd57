/*
 * Keeps an OCPP configuration document behind one mutex and carries values set at run time over a
 * restart. Every read and write goes through an Access that with() hands out under the lock. The
 * document as built is kept beside the live one, so each persistent value is stored with the
 * configuration value it replaced. On the next construction applyKept() compares that base with
 * the new configuration and applies only the values whose base still matches.
 */
#include "kesl/ocpp/locked_ini_document.h"

#include <nlohmann/json.hpp>

#include "kesl/ocpp/private_files.h"
#include "log/logging.h"

namespace kesl {
namespace fs = std::filesystem;

const char* const STACK_PARAMS = "ChargePoint";
const char* const OCPP_PARAMS = "Ocpp";

namespace {

// Never a stored value: the document refuses line breaks.
const char* const kAbsent = "\n";

}  // namespace

// Access takes no lock itself, as with() already holds it. The mutex is not recursive, so code
// inside with() must use its Access and never the document's own get() or set().
std::string LockedIniDocument::Access::get(const std::string& section, const std::string& key) const {
    return m_owner.m_document.get(section, key).toString();
}

bool LockedIniDocument::Access::set(const std::string& section, const std::string& key, const std::string& value) {
    return m_owner.m_document.set(section, key, value);
}

bool LockedIniDocument::Access::setPersistent(const std::string& section, const std::string& key,
                                              const std::string& value) {
    // The live document goes first: text it refuses must not reach the kept file.
    if (!m_owner.m_document.set(section, key, value)) return false;
    if (m_owner.m_keptPath.empty()) return true;
    Kept& kept = m_owner.m_kept[{section, key}];
    // The base is read from m_built, not m_document, which may already hold a run-time value.
    // Built "60", set to "30" and then "20": the base stays "60".
    const std::string base = m_owner.m_built.get(section, key, kAbsent).toString();
    kept.value = value;
    kept.hadBase = base != kAbsent;
    kept.base = kept.hadBase ? base : std::string();
    if (!m_owner.storeKept()) {
        LOG_WARN("OCPP: cannot store the changed setting {} in {}; it lasts until the next start", key,
                 m_owner.m_keptPath.string());
    }
    return true;
}

LockedIniDocument::LockedIniDocument(::ocpp::helpers::IniFile document, fs::path keptValuesPath)
    : m_document(std::move(document)), m_keptPath(std::move(keptValuesPath)) {
    // Copied before applyKept() changes m_document, so m_built holds pure configuration values.
    m_built = m_document;
    if (!m_keptPath.empty()) applyKept();
}

std::string LockedIniDocument::get(const std::string& section, const std::string& key) const {
    return with([&](const Access& access) { return access.get(section, key); });
}

bool LockedIniDocument::set(const std::string& section, const std::string& key, const std::string& value) {
    return with([&](Access& access) { return access.set(section, key, value); });
}

bool LockedIniDocument::setPersistent(const std::string& section, const std::string& key, const std::string& value) {
    return with([&](Access& access) { return access.setPersistent(section, key, value); });
}

::ocpp::helpers::IniFile LockedIniDocument::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_document;
}

void LockedIniDocument::applyKept() {
    std::string text;
    if (!readRegularFile(m_keptPath, text)) return;
    // With exceptions off, broken JSON yields a discarded value, which fails the is_object() test
    // below.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("values") || !doc["values"].is_array()) {
        LOG_WARN("OCPP: {} is not a settings file, ignored", m_keptPath.string());
        return;
    }
    bool dropped = false;
    for (const nlohmann::json& entry : doc["values"]) {
        // value() with a null default turns a missing member into a null, so absent and wrongly
        // typed members fail the same test.
        if (!entry.is_object() || !entry.value("section", nlohmann::json()).is_string() ||
            !entry.value("key", nlohmann::json()).is_string() || !entry.value("value", nlohmann::json()).is_string()) {
            dropped = true;
            continue;
        }
        const std::string section = entry["section"];
        const std::string key = entry["key"];
        const nlohmann::json base = entry.value("base", nlohmann::json());
        const std::string built = m_built.get(section, key, kAbsent).toString();
        // A string base must equal the value built now. A null or missing base means the key was
        // absent then, and it must be absent still. A base of any other type never matches.
        const bool unchanged = base.is_string() ? (built != kAbsent && built == base.get<std::string>())
                                                : (base.is_null() && built == kAbsent);
        if (!unchanged) {
            // The operator changed the configuration since: the configuration wins
            LOG_INFO("OCPP: setting {} changed in the configuration, the value set at run time is dropped", key);
            dropped = true;
            continue;
        }
        Kept kept;
        kept.value = entry["value"];
        kept.hadBase = base.is_string();
        kept.base = kept.hadBase ? base.get<std::string>() : std::string();
        if (m_document.set(section, key, kept.value)) {
            m_kept[{section, key}] = kept;
        } else {
            dropped = true;
        }
    }
    // Rewrites the file without the dropped entries, so that a value overruled by "90" is not
    // revived when the configuration returns to its old "60".
    if (dropped) storeKept();
}

bool LockedIniDocument::storeKept() const {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& [id, kept] : m_kept) {
        // An absent base is written as null and an empty one as "", so applyKept() can tell them
        // apart.
        values.push_back({{"section", id.first},
                          {"key", id.second},
                          {"value", kept.value},
                          {"base", kept.hadBase ? nlohmann::json(kept.base) : nlohmann::json()}});
    }
    std::error_code ec;
    // The folder's error code is not looked at here; a folder that could not be made shows in the
    // result of the write.
    if (!m_keptPath.parent_path().empty()) fs::create_directories(m_keptPath.parent_path(), ec);
    return writeFileAtomically(m_keptPath, nlohmann::json({{"values", values}}).dump(2) + "\n");
}

fs::path keptValuesPathFor(const std::string& databasePath) {
    const fs::path database(databasePath);
    // "ocpp/stack.db" gives "ocpp/stack-settings.json".
    return database.parent_path() / (database.stem().string() + "-settings.json");
}

}  // namespace kesl
