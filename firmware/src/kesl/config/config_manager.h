#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/string.h"

namespace kesl {

// Owner of the config.json document. Each component reads and writes its own
// top-level section through a handle that holds the manager's lock; the lock is
// recursive and the innermost lock of the service (take no other lock while a
// handle is alive). Nothing is written unless a caller saves.
class ConfigManager {
public:
    // Access to one section while the manager's lock is held. The value is reachable
    // only through a named handle, so no reference into the document outlives the lock.
    template <typename J>
    class SectionHandle {
    public:
        SectionHandle(SectionHandle&& other) noexcept
            : m_lock(std::move(other.m_lock)),
              m_value(other.m_value),
              m_manager(std::exchange(other.m_manager, nullptr)),
              m_edit(other.m_edit) {}
        SectionHandle& operator=(SectionHandle&&) = delete;
        SectionHandle(const SectionHandle&) = delete;
        SectionHandle& operator=(const SectionHandle&) = delete;
        ~SectionHandle() {
            if (m_manager != nullptr) m_manager->endEdit(m_edit);
        }

        J& operator*() & { return *m_value; }
        J* operator->() & { return m_value; }
        J& get() & { return *m_value; }
        // Not on a temporary handle: the lock would end before the reference does.
        J& operator*() && = delete;
        J* operator->() && = delete;
        J& get() && = delete;

    private:
        friend class ConfigManager;
        SectionHandle(std::unique_lock<std::recursive_mutex> lock, J* value, ConfigManager* manager = nullptr,
                      uint64_t edit = 0)
            : m_lock(std::move(lock)), m_value(value), m_manager(edit != 0 ? manager : nullptr), m_edit(edit) {}

        std::unique_lock<std::recursive_mutex> m_lock;
        J* m_value;
        ConfigManager* m_manager;  // told when the handle ends an edit that is not the start's
        uint64_t m_edit;
    };

    using ConstSection = SectionHandle<const nlohmann::json>;
    using Section = SectionHandle<nlohmann::json>;

    // Value of the root key "version" in a generated document.
    static const char* const CONFIG_VERSION;
    // Stands for an absent section in read access.
    static const nlohmann::json s_emptyObject;

    // The process-wide manager. Further instances exist only in tests.
    static ConfigManager& instance();

    ConfigManager();
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Loads `path` (or its backup) and migrates it, or generates and writes the
    // defaults when there is no loadable file. The text of a file that does not load is
    // first copied to "<path>.damaged" (or ".damaged.N"), which no save touches; a file
    // that cannot be read or copied fails the call and stays as it is. A second call after
    // success does nothing.
    // With `checkStart` (the service's start), keys of a loaded file that nothing reads are
    // logged, and until endStart() every key or value of the file that the start (the
    // migration and the calling thread) drops or replaces is logged once, with the value in
    // force, and so is a member named twice in one object; before the first save that loses
    // one, the file's text is copied the same way (a save is refused while no copy can be
    // written). What other threads change meanwhile is taken as asked for.
    zyl::ErrorE init(const std::filesystem::path& path, bool checkStart = false);
    // Ends the start's check: what the start lost of the loaded file is logged (and the text
    // kept) now, later changes are taken as asked for. Where no copy of the text could be
    // written, saves stay refused until one can be, or until the document again holds what
    // the file held.
    void endStart();
    // True while the start's check runs: the check names what the file held that the
    // station cannot use.
    bool checkingStart() const;

    ConstSection sectionConst(const zyl::String& name) const;
    // Copy of the section; an empty object when absent.
    nlohmann::json getSection(const zyl::String& name) const;
    // Creates an empty object when absent; marks the document dirty.
    Section section(const zyl::String& name);
    // Creates an empty array when absent or not an array; marks the document dirty.
    Section arraySection(const zyl::String& name);
    void setSection(const zyl::String& name, const nlohmann::json& value);

    void markDirty() { m_dirty = true; }
    bool dirty() const { return m_dirty; }
    bool initialized() const { return m_initialized; }
    // The file given to init(); empty before.
    const std::filesystem::path& path() const { return m_path; }

    zyl::ErrorE saveIfDirty();
    zyl::ErrorE save();

    // Replaces the generated sections and "version" with their defaults; other
    // sections ("rs485", "services", ...) are kept.
    zyl::ErrorE generateDefaults();
    // Replaces one of the generated sections with its default; other names change nothing.
    void generateDefaultSection(const zyl::String& name);
    // Upgrades older layouts in place; true when something changed.
    bool migrateConfig();

private:
    struct StartCheck;

    zyl::ErrorE saveLocked();
    // Writes the document to the file, after backing up the file's text when it parses.
    zyl::ErrorE writeDocument();
    // Migrates the loaded document (saved when it changed) and marks the manager initialised;
    // `text` is what `from` held.
    zyl::ErrorE finishLoad(const std::filesystem::path& from, std::string text, bool checkStart);
    // Logs what the document lost of the loaded file since the last call, after keeping the
    // file's text; false when there was a loss and no copy could be written. What the upgrade
    // moved or rewrote needs the copy as well and is logged when `final` (the start's end).
    bool reportLosses(bool final = false);
    // An edit of one section (all of the document for a null name) that is not the start's:
    // its changes are left out of the start's check. 0 when there is nothing to note.
    uint64_t beginEdit(const char* name);
    void endEdit(uint64_t edit) noexcept;

    std::filesystem::path m_path;
    std::unique_ptr<nlohmann::json> m_document;
    mutable std::recursive_mutex m_mutex;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_dirty{false};
    std::unique_ptr<StartCheck> m_startCheck;
    // The file did not parse (its text, already kept, is `m_unusableText`) and is not yet replaced.
    bool m_fileUnusable = false;
    std::string m_unusableText;
};

// Path of config.json, "./config.json" until set. Set before threads start.
std::string& configPathStorage();
// Null or empty text keeps the stored value.
void setConfigPath(const char* text);
// Path of the firmware database file, "database" until set.
std::string& databasePathStorage();
void setDatabasePath(const char* text);

// A JSON unsigned integer from 1 to 4294967295 gives that identifier; anything else
// (null, 0, signed, negative, fractional, too large, text ...) gives an empty optional.
zyl::Optional<kesl::cp::InternalId> parseInternalIdOptional(const nlohmann::json& value);
// An identifier as a JSON unsigned integer, an empty optional as null.
nlohmann::json encodeInternalIdOptional(const zyl::Optional<kesl::cp::InternalId>& id);

}  // namespace kesl
