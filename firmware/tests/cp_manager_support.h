#pragma once

// Test helpers for the charge-point manager: recording fakes behind the vendor, factory,
// LED and device interfaces, a config.json in a temporary folder, and event builders.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/cp_factory.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/current_limiter/current_consumer_base.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/led/led_effect_port.h"
#include "zyl/mutex.h"

namespace cptest {

using kesl::cp::CPEventData;
using kesl::cp::CPEventE;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;
using kesl::cp::common::CurrentFlowE;
using kesl::cp::common::StopReasonE;
using kesl::cp::common::VehicleStateE;

inline std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }

// A vendor that owns a set of charge points and records every call.
class FakeVendor : public kesl::cp::IVendorManager {
public:
    std::set<uint32_t> owned;
    std::vector<std::string> calls;
    zyl::ErrorE authorizeResult = zyl::ErrorE::Ok;
    zyl::ErrorE deauthorizeResult = zyl::ErrorE::Ok;
    // Runs inside deauthorize(id), as the charge point carries it out (once, then cleared).
    std::function<void()> duringDeauthorize;

    explicit FakeVendor(std::set<uint32_t> ids = {}) : owned(std::move(ids)) {}

    bool ownsCP(InternalId id) const override { return owned.count(id.value()) != 0; }
    zyl::ErrorE authorize(InternalId id, zyl::String const& token, AuthorizedByE source) override {
        record("authorize " + std::to_string(id.value()) + " " + text(token) + " " +
               text(kesl::cp::common::authorizedByToString(source)));
        return authorizeResult;
    }
    zyl::ErrorE deauthorize(InternalId id) override {
        record("deauthorize " + std::to_string(id.value()));
        if (duringDeauthorize) {
            auto hook = std::move(duringDeauthorize);
            duringDeauthorize = nullptr;
            hook();
        }
        return deauthorizeResult;
    }
    zyl::ErrorE deauthorize(zyl::String const& token) override {
        record("deauthorize token " + text(token));
        return zyl::ErrorE::Ok;
    }
    zyl::ErrorE pauseCharging(zyl::String const&) override { return zyl::ErrorE::Ok; }
    zyl::ErrorE resumeCharging(zyl::String const&) override { return zyl::ErrorE::Ok; }

    std::vector<std::string> takeCalls() {
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

private:
    void record(std::string call) {
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        calls.push_back(std::move(call));
    }
    zyl::Mutex m_lock;
};

// A factory whose charge points exist only in its own set.
class FakeFactory : public kesl::cp::ICPFactory {
public:
    FakeFactory(kesl::cp::VendorE vendor, char const* name) : m_vendor(vendor), m_name(name) {}

    std::set<uint32_t> created;
    // Creation fails for these ids with the message "refused".
    std::set<uint32_t> refuse;
    kesl::CurrentConsumerBase* consumer = nullptr;
    std::vector<kesl::cp::CPCreationContext> contexts;

    kesl::cp::VendorE vendor() const override { return m_vendor; }
    char const* vendorName() const override { return m_name; }
    bool canCreate(nlohmann::json const& entry) const override {
        auto it = entry.find("manufacturer");
        return it != entry.end() && it->is_string() && it->get<std::string>() == m_name;
    }
    kesl::cp::CPCreationResult create(kesl::cp::CPCreationContext const& context) override {
        contexts.push_back(context);
        kesl::cp::CPCreationResult result;
        if (refuse.count(context.internalId.value()) != 0) {
            result.error = zyl::ErrorE::ExecutionError;
            result.message = "refused";
            return result;
        }
        InternalId id = context.internalId;
        if (id.value() == 0) {
            id = InternalId::generate();
        } else {
            InternalId::reserve(id);
        }
        created.insert(id.value());
        result.internalId = id;
        result.consumer = consumer;
        return result;
    }
    zyl::ErrorE remove(InternalId, bool) override { return zyl::ErrorE::NotImplemented; }
    zyl::ErrorE update(InternalId, nlohmann::json const&, kesl::cp::PrivilegesE) override {
        return zyl::ErrorE::NotImplemented;
    }
    kesl::CurrentConsumerBase* getConsumer(InternalId) override { return consumer; }
    bool exists(InternalId id) const override { return created.count(id.value()) != 0; }
    uint64_t count() const override { return created.size(); }
    uint64_t maxCount() const override { return 8; }

private:
    kesl::cp::VendorE m_vendor;
    char const* m_name;
};

struct LedCall {
    bool persistent;
    zyl::Optional<uint32_t> zone;
    uint32_t effect;
};

// Records LED effects while installed; `onPersistent`, when set, runs after each persistent one.
class FakeLeds : public kesl::LEDEffectPort {
public:
    FakeLeds() { kesl::ledEffectSlot().install(this); }
    ~FakeLeds() override { kesl::ledEffectSlot().uninstall(this); }

