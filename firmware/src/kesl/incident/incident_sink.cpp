#include "kesl/incident/incident_sink.h"

#include <cstring>
#include <string>
#include <utility>

namespace kesl::incident {

IncidentSink::IncidentSink(std::shared_ptr<IncidentReporter> reporter) : m_reporter(std::move(reporter)) {
    set_level(spdlog::level::trace);
}

void IncidentSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (msg.level != spdlog::level::err && msg.level != spdlog::level::critical) return;
    if (!m_reporter) return;
    // A line produced while a line is being converted is not converted itself.
    if (m_converting.exchange(true)) return;

    std::string key;
    if (msg.source.filename != nullptr) {
        const char* base = std::strrchr(msg.source.filename, '/');
        key = base != nullptr ? base + 1 : msg.source.filename;
    } else {
        key = "unknown";
    }
    key += ':';
    key += std::to_string(msg.source.line);
    try {
        m_reporter->report(key, "log_error", std::string(msg.payload.data(), msg.payload.size()));
    } catch (...) {
        m_converting.store(false);
        throw;
    }
    m_converting.store(false);
}

}  // namespace kesl::incident
