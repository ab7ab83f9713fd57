/*
 * Keeps each report of a driver in arrival order: wire() passes the recorder's address as the
 * callback argument, callback() casts it back and appends under the mutex, and reports() hands out
 * a copy. The recorder must stay alive and in place as long as the driver may report.
 */
#pragma once

// Test helper: records what a meter driver hands to its status callback.

#include <mutex>
#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"

namespace testsupport {

struct MeterReport {
    zyl::driver::energymeter::Measurement measurement;
    zyl::driver::energymeter::ConnectionStateE state;
};

class MeterRecorder {
public:
    // Gives the driver this recorder as its callback.
    void wire(zyl::driver::energymeter::EnergymeterDeviceBase& driver) {
        driver.setArg(this);
        driver.setStatusUpdateCb(&MeterRecorder::callback);
    }

    std::vector<MeterReport> reports() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    size_t count() const { return reports().size(); }
    // Needs at least one report, since back() on an empty vector is undefined; check count()
    // first.
    MeterReport last() const { return reports().back(); }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }

    static void callback(zyl::driver::energymeter::Measurement measurement,
                         zyl::driver::energymeter::ConnectionStateE state, void* arg) {
        auto* self = static_cast<MeterRecorder*>(arg);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_reports.push_back({measurement, state});
    }

private:
    mutable std::mutex m_mutex;
    std::vector<MeterReport> m_reports;
};

}  // namespace testsupport
