// Device reads, pairing, history, incidents and the small service endpoints.

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kesl/config/config_manager.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/enums/kesl_enums.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/incident/incident_reporter.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/kesl_sunset_scheduler.h"
#include "log/logging.h"
#include "zyl/fs.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

// Card identifiers of the data document with all but their last four characters hidden.
void maskCardUids(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "uid" && it.value().is_string()) {
                std::string uid = it.value().get<std::string>();
                if (uid.size() > 4) uid.replace(0, uid.size() - 4, uid.size() - 4, '*');
                it.value() = uid;
            } else {
                maskCardUids(it.value());
            }
        }
    } else if (value.is_array()) {
        for (json& item : value) maskCardUids(item);
    }
}

json threeOf(const zyl::driver::energymeter::Measurement& m, float zyl::driver::energymeter::LineMeasurement::*field) {
    return json::array({m.lines[0].*field, m.lines[1].*field, m.lines[2].*field});
}

json pairingState(kesl::DeviceManager& dm) {
    json reply;
    reply["pairing_code"] = dm.pairingCode().c_str();
    reply["status"] = kesl::device::pairingStatusToString(dm.pairingStatus()).c_str();
    reply["last_response"] = kesl::device::pairingResponseToString(dm.lastPairingResponse()).c_str();
    reply["remaining_time_sec"] = zyl::time::Sec(dm.pairingRemaining()).value();
    return reply;
}

}  // namespace

// ---- device reads ----

namespace {

// The last /device/info reply, with the records generation and the vendor text (kept in the
// configuration's device section) it was built from: they rarely change, and the reply is asked
// for often.
struct DeviceInfoReply {
    uint64_t generation;
    std::string vendor;
    std::string body;
};

std::string configuredVendor() {
    kesl::ConfigManager::ConstSection device = kesl::ConfigManager::instance().sectionConst("device");
    const nlohmann::json& section = *device;
    const auto it = section.find("vendor");
    return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Impl::handleDeviceInfoGet(const Request& req, Response& res) {
    static zyl::SharedMutex lastLock;
    static std::shared_ptr<const DeviceInfoReply> last;
    kesl::DeviceManager& dm = KESLHTTPService::deviceManager();
    const uint64_t generation = dm.recordsGeneration();
    const std::string vendor = configuredVendor();
    std::shared_ptr<const DeviceInfoReply> kept;
    {
        zyl::SharedLockGuard shared(lastLock);
        kept = last;
    }
    if (kept && kept->generation == generation && kept->vendor == vendor) {
        printRequest(req);
        res.set_content(kept->body, "application/json");
        printRequestEnd(req);
        return;
    }
    statusReplyHandler(req, res, 101, [](json& reply) {
        const kesl::DeviceGet snapshot = KESLHTTPService::deviceManager().deviceGet();
        reply = snapshot.info.serialize();
        reply["name"] = snapshot.config.custom_name.value().c_str();
        const bool mainMeter = snapshot.config.main_energymeter_internal_id.value().hasValue();
        json strategies = json::array({"boost"});
        if (mainMeter) {
            strategies.push_back("normal");
            strategies.push_back("eco");
        }
        reply["supported_charging_strategies"] = strategies;
        const char* support = mainMeter ? "supported" : "no_energy_meter";
        reply["charging_strategy_support"] = {{"normal", support}, {"eco", support}, {"boost", "supported"}};
    });
    if (res.status == 200 || res.status == -1) {
        auto built = std::make_shared<const DeviceInfoReply>(DeviceInfoReply{generation, vendor, res.body});
        zyl::LockGuard<zyl::Mutex> guard(lastLock);
        last = std::move(built);
    }
}

void Impl::handleDeviceConfigGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 102,
                       [](json& reply) { reply = KESLHTTPService::deviceManager().deviceGet().config.serialize(); });
}

void Impl::handleDeviceStatusGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 103,
                       [](json& reply) { reply = KESLHTTPService::deviceManager().deviceGet().status.serialize(); });
}

void Impl::handleDeviceGroupConfigGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 104,
                       [](json& reply) { reply = KESLHTTPService::deviceManager().groupConfig().serialize(); });
}

void Impl::handleDeviceCloudWireDataGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 105, [](json& reply) {
        reply = KESLHTTPService::deviceManager().getDataJSON(kesl::ServerSyncVersions{});
        maskCardUids(reply);
    });
}

void Impl::handleDeviceMeasurementGet(const Request& req, Response& res) {
    using zyl::driver::energymeter::LineMeasurement;
    statusReplyHandler(req, res, 106, [](json& reply) {
        json meters = json::array();
        for (const kesl::EnergymeterGet& meter : kesl::EnergymeterManager::instance().get()) {
            const zyl::driver::energymeter::Measurement& m = meter.status.measurement.value();
            meters.push_back({{"id", meter.config.internal_id.value().value()},
                              {"voltage", threeOf(m, &LineMeasurement::voltage)},
                              {"current", threeOf(m, &LineMeasurement::current)},
                              {"power_factor", threeOf(m, &LineMeasurement::powerFactor)},
                              {"line_frequency", threeOf(m, &LineMeasurement::frequency)},
                              {"active_power", m.totalPower},
                              {"total_active_power", m.totalEnergy}});
        }
        reply = {{"evse", json::array()}, {"energymeter", meters}};
    });
}

