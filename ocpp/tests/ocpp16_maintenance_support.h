// Test helpers of the maintenance tests: a clock that advances at once and records each wait,
// and a firmware whose transfers run curl from an argv vector.
#ifndef OCPP_TESTS_OCPP16_MAINTENANCE_SUPPORT_H
#define OCPP_TESTS_OCPP16_MAINTENANCE_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/maintenance/maintenance_clock.h"
#include "node_peer.h"
#include "support/argv_run.h"
#include "support/ocpp16_events_handler_double.h"

namespace maintenancetest {

using namespace std::chrono_literals;
using ocpp::chargepoint::IMaintenanceClock;
using ocpp::chargepoint::StopSignal;
using ocpp::types::DateTime;
using ocpp::types::Optional;
using ocpp::types::ocpp16::LogEnumType;
using ocpp::types::ocpp16::UpdateFirmwareStatusEnumType;

/** Advances at once and records each wait; while held, a wait blocks until released or stopped */
class TestClock : public IMaintenanceClock {
public:
    explicit TestClock(std::time_t start) : m_now(start) {}
    DateTime now() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return DateTime(m_now);
    }
    bool wait(std::chrono::seconds duration, const StopSignal& stop) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waits.push_back(duration.count());
        m_cv.notify_all();
        while (m_held && !stop.raised()) {
            m_cv.wait_for(lock, 5ms);
        }
        m_now += duration.count();
        return !stop.raised();
    }
    void hold(bool held) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
        m_cv.notify_all();
    }
    std::vector<long> waits() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }
    void clearWaits() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waits.clear();
    }
    bool waitForWaits(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, peertest::EVENT_TIMEOUT, [&] { return m_waits.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::time_t m_now;
    std::vector<long> m_waits;
    bool m_held = false;
};

/** The firmware's files and transfers: curl run from an argv vector against the HTTP peer */
class Firmware : public ocpp16test::EventsHandler {
public:
    std::string getDiagnostics(const Optional<DateTime>& start, const Optional<DateTime>& stop) override {
        EventsHandler::getDiagnostics(start, stop);
        return diagnostics_file;
    }
    std::string getLog(LogEnumType type, const Optional<DateTime>& start, const Optional<DateTime>& stop) override {
        EventsHandler::getLog(type, start, stop);
        return log_path;
    }
    std::string updateFirmwareRequested() override {
        EventsHandler::updateFirmwareRequested();
        return firmware_file;
    }
    bool uploadFile(const std::string& file, const std::string& url) override {
        EventsHandler::uploadFile(file, url);
        return testrun::runArgv({"curl", "-sS", "-f", "--max-time", "20", "-T", file, url}) == 0;
    }
    bool downloadFile(const std::string& url, const std::string& file) override {
        EventsHandler::downloadFile(url, file);
        return testrun::runArgv({"curl", "-sS", "-f", "--max-time", "20", "-o", file, url}) == 0;
    }
    UpdateFirmwareStatusEnumType checkFirmwareSigningCertificate(const ocpp::x509::Certificate& certificate) override {
        EventsHandler::checkFirmwareSigningCertificate(certificate);
        return check_answer;
    }

    std::string diagnostics_file;
    std::string log_path;
    std::string firmware_file;
    UpdateFirmwareStatusEnumType check_answer = UpdateFirmwareStatusEnumType::Accepted;
};

}  // namespace maintenancetest

#endif  // OCPP_TESTS_OCPP16_MAINTENANCE_SUPPORT_H
