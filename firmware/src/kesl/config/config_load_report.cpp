/*
 * Finds what a loaded config.json lost on its way to the document in use, and words each finding
 * for the log. findLosses walks the parsed file's tree and follows each value through the
 * migration's moves to where it should stand now; findUpgrades goes through the moves alone.
 * Repeated names are looked for in the text itself, because a parsed document holds just the last
 * one. changedPaths produces the kind of JSON pointers that findLosses skips, and unreadKeys holds
 * a document against a shape built from the defaults plus hand-listed members. Values are masked
 * and shortened before they enter a finding.
 */
#include "kesl/config/config_load_report.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>

#include "kesl/config/config_defaults.h"

namespace kesl::config {
namespace {

using json = nlohmann::json;

// Counted in bytes; the "..." comes on top, so a cut text has at most 63 bytes.
constexpr size_t kShownLength = 60;
// Doubles as a marker: describe() and DuplicateFinder compare against it to tell a hidden value
// from a shown one.
constexpr const char* kHidden = "(hidden)";

// dump() adds the quotes and escapes control characters, so a key that holds a line break still
// stays on one log line.
std::string quoted(const std::string& key) { return json(key).dump(); }

// "key" stands for "private_key", "api_key", "apikey" ..., "auth" for "authorization",
// "credential" for "credentials".
bool secretName(const std::string& key) {
    std::string lower = key;
    // The lambda takes unsigned char because std::tolower is undefined for negative char values,
    // which bytes above 0x7F can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Words match anywhere in the name, which leans towards hiding: "mapping" is hidden too,
    // because it contains "pin".
    for (const char* word : {"pass", "pwd", "secret", "token", "key", "pin", "psk", "private", "credential", "auth",
                             "bearer", "cookie", "session"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// A true or false tells nothing secret.
bool hiddenValue(const std::string& key, const json& value) {
    // An object or array under a secret-looking name counts as one secret, so its members are not
    // shown either.
    return secretName(key) && !value.is_null() && !value.is_boolean();
}

// The value with every member at any depth whose name looks secret hidden.
json masked(const json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A hidden member is replaced whole; the recursion goes on just below members whose
            // own name is harmless.
            out[it.key()] = hiddenValue(it.key(), *it) ? json(kHidden) : masked(*it);
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const json& entry : value) out.push_back(masked(entry));
        return out;
    }
    return value;
}

// The value of member `key` as a log line shows it: compact JSON, secrets hidden, cut after
// kShownLength characters.
std::string shown(const std::string& key, const json& value) {
    // The member's own name is checked here because masked() sees only the names inside the value.
    if (hiddenValue(key, value)) return kHidden;
    // The replace handler puts a substitute character for invalid UTF-8, where the default handler
    // would throw in the middle of writing a log line.
    std::string text = masked(value).dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kShownLength) {
        // text[cut] is the first byte left out. If a two-byte character fills bytes 59 and 60,
        // byte 60 is a continuation byte, so cut moves to 59 and the whole character goes.
        size_t cut = kShownLength;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 sequences
        text = text.substr(0, cut) + "...";
    }
    return text;
}

// "device"."custom_name", "charging_points"[1] for a JSON pointer into `document`.
std::string label(const json& document, const json::json_pointer& at) {
    // A JSON pointer gives up its last token first, so the tokens are collected backwards and read
    // in reverse below.
    std::vector<std::string> tokens;
    for (json::json_pointer rest = at; !rest.empty(); rest = rest.parent_pointer()) tokens.push_back(rest.back());
    std::string out;
    const json* value = &document;
    for (auto it = tokens.crbegin(); it != tokens.crend(); ++it) {
        // Stays null once the path leaves the document; the remaining tokens are then written as
        // member names, since nothing tells whether they were indexes.
        const json* next = nullptr;
        if (value != nullptr && value->is_array()) {
            out += "[" + *it + "]";
            const size_t index = std::strtoul(it->c_str(), nullptr, 10);
            if (index < value->size()) next = &(*value)[index];
        } else {
            // The first token gets no dot: /charging_points/1/name becomes
            // "charging_points"[1]."name" when charging_points is an array.
            out += (out.empty() ? "" : ".") + quoted(*it);
            if (value != nullptr && value->is_object()) {
                const auto found = value->find(*it);
                if (found != value->end()) next = &*found;
            }
        }
        value = next;
    }
    return out;
}

// What all compare() calls of one findLosses() share. It holds references and pointers to the
// caller's arguments, so it must not outlive that call.
struct Walk {
    const json& now;
    std::map<std::string, const Moved*> moved;  // by the JSON pointer of the file's value
    const std::vector<std::string>& changedLater;
    std::vector<LoadLoss>& out;