// ---- pairing ----

void Impl::handlePairingStart(const Request& req, Response& res) {
    statusReplyHandler(req, res, 111, [](json& reply) {
        kesl::DeviceManager& dm = KESLHTTPService::deviceManager();
        dm.pairingStart();
        reply = pairingState(dm);
    });
}

void Impl::handlePairingStop(const Request& req, Response& res) {
    statusReplyHandler(req, res, 112, [](json&) { KESLHTTPService::deviceManager().pairingStop(); });
}

void Impl::handlePairingStatus(const Request& req, Response& res) {
    statusReplyHandler(req, res, 113, [](json& reply) {
        reply = pairingState(KESLHTTPService::deviceManager());
        // Only the start reply carries the code.
        reply["pairing_code"] = "";
    });
}

// ---- history, incidents and service endpoints ----

void Impl::handleHistoryClear(const Request& req, Response& res) {
    statusReplyHandler(req, res, 121, [&res](json& reply) {
        const zyl::ErrorE result = kesl::KESLDatabase::instance().clearAllChargingRecords();
        if (result != zyl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", 121, zylErrorToString(result));
            res.status = 500;
            reply = {{"status", "general_error"}};
            return;
        }
        reply = {{"status", "ok"}};
    });
}

void Impl::handleHistoryResendGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 122, [&res](json& reply) {
        const zyl::ErrorE result = kesl::KESLDatabase::instance().markChargingRecordsAsUnsent();
        if (result != zyl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", 122, zylErrorToString(result));
            res.status = 500;
            reply = {{"status", "general_error"}};
        }
    });
}

void Impl::handleIncidentsGet(const Request& req, Response& res) {
    printRequest(req);
    json reply = json::array();
    if (kesl::incident::IncidentReporter* reporter = kesl::incident::instanceSlot()) {
        for (const kesl::incident::Incident& incident : reporter->snapshot()) {
            reply.push_back({{"key", incident.key},
                             {"type", incident.type},
                             {"last_message", incident.message},
                             {"count", incident.count_delta},
                             {"first_ts_utc", incident.first_ts_utc},
                             {"last_ts_utc", incident.last_ts_utc}});
        }
    }
    writeJson(res, reply);
    printRequestEnd(req);
}

void Impl::handlePing(const Request& req, Response& res) {
    printRequest(req);
    writeJson(res, json{{"message", "pong"}, {"status", "ok"}});
    printRequestEnd(req);
}

void Impl::handleSupportConfigGet(const Request& req, Response& res) {
    printRequest(req);
    json reply;
    {
        auto support = kesl::ConfigManager::instance().sectionConst("support");
        const json& section = *support;
        // Remote support stays off until an installer turns it on.
        reply["allow_remote_support"] = section.value("allow_remote_support", false);
        reply["server_address"] = section.value("server_address", std::string());
        reply["server_public_key"] = section.value("server_public_key", std::string());
    }
    writeJson(res, reply);
    printRequestEnd(req);
}

void Impl::handleSunsetSchedulerStatus(const Request& req, Response& res) {
    printRequest(req);
    LOG_DEBUG("Sunset scheduler status GET");
    writeJson(res, kesl::SunsetScheduler::instance().getStatus());
    printRequestEnd(req);
}

void Impl::handleRS485SerialPorts(const Request& req, Response& res) {
    namespace fs = std::filesystem;
    printRequest(req);
    json reply;
    try {
        json ports = json::array();
        const fs::path byId = zyl::fs::rootPath("/dev/serial/by-id");
        if (DIR* dir = ::opendir(byId.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] == '.') continue;
                ports.push_back(std::string("/dev/serial/by-id/") + entry->d_name);
            }
            ::closedir(dir);
        }
        for (const auto& [prefix, count] : {std::pair<const char*, int>{"/dev/ttyS", 8}, {"/dev/ttyAMA", 16}}) {
            for (int n = 0; n < count; ++n) {
                const std::string name = prefix + std::to_string(n);
                if (fs::exists(zyl::fs::rootPath(name))) ports.push_back(name);
            }
        }
        reply = {{"ports", ports}};
    } catch (const std::exception& e) {
        LOG_ERROR("RS485 serial ports scan error: {}", e.what());
        reply = {{"ports", json::array()}, {"error", e.what()}};
    }
    writeJson(res, reply);
    printRequestEnd(req);
}

void Impl::handleSimulatorList(const Request& req, Response& res) {
    printRequest(req);
    writeJson(res, kesl::cp::simulator::SimulatorManager::instance().getAllCPsJSON(), 200);
    printRequestEnd(req);
}

void Impl::handleEnergymeterSimulatorList(const Request& req, Response& res) {
    printRequest(req);
    writeJson(res, kesl::EnergymeterManager::instance().getSimulatorList());
    printRequestEnd(req);
}

}  // namespace kesl::http
