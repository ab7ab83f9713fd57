/*
 * Lets meter tests run without the real charge-point, device and LED managers: a test sets what
 * the fakes report, runs the code under test, then reads back what that code told them. Calls
 * reach a fake through its port slot from construction to destruction, so it must exist before the
 * code that looks it up and outlive that code's calls. Each fake guards its lists and settings
 * with its own mutex and its getters return copies, so a test may look while another thread still
 * reports.
 */
#pragma once

// Test helpers: stand-ins behind the narrow interfaces the energy-meter manager uses of the
// charge-point manager, the device model and the LEDs; each installs itself in its slot while
// it lives. Plus the process's configuration in a scratch directory and a settable UTC clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/energymeter/energymeter_ports.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/led/led_effect_port.h"

namespace testsupport {

class FakeMeterCPs : public kesl::EnergymeterCPPort {
public:
    struct Pause {
        kesl::cp::InternalId cp;
        bool pause;
        std::string reason;
        bool operator==(const Pause& o) const { return cp == o.cp && pause == o.pause && reason == o.reason; }
    };

    FakeMeterCPs() { kesl::energymeterCPSlot().install(this); }
    ~FakeMeterCPs() override { kesl::energymeterCPSlot().uninstall(this); }

    void add(uint32_t id, zyl::Optional<uint32_t> zone = {}) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Indexing creates a default status for a new id and leaves an existing one as it is; the
        // zone is appended either way, so adding an id twice lists two zones.
        m_status[kesl::cp::InternalId(id)];
        m_zones.push_back(zone);
    }
    kesl::cp::general::GeneralStatus status(uint32_t id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        // at() throws std::out_of_range for an id that was never added.
        return m_status.at(kesl::cp::InternalId(id));
    }
    std::vector<Pause> pauses() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pauses;
    }

    std::vector<zyl::Optional<uint32_t>> chargePointLedZones() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_zones;
    }
    bool editChargePointStatus(kesl::cp::InternalId cp,
                               const zyl::Function<void(kesl::cp::general::GeneralStatus&)>& edit) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_status.find(cp);
        if (it == m_status.end()) return false;
        // The edit runs with m_mutex held, and std::mutex is not recursive, so it must not call
        // back into this fake.
        edit(it->second);
        return true;
    }
    void setEmergencyPause(kesl::cp::InternalId cp, bool pause, const zyl::String& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded even for ids that were never added; repeated calls stay separate entries in
        // call order.
        m_pauses.push_back({cp, pause, reason.c_str()});
    }

private:
    mutable std::mutex m_mutex;
    std::map<kesl::cp::InternalId, kesl::cp::general::GeneralStatus> m_status;
    std::vector<zyl::Optional<uint32_t>> m_zones;
    std::vector<Pause> m_pauses;
};

// One object fills two slots, so the main meter, the tombstones and the version counter are shared
// whichever port is used.
class FakeMeterDevice : public kesl::DevicePort, public kesl::EnergymeterDevicePort {
public:
    FakeMeterDevice() {
        kesl::devicePortSlot().install(this);
        kesl::energymeterDeviceSlot().install(this);
    }
    ~FakeMeterDevice() override {
        kesl::devicePortSlot().uninstall(this);
        kesl::energymeterDeviceSlot().uninstall(this);
    }

    void setMain(zyl::Optional<kesl::cp::InternalId> id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_main = id;
    }
    std::vector<uint32_t> tombstones() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tombstones;
    }
    uint64_t version() const { return m_version.load(); }

    bool autoAuthorize() const override { return false; }
    // Pre-increment on an atomic that starts at 100: the first call returns 101, and version()
    // then reads 101 without using up a number.
    uint64_t nextSyncVersion() override { return ++m_version; }
    void addTombstone(zyl::String const& entityType, kesl::cp::InternalId const& id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(entityType, "energymeter");
        m_tombstones.push_back(id.value());
    }
    zyl::Optional<kesl::cp::InternalId> mainEnergymeterId() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_main;
    }

private:
    mutable std::mutex m_mutex;
    zyl::Optional<kesl::cp::InternalId> m_main;
    std::vector<uint32_t> m_tombstones;
    std::atomic<uint64_t> m_version{100};
};

class FakeLeds : public kesl::LEDEffectPort {
public:
    FakeLeds() { kesl::ledEffectSlot().install(this); }
    ~FakeLeds() override { kesl::ledEffectSlot().uninstall(this); }

    std::vector<std::pair<uint32_t, kesl::PersistentEffectE>> effects() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_effects;
    }
    void setPersistentEffectIfZoned(zyl::Optional<uint32_t> const& zone,
                                    kesl::PersistentEffectE effect) override {
        // A call without a zone leaves no record, so effects() lists only those that name one.
        if (!zone) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_effects.emplace_back(*zone, effect);
    }
    void setTemporaryEffectIfZoned(zyl::Optional<uint32_t> const&, kesl::TemporaryEffectE) override {}

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<uint32_t, kesl::PersistentEffectE>> m_effects;
};

// UTC milliseconds the test sets.
inline std::atomic<int64_t>& fakeUtcMs() {
    // Stands still until a test stores a new value, which then stays for the tests that follow in
    // the same process.
    static std::atomic<int64_t> now{1700000000000};
    return now;
}
inline int64_t fakeUtcClock() { return fakeUtcMs().load(); }

// The process's configuration, loaded once from a scratch directory removed at exit.
inline std::filesystem::path initMeterConfig() {
    struct Dir {
        std::filesystem::path path;
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    // Later calls find the path set and return the same file without a second init, so settings
    // changed by one test can still be there in the next.
    if (dir.path.empty()) {
        // mkdtemp overwrites the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/kesl_metercfg_XXXXXX";
        dir.path = ::mkdtemp(pattern);
        EXPECT_EQ(kesl::ConfigManager::instance().init(dir.path / "config.json"), zyl::ErrorE::Ok);
    }
    return dir.path / "config.json";
}

}  // namespace testsupport
