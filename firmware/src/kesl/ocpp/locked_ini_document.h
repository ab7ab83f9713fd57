#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tools/helpers/ini_file.h"

namespace kesl {

// Section names of the OCPP configuration documents.
extern const char* const STACK_PARAMS;  // "ChargePoint"
extern const char* const OCPP_PARAMS;   // "Ocpp"

// An OCPP configuration document behind one lock, shared by every view over it.
//
// Values changed with setPersistent() are kept in a private file (0600, replaced atomically)
// together with the value the document was built with. When the next document is built from
// an unchanged configuration the kept value is applied again; once the built value differs
// (the operator changed the configuration) the kept value is dropped.
class LockedIniDocument {
public:
    // What a view may do while it holds the lock.
    class Access {
    public:
        // The stored text; empty when absent.
        std::string get(const std::string& section, const std::string& key) const;
        // A value for this document's life; false when the text holds a line break.
        bool set(const std::string& section, const std::string& key, const std::string& value);
        // A value kept across rebuilds; false when the text holds a line break (the document
        // keeps the value when only the file could not be written: that is logged).
        bool setPersistent(const std::string& section, const std::string& key, const std::string& value);

    private:
        friend class LockedIniDocument;
        explicit Access(LockedIniDocument& owner) : m_owner(owner) {}
        LockedIniDocument& m_owner;
    };

    // An empty persistence path keeps nothing across rebuilds.
    explicit LockedIniDocument(::ocpp::helpers::IniFile document, std::filesystem::path keptValuesPath = {});

    LockedIniDocument(const LockedIniDocument&) = delete;
    LockedIniDocument& operator=(const LockedIniDocument&) = delete;

    template <typename F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Access access(*this);
        return f(access);
    }
    template <typename F>
    auto with(F&& f) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Access access(const_cast<LockedIniDocument&>(*this));
        return f(access);
    }

    std::string get(const std::string& section, const std::string& key) const;
    bool set(const std::string& section, const std::string& key, const std::string& value);
    bool setPersistent(const std::string& section, const std::string& key, const std::string& value);
    // A copy of the whole document.
    ::ocpp::helpers::IniFile snapshot() const;

    const std::filesystem::path& keptValuesPath() const { return m_keptPath; }

private:
    struct Kept {
        std::string value;
        bool hadBase = false;  // the built document had the key
        std::string base;      // its built value
    };
    using KeyId = std::pair<std::string, std::string>;

    void applyKept();
    bool storeKept() const;

    mutable std::mutex m_mutex;
    ::ocpp::helpers::IniFile m_document;
    ::ocpp::helpers::IniFile m_built;
    std::filesystem::path m_keptPath;
    std::map<KeyId, Kept> m_kept;
};

// The kept-values file of a stack database path: "<folder>/<stem>-settings.json".
std::filesystem::path keptValuesPathFor(const std::string& databasePath);

}  // namespace kesl
