#include "kesl/incident/incident_reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <utility>

#include "kesl/config_safe_load.h"
#include "parsers/json.h"

namespace kesl::incident {

using json = nlohmann::json;

namespace {

uint64_t systemUtcSeconds() { return static_cast<uint64_t>(::time(nullptr)); }

// Writes all of `text` to `fd`; false on any error.
bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void appendLine(std::string& out, const json& value) {
    // Invalid UTF-8 in a message is replaced, so one bad text cannot freeze the spool.
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
}

}  // namespace

IncidentReporter*& instanceSlot() {
    static IncidentReporter* slot = nullptr;
    return slot;
}

IncidentReporter::IncidentReporter(std::string spoolPath, Clock clock, Clock utcClock)
    : spoolPath(std::move(spoolPath)),
      clock(std::move(clock)),
      utcClock(utcClock ? std::move(utcClock) : Clock(systemUtcSeconds)) {}

json IncidentReporter::incidentToJson(const Incident& incident) {
    return json{
        {"count_delta", incident.count_delta}, {"first_ts_utc", incident.first_ts_utc},
        {"key", incident.key},                 {"last_ts_utc", incident.last_ts_utc},
        {"message", incident.message},         {"type", incident.type},
    };
}

bool IncidentReporter::incidentFromJson(const json& j, Incident& out) {
    if (!j.is_object()) return false;
    try {
        auto text = [&](const char* name, std::string& field) {
            auto const it = j.find(name);
            if (it == j.end() || !it->is_string()) return false;
            field = it->get<std::string>();
            return true;
        };
        auto number = [&](const char* name, auto& field) {
            auto const it = j.find(name);
            return it != j.end() && config::readNumber(*it, field);
        };
        return text("key", out.key) && text("type", out.type) && text("message", out.message) &&
               number("count_delta", out.count_delta) && number("first_ts_utc", out.first_ts_utc) &&
               number("last_ts_utc", out.last_ts_utc);
    } catch (...) {
        return false;
    }
}

void IncidentReporter::loadSpool() {
    if (spoolPath.empty()) return;
    std::ifstream in(spoolPath, std::ios::binary);
    if (!in) return;
    std::lock_guard<std::mutex> lock(mutex);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        json value;
        if (zyl::parser::JSON_parse(line, value) != zyl::ErrorE::Ok) continue;
        if (value.is_object() && value.size() == 1 && value.contains("dropped_count")) {
            config::readNumber(value["dropped_count"], droppedCount);
            continue;
        }
        Incident incident;
        if (incidentFromJson(value, incident)) pending.push_back(std::move(incident));
    }
}

void IncidentReporter::report(const std::string& key, const std::string& type, const std::string& message) {
    const uint64_t nowMs = clock();
    const uint64_t nowUtc = utcClock();
    std::lock_guard<std::mutex> lock(mutex);

    auto const it = keys.find(key);
    if (it != keys.end()) {
        KeyState& state = it->second;
        lru.splice(lru.begin(), lru, state.lruPos);
        state.lastSeenUtc = nowUtc;
        state.pendingCount += 1;
        state.totalCount += 1;
        state.message = message;
        if (state.type.empty()) state.type = type;
        if (nowMs - state.lastRollupMs >= rollupIntervalMs && state.pendingCount != 0) {
            appendRollup(key, state, nowUtc, nowMs);
        }
    } else {
        evictIfNeeded();
        lru.push_front(key);
        KeyState state;
        state.type = type;
        state.message = message;
        state.pendingCount = 0;
        state.lastRollupMs = nowMs;
        state.windowStartUtc = nowUtc;
        state.lastSeenUtc = nowUtc;
        state.firstSeenUtc = nowUtc;
        state.totalCount = 1;
        state.lruPos = lru.begin();
        keys.emplace(key, std::move(state));
        appendPendingCapped(Incident{key, type, message, 1, nowUtc, nowUtc});
    }

    if (dirty) {
        persist();
        dirty = false;
    }
}

std::vector<Incident> IncidentReporter::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Incident> out;
    out.reserve(keys.size());
    for (const auto& entry : keys) {
        const KeyState& state = entry.second;
        out.push_back(
            Incident{entry.first, state.type, state.message, state.totalCount, state.firstSeenUtc, state.lastSeenUtc});
    }
    return out;
}

Batch IncidentReporter::takePending() {
    std::lock_guard<std::mutex> lock(mutex);
    Batch batch;
    if (pending.empty() && !inflight.empty()) return batch;
    if (!inflight.empty()) {
        pending.insert(pending.begin(), inflight.begin(), inflight.end());
        inflight.clear();
    }
    batch.incidents = std::move(pending);
    pending.clear();
    batch.dropped_count = droppedCount;
    droppedCount = 0;
    inflight = batch.incidents;
    persist();
    return batch;
}

void IncidentReporter::requeue(Batch&& batch) {
    std::lock_guard<std::mutex> lock(mutex);
    inflight.clear();
    pending.insert(pending.begin(), std::make_move_iterator(batch.incidents.begin()),
                   std::make_move_iterator(batch.incidents.end()));
    persist();
}

void IncidentReporter::ackInflight() {
    std::lock_guard<std::mutex> lock(mutex);
    inflight.clear();
    persist();
}

void IncidentReporter::appendRollup(const std::string& key, KeyState& state, uint64_t nowUtc, uint64_t nowMs) {
    appendPendingCapped(Incident{key, state.type, state.message, state.pendingCount, state.windowStartUtc, nowUtc});
    state.pendingCount = 0;
    state.lastRollupMs = nowMs;
    state.windowStartUtc = nowUtc;
}

void IncidentReporter::appendPendingCapped(Incident incident) {
    if (pending.size() >= maxPending) {
        pending.erase(pending.begin());
        droppedCount += 1;
    }
    pending.push_back(std::move(incident));
    dirty = true;
}

void IncidentReporter::evictIfNeeded() {
    while (keys.size() >= maxKeys && !lru.empty()) {
        const std::string victim = lru.back();
        auto const it = keys.find(victim);
        if (it != keys.end()) {
            if (it->second.pendingCount != 0) appendRollup(victim, it->second, utcClock(), clock());
            keys.erase(it);
        }
        lru.pop_back();
    }
}

// The new spool is written completely to "<spool>.tmp", synced and only then renamed over
// the spool, so a failed or interrupted write leaves the previous spool as it was.
void IncidentReporter::persist() {
    if (spoolPath.empty()) return;
    std::string text;
    try {
        for (const Incident& incident : inflight) appendLine(text, incidentToJson(incident));
        for (const Incident& incident : pending) appendLine(text, incidentToJson(incident));
        if (droppedCount != 0) appendLine(text, json{{"dropped_count", droppedCount}});
    } catch (...) {
        return;
    }

    const std::string tmpPath = spoolPath + ".tmp";
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);  // a stale temporary file may carry other permissions
    bool ok = writeAll(fd, text);
    ok = ok && ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmpPath.c_str(), spoolPath.c_str()) != 0) ::unlink(tmpPath.c_str());
}

}  // namespace kesl::incident
