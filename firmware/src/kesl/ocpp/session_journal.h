#pragma once

// The station's one durable store of what its OCPP services keep across a restart beside the
// stack's database, the charging reports and the 2.0.1 transaction store: entries named by a kind
// and a key, each a small JSON body, in one SQLite file. Every entry written takes the next number
// (a sequence that only grows) and is durable once the call returns (synchronous commit); the
// changes of one batch share one commit, and a batch that changes nothing commits nothing. Bodies
// are read back as written; their readers check every number.
//
// The files the services kept before it (one JSON object per file, by key) are taken up once, by
// takeUpFiles: their entries become the kind's, and the files go, in one step that a kill at any
// instant leaves either undone or done.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

struct sqlite3;

namespace kesl {

class SessionJournal {
public:
    // The file in a station's ocpp/ folder.
    static constexpr const char* kFileName = "session-journal.db";

    struct Entry {
        int64_t seq = 0;
        std::string key;
        std::string body;  // JSON text
    };

    // One commit's changes, applied in order.
    class Batch {
    public:
        void put(const std::string& kind, const std::string& key, const nlohmann::json& body);
        void erase(const std::string& kind, const std::string& key);
        // Erased only while it is the entry numbered `seq` (not written again since).
        void erase(const std::string& kind, const std::string& key, int64_t seq);
        // The kind holds these entries and no other.
        void replace(const std::string& kind, const nlohmann::json& object);
        // An input for the numbered log: it takes the next number, in the batch's order.
        void append(const nlohmann::json& input);
        // Every input up to `number` is applied, its effects in this commit or before: the mark
        // moves there (never back) and those inputs leave the log.
        void applyThrough(int64_t number);
        bool empty() const { return m_changes.empty(); }

    private:
        friend class SessionJournal;
        struct Change {
            enum { Put, Erase, EraseSeq, EraseKind, Append, ApplyThrough } what;
            std::string kind;
            std::string key;
            std::string body;
            int64_t seq;
        };
        std::vector<Change> m_changes;
    };

    // A legacy file of the ocpp/ folder and the kind its entries become. A note file (its being
    // there is what it says) becomes the one entry "" of its kind.
    struct KeptFile {
        const char* file;
        const char* kind;
        bool note = false;
    };

    SessionJournal() = default;
    ~SessionJournal();
    SessionJournal(const SessionJournal&) = delete;
    SessionJournal& operator=(const SessionJournal&) = delete;

    // Opens the journal (created when missing). A file that does not read as a journal is logged
    // and set aside as <file>.damaged, and a new one begun. False when none can be opened: every
    // change then fails.
    bool open(const std::filesystem::path& file);
    void close();
    bool isOpen() const;

    // Durable on return; false (logged) when the change could not be committed.
    bool put(const std::string& kind, const std::string& key, const nlohmann::json& body);
    bool erase(const std::string& kind, const std::string& key);
    bool commit(const Batch& batch);
    // Likewise; `appended`: the number the batch's last input took (unchanged when it appends none).
    bool commit(const Batch& batch, int64_t& appended);

    // The kind's entries, oldest change first.
    std::vector<Entry> entries(const std::string& kind) const;
    // The kind's entries as one JSON object by key; a body that does not parse is logged and left
    // out alone.
    nlohmann::json object(const std::string& kind) const;
    bool contains(const std::string& kind, const std::string& key) const;
    // The number of the last change committed (0: none yet).
    int64_t lastSeq() const;

    // The numbered input log: the inputs appended and not yet applied, oldest first (their
    // bodies as kept: reading them is the caller's), and the number they are applied through.
    // Numbers are never given twice, also once the inputs they named have left the log.
    struct Input {
        int64_t number = 0;
        std::string body;
    };
    std::vector<Input> unapplied() const;
    int64_t appliedThrough() const;
    // The number of the last input appended (0: none yet).
    int64_t lastInput() const;

    // Takes up the files of folder that an earlier version kept: each once. Their entries and a
    // mark that the file was taken share one commit; the file is removed after it (a file found
    // again once marked is only removed). A file that does not read as a JSON object is logged and
    // removed with nothing taken. Returns how many files were taken.
    size_t takeUpFiles(const std::filesystem::path& folder, const std::vector<KeptFile>& files);

private:
    // SQLITE_OK, or what kept the file from opening as a journal
    int openFile(const std::filesystem::path& file);
    bool commitLocked(const Batch& batch, int64_t* appended);

    mutable std::mutex m_lock;
    sqlite3* m_db = nullptr;
    std::filesystem::path m_file;
};

}  // namespace kesl