    void setPersistentEffectIfZoned(zyl::Optional<uint32_t> const& zone,
                                    kesl::PersistentEffectE effect) override {
        calls.push_back({true, zone, static_cast<uint32_t>(effect)});
        if (onPersistent) onPersistent(effect);
    }
    void setTemporaryEffectIfZoned(zyl::Optional<uint32_t> const& zone,
                                   kesl::TemporaryEffectE effect) override {
        calls.push_back({false, zone, static_cast<uint32_t>(effect)});
    }
    // The last persistent effect set on a zone, or -1.
    int lastPersistent(uint32_t zone) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->persistent && it->zone.hasValue() && *it->zone == zone) {
                return static_cast<int>(it->effect);
            }
        }
        return -1;
    }

    std::vector<LedCall> calls;
    std::function<void(kesl::PersistentEffectE)> onPersistent;
};

// Sync counter and tombstones of the device model while installed.
class FakeDevice : public kesl::DevicePort {
public:
    FakeDevice() { kesl::devicePortSlot().install(this); }
    ~FakeDevice() override { kesl::devicePortSlot().uninstall(this); }

    bool autoAuthorize() const override { return false; }
    uint64_t nextSyncVersion() override { return ++syncVersion; }
    void addTombstone(zyl::String const& type, InternalId const& id) override {
        tombstones.push_back(text(type) + " " + std::to_string(id.value()));
    }

    uint64_t syncVersion = 100;
    std::vector<std::string> tombstones;
};

// A current consumer that remembers the power asked of it.
class RecordingConsumer : public kesl::CurrentConsumerBase {};

// Records the kinds of the events it receives, and the stop reasons they tell.
class RecordingListener : public kesl::cp::CPEventListener {
public:
    void onCPEvent(CPEventData const& event) override {
        kinds.push_back(static_cast<uint32_t>(event.event));
        reasons.push_back(event.session.stopReason);
    }
    std::vector<uint32_t> kinds;
    std::vector<kesl::cp::common::StopReasonE> reasons;
};

class ThrowingListener : public kesl::cp::CPEventListener {
public:
    void onCPEvent(CPEventData const&) override {
        ++calls;
        throw std::runtime_error("listener failed");
    }
    int calls = 0;
};

// config.json of this test process in a temporary folder (the manager is initialised once).
inline std::filesystem::path const& configFile() {
    static testdir::ScratchDir s_dir;
    static std::filesystem::path const s_file = [] {
        std::filesystem::path file = s_dir / "config.json";
        EXPECT_EQ(kesl::ConfigManager::instance().init(file), zyl::ErrorE::Ok);
        return file;
    }();
    return s_file;
}

inline void setChargingPoints(nlohmann::json const& array) {
    configFile();
    kesl::ConfigManager::instance().setSection("charging_points", array);
}

// The "charging_points" section as written to config.json.
inline nlohmann::json savedChargingPoints() {
    nlohmann::json const document = nlohmann::json::parse(testdir::readFile(configFile()));
    return document.value("charging_points", nlohmann::json());
}

inline CPEventData event(CPEventE kind, InternalId id) {
    CPEventData ev;
    ev.event = kind;
    ev.internalId = id;
    return ev;
}

inline CPEventData chargingEvent(CPEventE kind, InternalId id, float energy,
                                 StopReasonE reason = StopReasonE::unknown) {
    CPEventData ev = event(kind, id);
    ev.session.internalId = id;
    ev.session.energyStart = energy;
    ev.session.energy = energy;
    ev.session.stopReason = reason;
    ev.session.token = "card";
    ev.session.rfidUid = "card";
    ev.session.authorizedBy = AuthorizedByE::rfid;
    return ev;
}

// A manager of its own with registered AC charge points, a vendor owning them, the
// process's config.json, recording LEDs and device model.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        configFile();
        setChargingPoints(nlohmann::json::array());
        manager.registerVendorManager(&vendor);
    }

    void add(uint32_t id, zyl::Optional<uint32_t> zone = {}) {
        ASSERT_EQ(manager.registerCP(InternalId(id), CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
        vendor.owned.insert(id);
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        manager.cps.at(InternalId(id)).config.led_zone_index.set(zone);
    }

    kesl::cp::RegisteredCP& record(uint32_t id) { return manager.cps.at(InternalId(id)); }
    kesl::cp::general::GeneralStatus& status(uint32_t id) { return record(id).status; }

    void plugIn(uint32_t id) { manager.handleCPEvent(event(CPEventE::VehicleConnected, InternalId(id))); }
    void unplug(uint32_t id) { manager.handleCPEvent(event(CPEventE::VehicleDisconnected, InternalId(id))); }

    FakeLeds leds;
    FakeDevice device;
    FakeVendor vendor;
    GeneralCPManager manager;
};

}  // namespace cptest
