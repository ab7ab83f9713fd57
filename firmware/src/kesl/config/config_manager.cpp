/*
 * Owns the one configuration document of the process, loads it at the start and writes it back
 * without losing text the user wrote. init() parses the file or falls back to its backup or to
 * generated defaults; finishLoad() migrates a loaded document and may open a StartCheck. While
 * that check exists, a save first goes through reportLosses(), which keeps a copy of the file's
 * text and logs what is gone. beginEdit() and endEdit() bracket changes that are not the start's,
 * so they are not taken for losses, and endStart() closes the check. Access is guarded by one
 * recursive mutex, which public methods take and helpers expect.
 */
#include "kesl/config/config_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kesl/config/config_defaults.h"
#include "kesl/config/config_load_report.h"
#include "kesl/config/config_migration.h"
#include "kesl/config_safe_load.h"
#include "log/logging.h"
#include "parsers/json.h"

namespace kesl {

using json = nlohmann::json;

namespace {

// An empty file is a success with an empty text; false means it could not be opened or a read
// failed.
bool readWholeFile(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Finds the first fault of a text without building a document (any depth).
class FaultFinder : public nlohmann::json_sax<json> {
public:
    // Stays empty while no fault is found; parseConfig() reads it once the parse has stopped.
    std::string fault;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string& lastToken,
                     const nlohmann::detail::exception& error) override {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ...", without
        // the piece of the file it last read (which may be a secret)
        std::string what = error.what();
        const std::string lastRead = "; last read: '" + lastToken + "'";
        const size_t read = what.find(lastRead);
        if (read != std::string::npos) what.erase(read, lastRead.size());
        const size_t at = what.find(" at line ");
        fault = at == std::string::npos ? what : what.substr(at + 4);
        return false;
    }

private:
    bool enter() {
        // The outermost container is level 1, so exactly kJsonMaxDepth levels pass and the next
        // one is refused.
        if (++m_depth > zyl::parser::kJsonMaxDepth) {
            fault = "nested deeper than " + std::to_string(zyl::parser::kJsonMaxDepth) + " levels";
            // false stops the parse here, before a document is built from the text.
            return false;
        }
        return true;
    }
    bool leave() {
        --m_depth;
        return true;
    }
    int m_depth = 0;
};

// The parser's message without the piece of the file it last read (which may be a secret).
std::string withoutText(std::string message) {
    const std::string lastRead = "; last read: '";
    const size_t begin = message.find(lastRead);
    if (begin == std::string::npos) return message;
    // Searched from the end because the fragment itself may contain these words. What the parser
    // expected is kept; without such a part everything from the fragment on is cut.
    const size_t expected = message.rfind("; expected ");
    message.erase(begin, expected != std::string::npos && expected > begin ? expected - begin : std::string::npos);
    return message;
}

// Parses a config text into `document`; why it is no config document (with the line and
// column where there is one), empty when it is one. Nothing is logged.
std::string parseConfig(const std::string& text, json& document) {
    if (text.empty()) return "the file is empty";
    FaultFinder finder;
    try {
        // The SAX pass runs first because it yields the reason with its position; the real parse
        // below then gives just success or failure.
        if (!json::sax_parse(text, &finder) && !finder.fault.empty()) return finder.fault;
    } catch (const std::exception& e) {
        return withoutText(e.what());
    }
    // Within the depth bound now, so the parse has nothing to say
    json parsed;
    if (zyl::parser::JSON_parse(text, parsed) != zyl::ErrorE::Ok || !parsed.is_object()) {
        return "its top level is not an object";
    }
    // `document` is touched only on success, so a caller's value survives a failed parse.
    document = std::move(parsed);
    // Empty means success here, the reverse of what a bool result would suggest.
    return {};
}

bool writeNewFile(const std::string& path, const std::string& text) {
    // O_EXCL makes the call fail when the name exists, even as a symbolic link, so no file is
    // overwritten. Mode 0600 keeps the copy, which may hold secrets, to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // errno is left as open() set it: keepCopy() tells a name that was just taken (EEXIST) from
    // other failures by it.
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is repeated, and a short one goes on from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data must be on the disk before the copy counts, since the original may be replaced
    // right afterwards.
    const bool ok = done == text.size() && ::fdatasync(fd) == 0;
    // close() stands first in the condition so that it runs on failure too; a partial copy is then
    // removed instead of being left under the name.
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        return false;
    }
    // The new name reaches the disk before anything replaces the original.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A path without a folder part means the current directory.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open the folder does not fail the copy, whose content is already synced.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Stores `text` in "<path>.damaged" or the first of "<path>.damaged.1" ... ".99" that is free;
// a file that already holds the same text is used again, and no file is replaced. The name,
// or empty when no copy could be written.
std::string keepCopy(const std::filesystem::path& path, const std::string& text) {
    constexpr int kNames = 100;
    const auto nameOf = [&](int i) {
        // For config.json, 0 gives config.json.damaged, 1 gives config.json.damaged.1 and 99 the
        // last name.
        return path.native() + ".damaged" + (i == 0 ? std::string() : "." + std::to_string(i));
    };
    std::vector<std::string> free;
    // All names are looked at before anything is written, so repeated starts with the same broken
    // file reuse one copy instead of using up the names.
    for (int i = 0; i < kNames; ++i) {
        const std::string name = nameOf(i);
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as taken.
        if (std::filesystem::symlink_status(name, error).type() == std::filesystem::file_type::not_found) {
            free.push_back(name);
            continue;
        }
        std::string existing;
        if (std::filesystem::is_regular_file(name, error) && readWholeFile(name, existing) && existing == text) {
            return name;
        }
    }
    for (const std::string& name : free) {
        if (writeNewFile(name, text)) return name;
        // A name taken since the first loop leads on to the next free one. Any other error ends
        // the attempt.
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

// The loaded file while the start is checked.
struct ConfigManager::StartCheck {
    // A section (or the whole document) as it was before an edit that is not the start's.
    struct Edit {
        // Unused when `whole` is set.
        std::string section;
        bool whole = false;
        // Kept apart from `before`, because a missing section and one that holds null would
        // otherwise look alike.
        bool existed = false;
        json before;
    };

    std::filesystem::path file;  // the file the document came from
    std::string text;            // its text as read
    json loaded;                 // the document as parsed
    std::vector<config::Moved> moved;         // what the migration moved
    std::vector<config::LoadLoss> duplicates;  // members the text names twice
    std::vector<std::string> changedLater;     // JSON pointers of what others changed
    // Keys of what was logged already. Plain paths stand for losses; the prefixes "named again: "
    // and "upgraded: " let one path be reported once for each kind.
    std::set<std::string> reported;
    std::string kept;  // the copy of `text`, once written
    // The thread that ran the load; its changes count as the start's own.
    std::thread::id starter;
    bool ended = false;            // endStart() came while no copy could be written
    bool refusalLogged = false;
    // A map by number, because several edits can be open at once.
    std::map<uint64_t, Edit> edits;
    // Starts at 1, since beginEdit() returns 0 for "nothing to note".
    uint64_t nextEdit = 1;

    // Changes of another thread, and any once the start has ended, are not the start's.
    bool foreign() const { return ended || std::this_thread::get_id() != starter; }
};

const char* const ConfigManager::CONFIG_VERSION = "1.0";
// sectionConst() points here for a missing section, so it must live as long as any section handed
// out.
const json ConfigManager::s_emptyObject = json::object();

ConfigManager& ConfigManager::instance() {
    // Constructed on the first call, which the language makes thread-safe.
    static ConfigManager manager;
    return manager;
}

// `from` is the file the text came from, which is the backup when the config itself was unusable.
// The caller holds the lock and has already put the parsed document into m_document.
zyl::ErrorE ConfigManager::finishLoad(const std::filesystem::path& from, std::string text, bool checkStart) {
    bool migrated = false;
    if (checkStart) {
        m_startCheck = std::make_unique<StartCheck>();
        m_startCheck->file = from;
        m_startCheck->text = std::move(text);
        // Must be copied before the migration changes m_document: this is the state that losses
        // are measured against.
        m_startCheck->loaded = *m_document;
        m_startCheck->starter = std::this_thread::get_id();
        // Taken from the text, because the parsed document no longer shows a name that was
        // repeated.
        m_startCheck->duplicates = config::findDuplicates(m_startCheck->text);
        migrated = config::migrateDocument(*m_document, &m_startCheck->moved);
        // Asked after the migration, so that keys it has renamed are not called unread under their
        // old names.
        for (const std::string& path : config::unreadKeys(*m_document)) {
            LOG_WARN("[ConfigManager] {}: {} is not a key the station reads; left in the file, not used",
                     from.string(), path);
        }
    } else {
        migrated = migrateConfig();
    }
    // Without a copy of what the migration loses, the file stays as it is (said by reportLosses).
    if (migrated && (!m_startCheck || reportLosses())) {
        // Written directly, since saveLocked() refuses while m_initialized is still false.
        if (writeDocument() == zyl::ErrorE::Ok) {
            LOG_INFO("[ConfigManager] Migrated legacy config keys \u2192 new shape, saved");
        } else {
            // The load still succeeds: the migrated document is in memory and in use.
            LOG_WARN("[ConfigManager] Migrated config but failed to persist to {}", m_path.string());
        }
    }
    m_initialized = true;
    return zyl::ErrorE::Ok;
}

ConfigManager::ConfigManager() : m_document(std::make_unique<json>()) {}

// Defined here because StartCheck is a complete type only in this file, and destroying its owner
// needs that.
ConfigManager::~ConfigManager() = default;

zyl::ErrorE ConfigManager::writeDocument() {
    // A file that did not parse has no place in the backup, which keeps the last good text
    // (the start said so, and where the file's text is kept).
    if (m_fileUnusable) {
        std::string current;
        // The backup is spared only while the disk still holds the text that failed to parse; if
        // the file has been replaced since, the ordinary save is used.
        const bool same = readWholeFile(m_path, current) && current == m_unusableText;
        const zyl::ErrorE result = same ? zyl::parser::JSON_save_keeping_backup(m_path, *m_document)
                                        : zyl::parser::JSON_save(m_path, *m_document);
        if (result == zyl::ErrorE::Ok) {
            // Cleared only after a successful save, so a failed one is repeated the same way.
            m_fileUnusable = false;
            m_unusableText.clear();
        }
        return result;
    }
    return zyl::parser::JSON_save(m_path, *m_document);
}

// Returns true when the document may be saved: nothing new is lost, or a copy of the file's text
// exists. `final` also logs the upgrades, which earlier calls just secure with a copy.
bool ConfigManager::reportLosses(bool final) {
    StartCheck& check = *m_startCheck;
    // Each loss goes with the key under which it will be remembered in `reported`.
    std::vector<std::pair<std::string, config::LoadLoss>> losses;
    for (const config::LoadLoss& loss : check.duplicates) {
        const std::string key = "named again: " + loss.path;
        if (check.reported.count(key) == 0) losses.emplace_back(key, loss);
    }
    for (config::LoadLoss& loss : config::findLosses(check.loaded, *m_document, check.moved, check.changedLater)) {
        if (check.reported.count(loss.path) == 0) losses.emplace_back(loss.path, std::move(loss));
    }
    // A value the upgrade moved or rewrote is named once the start's owners have read it (what
    // one of them replaces is named as such instead); the text is kept before it is saved.
    const auto named = [&](const std::string& path) {
        // Works on labels: "led" covers "led"."mode" and "led"[0], since the next character must
        // be a dot or a bracket.
        const auto covers = [&](const std::string& at) {
            return path.compare(0, at.size(), at) == 0 &&
                   (path.size() == at.size() || path[at.size()] == '.' || path[at.size()] == '[');
        };
        // An upgrade is left out when a loss at its place or above it was logged earlier or is
        // about to be.
        return std::any_of(check.reported.begin(), check.reported.end(), covers) ||
               std::any_of(losses.begin(), losses.end(), [&](const auto& l) { return covers(l.second.path); });
    };
    std::vector<config::LoadLoss> upgrades;
    for (config::LoadLoss& upgrade : config::findUpgrades(check.loaded, *m_document, check.moved)) {
        if (check.reported.count("upgraded: " + upgrade.path) == 0 && !named(upgrade.path)) {
            upgrades.push_back(std::move(upgrade));
        }
    }
    if (losses.empty() && upgrades.empty()) return true;
    // One copy serves the whole check. It is made before any line that names it and before the
    // caller saves over the file.
    if (check.kept.empty()) check.kept = keepCopy(check.file, check.text);
    if (check.kept.empty()) {
        // Saves can come again and again while no copy can be written, so the error is logged once
        // and repeats go to the debug level.
        if (!check.refusalLogged) {
            LOG_ERROR("[ConfigManager] {}: {} value(s) of the file would be replaced ({} first) and no copy of its "
                      "text could be written; not saved until one can be",
                      check.file.string(), losses.size() + upgrades.size(),
                      losses.empty() ? upgrades.front().path : losses.front().second.path);
        } else {
            LOG_DEBUG("[ConfigManager] {}: still no copy of its text; not saved", check.file.string());
        }
        check.refusalLogged = true;
        return false;
    }
    for (const auto& [key, loss] : losses) {
        LOG_WARN("[ConfigManager] {}: {}; the file's text is kept in {}", check.file.string(), config::describe(loss),
                 check.kept);
        // Remembered after logging, so that later saves do not repeat the line.
        check.reported.insert(key);
    }
    // Upgrades are not marked as reported here, so the final call still finds them.
    if (!final) return true;
    for (const config::LoadLoss& upgrade : upgrades) {
        LOG_WARN("[ConfigManager] {}: {}; the file's text is kept in {}", check.file.string(),
                 config::describe(upgrade), check.kept);
        check.reported.insert("upgraded: " + upgrade.path);
    }
    return true;
}

// Call it with the lock held and before the change, then hand the number to endEdit() after it. 0
// means that no check is running or that the change is the start's own.
uint64_t ConfigManager::beginEdit(const char* name) {
    if (!m_startCheck || !m_startCheck->foreign()) return 0;
    StartCheck& check = *m_startCheck;
    // What the start lost so far is named before the edit can cover it.
    if (!check.ended) (void)reportLosses();
    StartCheck::Edit edit;
    // A null name stands for an edit of the whole document.
    edit.whole = name == nullptr;
    if (edit.whole) {
        edit.existed = true;
        edit.before = *m_document;
    } else {
        edit.section = name;
        const auto it = m_document->is_object() ? m_document->find(edit.section) : m_document->end();
        edit.existed = m_document->is_object() && it != m_document->end();
        if (edit.existed) edit.before = *it;
    }
    // Numbers are not reused within a check, so an old one cannot close a newer edit.
    const uint64_t id = check.nextEdit++;
    check.edits.emplace(id, std::move(edit));
    return id;
}

void ConfigManager::endEdit(uint64_t id) noexcept {
    // Also covers an edit during which the check was closed: there is nothing left to note it in.
    if (id == 0 || !m_startCheck) return;
    StartCheck& check = *m_startCheck;
    const auto found = check.edits.find(id);
    if (found == check.edits.end()) return;
    try {
        const StartCheck::Edit& edit = found->second;
        std::vector<std::string> changed;
        if (edit.whole) {
            config::changedPaths(edit.before, *m_document, json::json_pointer(), changed);
        } else {
            const json::json_pointer at = json::json_pointer() / edit.section;
            const auto it = m_document->is_object() ? m_document->find(edit.section) : m_document->end();
            const bool exists = m_document->is_object() && it != m_document->end();
            // A section present before and after is compared in depth, so only the members that
            // changed are excused from the loss report.
            if (edit.existed && exists) {
                config::changedPaths(edit.before, *it, at, changed);
            } else if (edit.existed || exists) {
                // A section that was added or removed is noted as a whole.
                changed.push_back(at.to_string());
            }
        }
        for (std::string& path : changed) {
            // Repeated edits of one value would otherwise make the list grow with each of them.
            if (std::find(check.changedLater.begin(), check.changedLater.end(), path) == check.changedLater.end()) {
                check.changedLater.push_back(std::move(path));
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR("[ConfigManager] Change of another thread not noted: {}", e.what());
    }
    // Comes last because `edit` refers into this entry; it also runs when noting the change
    // failed.
    check.edits.erase(found);
}

void ConfigManager::endStart() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A second call, or one without a check, does nothing.
    if (!m_startCheck || m_startCheck->ended) return;
    if (reportLosses(true)) {
        // Everything is named and the text is kept, so saves from now on skip the check.
        m_startCheck.reset();
    } else {
        // No copy could be written, so the check stays. foreign() now holds for every thread, and
        // saveLocked() tries again with each save.
        m_startCheck->ended = true;
    }
}

bool ConfigManager::checkingStart() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_startCheck && !m_startCheck->ended;
}

zyl::ErrorE ConfigManager::init(const std::filesystem::path& path, bool checkStart) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A repeated call keeps the first path and document and still reports Ok.
    if (m_initialized) {
        LOG_WARN("[ConfigManager] Already initialized");
        return zyl::ErrorE::Ok;
    }
    m_path = path;
    LOG_INFO("[ConfigManager] Initializing with path: {}", m_path.string());

    // Errors other than "not found" (no permission on a directory ...) throw.
    if (std::filesystem::status(m_path).type() != std::filesystem::file_type::not_found) {
        // The file's text is copied where no save reaches before anything replaces it.
        std::string text;
        // A directory or an unreadable file ends the start instead of being replaced by defaults,
        // because its content could not be kept.
        if (!std::filesystem::is_regular_file(m_path) || !readWholeFile(m_path, text)) {
            LOG_ERROR("[ConfigManager] Config {} cannot be read and is left as it is; start refused", m_path.string());
            return zyl::ErrorE::ReadError;
        }
        json loaded;
        const std::string reason = parseConfig(text, loaded);
        if (reason.empty()) {
            *m_document = std::move(loaded);
            LOG_INFO("[ConfigManager] Loaded existing config from {}", m_path.string());
            return finishLoad(m_path, std::move(text), checkStart);
        }
        std::string kept;
        // An empty file has no text worth keeping, so the start goes on without a copy.
        if (!text.empty()) {
            kept = keepCopy(m_path, text);
            if (kept.empty()) {
                LOG_ERROR("[ConfigManager] Config {} could not be parsed ({}) and no copy of it could be written; "
                          "start refused, the file is left as it is",
                          m_path.string(), reason);
                // Returned before anything is renamed or written, so the file is still as it was
                // found.
                return zyl::ErrorE::WriteError;
            }
        }
        const std::string keptText = kept.empty() ? std::string() : "; its text is kept in " + kept;
        const std::filesystem::path backupPath = m_path.native() + ".backup";
        const bool hadBackup = std::filesystem::exists(backupPath);
        std::string backupText;
        if (hadBackup && !readWholeFile(backupPath, backupText)) {
            LOG_ERROR("[ConfigManager] Config {} is not usable and its backup {} cannot be read; start refused, both "
                      "files are left as they are",
                      m_path.string(), backupPath.string());
            return zyl::ErrorE::ReadError;
        }
        json backup;
        // An empty backup also fails in parseConfig() and leads on to the defaults.
        if (hadBackup && parseConfig(backupText, backup).empty()) {
            *m_document = std::move(backup);
            // The one line of this start: the saves that replace the file keep the backup as it is.
            LOG_WARN("[ConfigManager] Config {} is not usable ({}): backup {} used instead of {}{}", m_path.string(),
                     reason, backupPath.string(), m_path.string(), keptText);
            // Both are set before finishLoad(), which may already save a migrated document through
            // writeDocument().
            m_unusableText = text;
            m_fileUnusable = true;
            // The check runs on the backup's text, so copies and log lines carry the backup's
            // name.
            return finishLoad(backupPath, std::move(backupText), checkStart);
        }
        // The damaged file becomes the backup file (the next save replaces the backup; the copy
        // stays). The text of an unusable backup is kept first, like the file's.
        std::string backupNote = hadBackup ? "; the backup is empty" : "; there is no backup";
        if (!backupText.empty()) {
            const std::string keptBackup = keepCopy(backupPath, backupText);
            if (keptBackup.empty()) {
                LOG_ERROR("[ConfigManager] Backup {} is not usable either and no copy of it could be written; start "
                          "refused, both files are left as they are",
                          backupPath.string());
                return zyl::ErrorE::WriteError;
            }
            backupNote = "; the unusable backup's text is in " + keptBackup;
        }
        // A failed rename is not treated as an error: the texts were copied above, and the
        // defaults are saved to the same path either way.
        std::error_code error;
        std::filesystem::rename(m_path, backupPath, error);
        LOG_WARN("[ConfigManager] Failed to load config from {}, regenerating defaults: {}{}{}, the defaults are in "
                 "force",
                 m_path.string(), reason, keptText, backupNote);
    }

    // Reached when there was no file, or when neither the file nor its backup could be used.
    LOG_DEBUG("[ConfigManager] Generating default config");
    *m_document = json::object();
    zyl::ErrorE const generated = generateDefaults();
    if (generated != zyl::ErrorE::Ok) {
        LOG_CRITICAL("[ConfigManager] Failed to generate default config");
        return generated;
    }
    (*m_document)["version"] = CONFIG_VERSION;
    // No StartCheck is needed here: generated defaults have no loaded values to lose.
    zyl::ErrorE const saved = zyl::parser::JSON_save(m_path, *m_document);
    if (saved != zyl::ErrorE::Ok) {
        LOG_ERROR("[ConfigManager] Failed to save initial config to {}", m_path.string());
        // m_initialized stays false, so init() can be called again and saves are refused until
        // then.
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
    // The lock moves into the result, so the pointer stays valid and other threads wait for as
    // long as the section is held.
    return ConstSection(std::move(lock), value);
}

json ConfigManager::getSection(const zyl::String& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_document->is_object()) {
        auto const it = m_document->find(name.c_str());
        if (it != m_document->end()) {
            // A copy, which the caller may use after the lock is gone; a missing section gives an
            // empty object.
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
    // Comes before the lookup, so that a section created just below is recorded as one that did
    // not exist.
    const uint64_t edit = beginEdit(name.c_str());
    auto it = m_document->find(name.c_str());
    if (it == m_document->end()) {
        it = m_document->emplace(name.c_str(), json::object()).first;
    }
    // Set when the section is handed out, because writes through it are not observed here; a
    // caller that changes nothing still causes a save.
    m_dirty = true;
    return Section(std::move(lock), &*it, this, edit);
}

ConfigManager::Section ConfigManager::arraySection(const zyl::String& name) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    const uint64_t edit = beginEdit(name.c_str());
    json& value = (*m_document)[name.c_str()];
    // A new member is null at this point, so this creates the array as well as replacing a value
    // of another type.
    if (!value.is_array()) {
        value = json::array();
    }
    m_dirty = true;
    return Section(std::move(lock), &value, this, edit);
}

void ConfigManager::setSection(const zyl::String& name, const json& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    const uint64_t edit = beginEdit(name.c_str());
    (*m_document)[name.c_str()] = value;
    // The change is complete at once, so the edit ends here; section() and arraySection() pass its
    // number on instead.
    endEdit(edit);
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

// Expects the lock to be held by save() or saveIfDirty().
zyl::ErrorE ConfigManager::saveLocked() {
    if (!m_initialized) {
        // No path yet: writing would invent a file.
        LOG_ERROR("[ConfigManager] Failed to save config to {}", m_path.string());
        return zyl::ErrorE::NotInitialized;
    }
    if (m_startCheck) {
        // m_dirty is left as it was, so unsaved changes are tried again by the next saveIfDirty().
        // Once the start has ended, the upgrades are named here too.
        if (!reportLosses(m_startCheck->ended)) return zyl::ErrorE::WriteError;
        if (m_startCheck->ended) m_startCheck.reset();  // kept at last, or nothing lost any more
    }
    zyl::ErrorE const result = writeDocument();
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("[ConfigManager] Failed to save config to {}", m_path.string());
        return result;
    }
    // Cleared only after the file was written.
    m_dirty = false;
    LOG_DEBUG("[ConfigManager] Config saved to {}", m_path.string());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE ConfigManager::generateDefaults() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    // One edit covers the whole document, since several sections change together. During init() no
    // check exists and the number is 0.
    const uint64_t edit = beginEdit(nullptr);
    (*m_document)["version"] = CONFIG_VERSION;
    // Top-level members outside this list are left as they are.
    for (const char* name : config::GENERATED_SECTIONS) {
        config::buildDefaultSection(*m_document, name);
    }
    endEdit(edit);
    return zyl::ErrorE::Ok;
}

void ConfigManager::generateDefaultSection(const zyl::String& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_document->is_object()) {
        *m_document = json::object();
    }
    const uint64_t edit = beginEdit(name.c_str());
    // A name outside the generated sections changes nothing, and the result is not passed on.
    config::buildDefaultSection(*m_document, name.c_str());
    endEdit(edit);
}

bool ConfigManager::migrateConfig() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The whole document is noted, because a migration may move values between sections.
    const uint64_t edit = beginEdit(nullptr);
    const bool changed = config::migrateDocument(*m_document);
    endEdit(edit);
    return changed;
}

std::string& configPathStorage() {
    // The path in force until setConfigPath() gives another, relative to the working directory.
    static std::string path = "./config.json";
    return path;
}

void setConfigPath(const char* text) {
    // A null or empty argument keeps the path that is set.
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
    // 0 stands for no id. A parsed 7 gives id 7; 0, -1, 7.0 and "7" give an empty result. A json
    // built in code from a signed int is not number_unsigned and is refused as well.
    if (!value.is_number_unsigned() || !config::readNumber(value, number) || number == 0) {
        return {};
    }
    return kesl::cp::InternalId(number);
}

json encodeInternalIdOptional(const zyl::Optional<kesl::cp::InternalId>& id) {
    if (!id.hasValue()) {
        // Null is read back as empty by parseInternalIdOptional(), so a missing id survives the
        // round trip.
        return nullptr;
    }
    return json(id->value());
}

}  // namespace kesl