    bool later(const std::string& at) const {
        return std::any_of(changedLater.begin(), changedLater.end(), [&](const std::string& path) {
            // A path covers itself and what lies below it, but only at a token border: "/led"
            // covers "/led/mode" and not "/led_strip". The empty pointer covers the whole
            // document.
            return at.compare(0, path.size(), path) == 0 && (at.size() == path.size() || at[path.size()] == '/');
        });
    }
};

// `written` stood at `from` in the file and is looked for at `at` in the document, as
// `expected`; `path` names `from`, `renamed` names `at` when the migration moved it there.
void compare(const Walk& walk, const json& written, const json& expected, const json* defaults,
             const json::json_pointer& from, const json::json_pointer& at, const std::string& path,
             const std::string& renamed, const std::string& key) {
    // Tested with the place in the document, not the one in the file, because later changes are
    // recorded by where they were made.
    if (walk.later(at.to_string())) return;
    // contains() comes first because at() throws for a pointer that leads nowhere.
    const json* now = walk.now.contains(at) ? &walk.now.at(at) : nullptr;
    const bool standard = defaults != nullptr && *defaults == written;
    if (now == nullptr) {
        // The empty `after` is what makes describe() call the value dropped.
        if (!standard) walk.out.push_back({path, shown(key, written), std::string(), renamed});
        // No descent into a missing object or array: it gives one finding, not one for each
        // member.
        return;
    }
    // Takes the step to one member or entry. A value the migration moved is looked for at its new
    // place and against its new form; any other follows its parent.
    const auto child = [&](const json& value, const std::string& token, const std::string& childPath,
                           const json* childDefaults, const std::string& name) {
        const json::json_pointer childFrom = from / token;
        const auto found = walk.moved.find(childFrom.to_string());
        if (found != walk.moved.end()) {
            const Moved& move = *found->second;
            // A value rewritten in place (an older enum's number) keeps its name
            const std::string movedTo = move.to == childFrom ? std::string() : label(walk.now, move.to);
            compare(walk, value, move.value, childDefaults, childFrom, move.to, childPath, movedTo, name);
        } else {
            // Below a moved parent the new name grows by the same ending as the old one: with path
            // "a" renamed to "b", the child "a"."x" is reported as now "b"."x".
            compare(walk, value, value, childDefaults, childFrom, at / token, childPath,
                    renamed.empty() ? std::string() : renamed + childPath.substr(path.size()), name);
        }
    };
    // The walk goes over the file's members, so what the document has gained since is no finding.
    if (expected.is_object() && now->is_object() && written.is_object()) {
        for (auto it = written.begin(); it != written.end(); ++it) {
            // Stays null for a member the defaults do not have; its loss is then always reported.
            const json* fallback = nullptr;
            if (defaults != nullptr && defaults->is_object()) {
                const auto found = defaults->find(it.key());
                if (found != defaults->end()) fallback = &*found;
            }
            child(it.value(), it.key(), path.empty() ? quoted(it.key()) : path + "." + quoted(it.key()), fallback,
                  it.key());
        }
        return;
    }
    // Entries are matched by index. If [1,2,3] became [2,3], entries 0 and 1 are reported as
    // replaced and entry 2 as dropped.
    if (expected.is_array() && now->is_array() && written.is_array()) {
        for (size_t i = 0; i < written.size(); ++i) {
            // Entries have no default to compare with, and they keep the array's key so that those
            // of a secret-looking array are hidden as well.
            child(written[i], std::to_string(i), path + "[" + std::to_string(i) + "]", nullptr, key);
        }
        return;
    }
    // A key of the defaults under an older name goes like one that is dropped.
    if (expected != *now && !(standard && !renamed.empty())) {
        // shown() never gives an empty text here (an empty string reads ""), so `after` keeps a
        // replaced value apart from a dropped one.
        walk.out.push_back({path, shown(key, written), shown(key, *now), renamed});
    }
}

// A DOM built from SAX events that notes each member an object names again.
class DuplicateFinder : public nlohmann::json_sax<json> {
public:
    std::vector<LoadLoss> found;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override { return put(json(value)); }
    bool binary(binary_t& value) override { return put(json::binary(value)); }
    bool start_object(std::size_t) override { return enter(json::object()); }
    bool start_array(std::size_t) override { return enter(json::array()); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool key(string_t& name) override {
        Frame& frame = m_frames.back();
        // Set before childPath() below, which builds the path from it; put() later stores the
        // value under it.
        frame.key = name;
        // The name arrives before its value, so a member already present means that the object
        // names it again.
        const auto earlier = frame.value.find(name);
        if (earlier == frame.value.end()) return true;
        const std::string path = childPath(frame);
        const auto same = std::find_if(found.begin(), found.end(), [&](const LoadLoss& l) { return l.path == path; });
        // Every value of a secret-looking name is hidden: the earlier ones read "(hidden)" once.
        const std::string value = secretName(name) ? std::string(kHidden) : shown(name, *earlier);
        if (same != found.end()) {
            // With {"a":1,"a":2,"a":3} the second "a" creates a finding with "1"; the third finds
            // 2 in the frame, raises `named` to 3 and makes `before` "1, 2".
            ++same->named;
            if (same->before != kHidden) same->before += ", " + value;
        } else {
            found.push_back({path, value, std::string(), std::string(), 2});
        }
        return true;
    }
    // Returning false ends the parse; what was found up to that point stays in `found`.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One container that is still open: what it holds so far, its own path and the member named
    // last.
    struct Frame {
        json value;
        std::string path;
        std::string key;
    };

    static std::string childPath(const Frame& frame) {
        // An entry is appended once it is complete, so the present size is the index of the one
        // being read.
        if (frame.value.is_array()) return frame.path + "[" + std::to_string(frame.value.size()) + "]";
        return frame.path.empty() ? quoted(frame.key) : frame.path + "." + quoted(frame.key);
    }
    bool put(json value) {
        // With no container open this is the root value, which is let go: just the findings count.
        if (m_frames.empty()) return true;
        Frame& frame = m_frames.back();
        if (frame.value.is_object()) {
            // Overwrites an earlier value of the same name, so the last one wins as in the normal
            // parse.
            frame.value[frame.key] = std::move(value);
        } else {
            frame.value.push_back(std::move(value));
        }
        return true;
    }
    bool enter(json container) {
        // Must be worked out before push_back, while back() is still the parent.
        std::string path = m_frames.empty() ? std::string() : childPath(m_frames.back());
        m_frames.push_back({std::move(container), std::move(path), std::string()});
        return true;
    }
    bool leave() {
        // Moved out before the pop destroys the frame; put() then stores it in the parent, whose
        // `key` is untouched because nested names went into their own frames.
        json value = std::move(m_frames.back().value);
        m_frames.pop_back();
        return put(std::move(value));
    }

    std::vector<Frame> m_frames;
};

// The generated sections, as a generated config.json holds them.
const json& generatedDefaults() {
    // Built once, on the first call; the initialization of a local static is thread-safe.
    static const json defaults = [] {
        json document = json::object();
        for (const char* name : GENERATED_SECTIONS) buildDefaultSection(document, name);
        return document;
    }();
    return defaults;
}

// The members a shape lists for the members of `defaults` (objects in full, anything else
// unchecked), added to `shape`.
void addDefaults(json& shape, const json& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        // operator[] creates a missing member as null, which in a shape means unchecked.
        json& member = shape[it.key()];
        if (!it->is_object()) continue;
        // An object that is empty in the defaults gives an empty shape, so members a file puts
        // there count as unread unless they are added by hand afterwards.
        if (!member.is_object()) member = json::object();
        addDefaults(member, *it);
    }
}

json members(std::initializer_list<const char*> names) {
    json out = json::object();
    for (const char* name : names) out[name] = nullptr;
    return out;
}

// What the station reads of config.json: an object lists the members some reader takes, an
// array holds the shape of each entry, null leaves the value unchecked. The sections that the
// start writes back ("device", "led", "charging_points" ...) are unchecked here: what their
// owners do not keep is named as dropped. Every value of the generated defaults is read.
const json& readShape() {
    static const json shape = [] {
        const json& defaults = generatedDefaults();
        json s = json::object();
        // All sections start unchecked; the loop below then replaces four of them with full
        // listings.
        for (const char* name : GENERATED_SECTIONS) s[name] = nullptr;
        s["version"] = nullptr;
        for (const char* name : {"protocols", "modbus", "support", "cloud_stream"}) {
            s[name] = json::object();
            addDefaults(s[name], defaults.at(name));
        }

        json& protocols = s["protocols"];
        // From here on, members are set by hand on top of the defaults, so these lines must follow
        // addDefaults().
        protocols["user_access"]["ocpp"] = nullptr;
        // Assignment replaces whatever the defaults listed here, leaving "enabled" alone; the same
        // goes for "ocpp" below.
        protocols["cloud_stream"] = members({"enabled"});
        // An OCPP stack reads "ocpp" with the members of its version's object over it.
        json ocpp = members({"enabled", "version", "station_id", "heartbeat_interval", "allow_plain_file_transfer",
                             "ignore_offline_rfid_db", "server_url", "use_ssl", "insecure_skip_verify", "ca_cert",
                             "client_cert", "client_key", "authorization_key", "security_profile",
                             "basic_auth_password", "call_request_timeout_ms", "transaction_message_attempts",
                             "transaction_message_retry_interval"});
        protocols["ocpp"] = ocpp;
        // The copies come from the local `ocpp`, which has no version objects, so an "ocpp16"
        // inside "ocpp16" is reported as unread.
        protocols["ocpp"]["ocpp16"] = ocpp;
        protocols["ocpp"]["ocpp20"] = ocpp;

        // Used as a merge here: the names are added and those from the defaults stay.
        addDefaults(s["cloud_stream"], members({"ip", "enabled", "allow_execute", "execute_allowlist", "reboot_argv",
                                                "reboot_fallback_argv"}));
        s["rs485"]["channels"] = json::array({members({"channel_id", "serial_port", "baud_rate", "parity",
                                                       "stop_bits", "char_size", "enabled", "is_dummy"})});
        // The HTTP server, the local websocket server, the network diagnostics and the card
        // reader firmware update ("sha256" holds digests by version).
        json& services = s["services"];
        services["http"] =
            members({"port", "ip", "token", "allow_exec", "exec_allowlist", "cors_allowed_origins"});
        services["websocket"] = members({"port", "bind_address", "allowed_origins", "max_connections"});
        services["diagnostics"] = members({"internet_host", "service_host"});
        services["rfid_firmware"] = members({"download_base", "sha256"});
        return s;
    }();
    return shape;
}

// Adds where each member of `value` (at `at`) stands that `shape` does not list, at any depth.
void unreadMembers(const json& value, const json& shape, const json::json_pointer& at,
                   std::vector<json::json_pointer>& out) {
    if (shape.is_array() && value.is_array()) {
        // front() needs a non-empty shape array; the one array in readShape() holds a single entry
        // shape that serves all channels.
        for (size_t i = 0; i < value.size(); ++i) unreadMembers(value[i], shape.front(), at / i, out);
        return;
    }
    // A null shape ends the check, and so does a value of another type than the shape expects.
    if (!shape.is_object() || !value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto known = shape.find(it.key());
        if (known == shape.end()) {
            // An unlisted member is noted once, without what lies below it.
            out.push_back(at / it.key());
        } else {
            unreadMembers(*it, *known, at / it.key(), out);
        }
    }
}

}  // namespace

std::vector<LoadLoss> findLosses(const json& loaded, const json& now, const std::vector<Moved>& moved,
                                 const std::vector<std::string>& changedLater) {
    const json& defaults = generatedDefaults();
    std::vector<LoadLoss> out;
    Walk walk{now, {}, changedLater, out};
    // Stores pointers into `moved`; if two moves start at the same place, emplace keeps the first.
    for (const Moved& move : moved) walk.moved.emplace(move.from.to_string(), &move);
    compare(walk, loaded, loaded, &defaults, json::json_pointer(), json::json_pointer(), std::string(), std::string(),
            std::string());
    return out;
}

std::vector<LoadLoss> findUpgrades(const json& loaded, const json& now, const std::vector<Moved>& moved) {
    std::vector<LoadLoss> out;
    for (const Moved& move : moved) {
        // The root pointer is skipped because back() below throws on an empty pointer.
        if (!loaded.contains(move.from) || move.from.empty()) continue;
        const json& written = loaded.at(move.from);
        const json& standard = generatedDefaults();
        if (standard.contains(move.from) && standard.at(move.from) == written) continue;
        const std::string key = move.from.back();
        LoadLoss found;
        found.path = label(loaded, move.from);
        found.before = shown(key, written);
        found.upgraded = true;
        // Equal places mean the value was rewritten where it stood, so its new form is told;
        // otherwise the new name is.
        if (move.to == move.from) {
            found.after = shown(key, move.value);
        } else {
            found.renamed = label(now, move.to);
        }
        out.push_back(std::move(found));
    }
    return out;
}

std::vector<LoadLoss> findDuplicates(const std::string& text) {
    DuplicateFinder finder;
    // An exception just ends the search, and the findings made so far are returned.
    try {
        json::sax_parse(text, &finder);
    } catch (const std::exception&) {
    }
    return finder.found;
}

std::string describe(const LoadLoss& loss) {
    // "(hidden)" stands in the line as it is, any other value in parentheses.
    const std::string before = loss.before == kHidden ? loss.before : "(" + loss.before + ")";
    // The kinds are tested in order: repeated name, upgrade, then dropped or replaced.
    if (loss.named > 1) {
        if (loss.named == 2) {
            return loss.path + " is named twice in one object: only the last is read, the first " + before +
                   " is dropped";
        }
        return loss.path + " is named " + std::to_string(loss.named) +
               " times in one object: only the last is read, the earlier ones " + before + " are dropped";
    }
    if (loss.upgraded) {
        if (loss.renamed.empty()) return loss.path + " holds " + loss.before + ", an older form: now " + loss.after;
        return loss.path + " " + before + " is an older name: now " + loss.renamed;
    }
    const std::string now = loss.renamed.empty() ? std::string() : ", now " + loss.renamed + ",";
    if (loss.after.empty()) {
        return loss.path + " " + before + now + " is not a key the station keeps: dropped, not used";
    }
    // For example: "led"."level" holds 300, which the station cannot use: 100 in force.
    return loss.path + now + " holds " + loss.before + ", which the station cannot use: " + loss.after + " in force";
}

// From {"a":1,"b":[1,2]} to {"a":1,"b":[1,3],"c":0} at the root it adds "/b/1" and "/c".
void changedPaths(const json& before, const json& after, const json::json_pointer& at, std::vector<std::string>& out) {
    if (before == after) return;
    if (before.is_object() && after.is_object()) {
        for (auto it = before.begin(); it != before.end(); ++it) {
            const auto now = after.find(it.key());
            if (now == after.end()) {
                out.push_back((at / it.key()).to_string());
            } else {
                changedPaths(*it, *now, at / it.key(), out);
            }
        }
        // The first loop went over the old members, so only the added ones are left to find.
        for (auto it = after.begin(); it != after.end(); ++it) {
            if (!before.contains(it.key())) out.push_back((at / it.key()).to_string());
        }
        return;
    }
    // Arrays of different length fall through and are noted whole, because an index no longer
    // names the same entry.
    if (before.is_array() && after.is_array() && before.size() == after.size()) {
        for (size_t i = 0; i < before.size(); ++i) changedPaths(before[i], after[i], at / i, out);
        return;
    }
    out.push_back(at.to_string());
}

std::vector<std::string> unreadKeys(const json& document) {
    std::vector<json::json_pointer> found;
    if (document.is_object()) unreadMembers(document, readShape(), json::json_pointer(), found);
    std::vector<std::string> out;
    // Labelled against the document itself, so that array indexes come out in brackets.
    for (const json::json_pointer& at : found) out.push_back(label(document, at));
    return out;
}

}  // namespace kesl::config
