#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesl::incident {

// One rolled-up incident; also one line of the spool and one element of an upload.
struct Incident {
    std::string key;      // "<source file base name>:<line>" for log lines, else the caller's key
    std::string type;     // "log_error", "abnormal_restart", "evse_fault", "rfid_usb_recovery"
    std::string message;  // the most recent message seen for the key
    uint32_t count_delta = 1;
    uint64_t first_ts_utc = 0;  // UNIX seconds
    uint64_t last_ts_utc = 0;   // UNIX seconds
};

struct Batch {
    std::vector<Incident> incidents;  // oldest first
    uint32_t dropped_count = 0;       // dropped since the previous batch for lack of room
};

// Rolls repeated events of one key up into a bounded stream of incidents and keeps the
// pending ones, the batch being uploaded and the dropped count in a JSON Lines spool that
// is rewritten after every change. Never logs: it sits behind the logger's incident sink.
class IncidentReporter {
public:
    // Milliseconds of a monotonic clock, or UNIX seconds of the wall clock.
    using Clock = std::function<uint64_t()>;

    static constexpr uint64_t ROLLUP_INTERVAL_MS = 300000;
    static constexpr size_t MAX_KEYS = 256;
    static constexpr size_t MAX_PENDING = 100;

    // An empty spool path keeps everything in memory. `utcClock` defaults to the system clock.
    IncidentReporter(std::string spoolPath, Clock clock, Clock utcClock = Clock());
    IncidentReporter(const IncidentReporter&) = delete;
    IncidentReporter& operator=(const IncidentReporter&) = delete;

    // Reads the spool back into the pending list; call once, before any other use.
    void loadSpool();
    void report(const std::string& key, const std::string& type, const std::string& message);
    // One entry per key held: totals since the key was created.
    std::vector<Incident> snapshot() const;
    // Hands the pending incidents to the uploader; follow with ackInflight() or requeue().
    Batch takePending();
    // Gives back a batch whose upload failed, in front of newer incidents.
    void requeue(Batch&& batch);
    // The server accepted the batch last taken.
    void ackInflight();

    static nlohmann::json incidentToJson(const Incident& incident);
    // True only for an object with all six members of the right kinds.
    static bool incidentFromJson(const nlohmann::json& j, Incident& out);

private:
    struct KeyState {
        std::string type;
        std::string message;
        uint32_t pendingCount = 0;
        uint64_t lastRollupMs = 0;
        uint64_t windowStartUtc = 0;
        uint64_t lastSeenUtc = 0;
        std::list<std::string>::iterator lruPos;
        uint32_t totalCount = 0;
        uint64_t firstSeenUtc = 0;
    };

    void persist();
    void appendRollup(const std::string& key, KeyState& state, uint64_t nowUtc, uint64_t nowMs);
    void appendPendingCapped(Incident incident);
    void evictIfNeeded();

    const std::string spoolPath;
    const uint64_t rollupIntervalMs = ROLLUP_INTERVAL_MS;
    const size_t maxKeys = MAX_KEYS;
    const size_t maxPending = MAX_PENDING;
    const Clock clock;
    const Clock utcClock;

    mutable std::mutex mutex;
    std::vector<Incident> inflight;
    std::vector<Incident> pending;
    uint32_t droppedCount = 0;
    bool dirty = false;
    std::list<std::string> lru;  // most recently reported first
    std::unordered_map<std::string, KeyState> keys;
};

// The process-wide reporter; null until the process entry stores it. Users test for null.
IncidentReporter*& instanceSlot();

}  // namespace kesl::incident
