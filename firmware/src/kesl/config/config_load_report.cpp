#include "kesl/config/config_load_report.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kesl/config/config_defaults.h"

namespace kesl::config {
namespace {

using json = nlohmann::json;

// The root keys of config.json with an owner besides the generated sections.
const char* const OTHER_SECTIONS[] = {"version", "rs485", "services"};

// Members of "services" by reader: the HTTP server, the local websocket server, the network
// diagnostics and the card reader firmware update ("sha256" holds digests by version).
struct ServiceKeys {
    const char* name;
    std::vector<const char*> keys;
};
const ServiceKeys SERVICES[] = {
    {"http", {"port", "ip", "token", "allow_exec", "exec_allowlist", "cors_allowed_origins"}},
    {"websocket", {"port", "bind_address", "allowed_origins", "max_connections"}},
    {"diagnostics", {"internet_host", "service_host"}},
    {"rfid_firmware", {"download_base", "sha256"}},
};

constexpr size_t kShownLength = 60;

std::string quoted(const std::string& key) { return json(key).dump(); }

bool secretName(const std::string& key) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"pass", "secret", "token", "key", "pin"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// The value as a log line shows it: compact JSON, cut after kShownLength characters.
std::string shown(const std::string& key, const json& value) {
    if (secretName(key) && !value.is_null()) return "(hidden)";
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kShownLength) {
        size_t cut = kShownLength;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 sequences
        text = text.substr(0, cut) + "...";
    }
    return text;
}

void compare(const json& before, const json& after, const json* defaults, const std::string& path,
             const std::string& key, std::vector<LoadLoss>& out) {
    if (before.is_object() && after.is_object()) {
        for (auto it = before.begin(); it != before.end(); ++it) {
            const json* fallback = nullptr;
            if (defaults != nullptr && defaults->is_object()) {
                const auto found = defaults->find(it.key());
                if (found != defaults->end()) fallback = &*found;
            }
            const std::string child = path.empty() ? quoted(it.key()) : path + "." + quoted(it.key());
            const auto now = after.find(it.key());
            if (now != after.end()) {
                compare(it.value(), *now, fallback, child, it.key(), out);
            } else if (fallback == nullptr || *fallback != it.value()) {
                out.push_back({child, shown(it.key(), it.value()), std::string()});
            }
        }
        return;
    }
    if (before.is_array() && after.is_array()) {
        for (size_t i = 0; i < before.size(); ++i) {
            const std::string child = path + "[" + std::to_string(i) + "]";
            if (i < after.size()) {
                compare(before[i], after[i], nullptr, child, key, out);
            } else {
                out.push_back({child, shown(key, before[i]), std::string()});
            }
        }
        return;
    }
    if (before != after) out.push_back({path, shown(key, before), shown(key, after)});
}

}  // namespace

std::vector<LoadLoss> findLosses(const json& loaded, const json& now) {
    static const json defaults = [] {
        json document = json::object();
        for (const char* name : GENERATED_SECTIONS) buildDefaultSection(document, name);
        return document;
    }();
    std::vector<LoadLoss> out;
    compare(loaded, now, &defaults, std::string(), std::string(), out);
    return out;
}

std::vector<std::string> unreadKeys(const json& document) {
    std::vector<std::string> out;
    if (!document.is_object()) return out;
    for (auto it = document.begin(); it != document.end(); ++it) {
        const auto named = [&](const char* name) { return it.key() == name; };
        const bool known = std::any_of(std::begin(GENERATED_SECTIONS), std::end(GENERATED_SECTIONS), named) ||
                           std::any_of(std::begin(OTHER_SECTIONS), std::end(OTHER_SECTIONS), named);
        if (!known) out.push_back(quoted(it.key()));
    }
    const auto services = document.find("services");
    if (services == document.end() || !services->is_object()) return out;
    for (auto member = services->begin(); member != services->end(); ++member) {
        const std::string path = quoted("services") + "." + quoted(member.key());
        const auto reader = std::find_if(std::begin(SERVICES), std::end(SERVICES),
                                         [&](const ServiceKeys& s) { return member.key() == s.name; });
        if (reader == std::end(SERVICES)) {
            out.push_back(path);
            continue;
        }
        if (!member->is_object()) continue;
        for (auto it = member->begin(); it != member->end(); ++it) {
            const bool known = std::any_of(reader->keys.begin(), reader->keys.end(),
                                           [&](const char* name) { return it.key() == name; });
            if (!known) out.push_back(path + "." + quoted(it.key()));
        }
    }
    return out;
}

}  // namespace kesl::config
