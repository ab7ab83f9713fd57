#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "kesl/incident/incident_reporter.h"

namespace kesl::incident {

// Turns every error and critical line of its logger into a "log_error" incident keyed by
// the line's source file and line number.
class IncidentSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit IncidentSink(std::shared_ptr<IncidentReporter> reporter);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::shared_ptr<IncidentReporter> m_reporter;
    std::atomic<bool> m_converting{false};
};

}  // namespace kesl::incident
