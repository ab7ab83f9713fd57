// Charge-point list, info and status, the configuration by level, and the current limiter.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/current_limiter/current_consumer_base.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/enums/kesl_enums.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/error_status.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::RegisteredCP;
using logging::Level;
namespace general = kesl::cp::general;

namespace {

std::string toStd(const zyl::String& text) { return std::string(text.c_str(), text.length()); }

// Get-change-set on one registered charge point: under the manager's lock `change` runs on
// the live record, then the charge-point section is saved (manager, then configuration lock).
// NotFound for an unknown id, else the save's result.
template <typename Change>
zyl::ErrorE changeRegistered(InternalId id, Change&& change) {
    GeneralCPManager& manager = GeneralCPManager::instance();
    zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
    const auto it = manager.cps.find(id);
    if (it == manager.cps.end()) return zyl::ErrorE::NotFound;
    change(it->second);
    manager.propagatePowerLimitToConsumer(it->second);
    return manager.configSave();
}

// A level the caller does not hold: 403 {"status": "unauthorized"}.
bool refusedLevel(Endpoint& ep, AccessLevel wanted) {
    if (holdsLevel(callerLevel(ep.request()), wanted)) return false;
    ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {} level required", __LINE__,
                 wanted == AccessLevel::Developer ? "developer" : "service");
    ep.fail(403, "unauthorized");
    return true;
}

void notFound(Endpoint& ep, int status, zyl::ErrorE result) {
    ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, zylErrorToString(result));
    ep.fail(status, "resource_not_found");
}

// The vendor document's "id" as "evse_id" and its "connector_id" over the record's.
void addVendorKeys(json& reply, InternalId id) {
    const json vendor = GeneralCPManager::instance().vendorConfigJsonGet(id);
    if (!vendor.is_object()) return;
    if (const auto it = vendor.find("id"); it != vendor.end() && !it->is_null()) reply["evse_id"] = *it;
    if (const auto it = vendor.find("connector_id"); it != vendor.end() && !it->is_null()) reply["connector_id"] = *it;
}

void listHandler(const EndpointSpec& spec, const httplib::Request& req, httplib::Response& res) {
    runEndpoint(spec, __LINE__, req, res, [](Endpoint& ep) { ep.reply = GeneralCPManager::instance().list().serialize(); });
}

void infoHandler(const EndpointSpec& spec, bool logged, const httplib::Request& req, httplib::Response& res) {
    runEndpoint(spec, __LINE__, req, res, [logged](Endpoint& ep) {
        const zyl::Optional<InternalId> id = ep.requireInternalId(logged);
        if (!id.hasValue()) return;
        general::GeneralInfo info;
        const zyl::ErrorE result = GeneralCPManager::instance().userGetInfo(*id, info);
        if (result != zyl::ErrorE::Ok) return notFound(ep, 404, result);
        ep.reply = info.serialize();
        ep.reply["internal_id"] = id->value();
    });
}

void statusHandler(const EndpointSpec& spec, bool logged, const httplib::Request& req, httplib::Response& res) {
    runEndpoint(spec, __LINE__, req, res, [logged](Endpoint& ep) {
        const zyl::Optional<InternalId> id = ep.requireInternalId(logged);
        if (!id.hasValue()) return;
        general::GeneralStatus status;
        const zyl::ErrorE result = GeneralCPManager::instance().userGetStatus(*id, status);
        if (result != zyl::ErrorE::Ok) return notFound(ep, 404, result);
        ep.reply = status.serialize();
        ep.reply["internal_id"] = id->value();
    });
}

void userConfigGet(const EndpointSpec& spec, bool extended, const httplib::Request& req, httplib::Response& res) {
    runEndpoint(spec, __LINE__, req, res, [extended](Endpoint& ep) {
        const zyl::Optional<InternalId> id = ep.requireInternalId(extended);
        if (!id.hasValue()) return;
        general::UserConfig config;
        const zyl::ErrorE result = GeneralCPManager::instance().userGetConfig(*id, config);
        if (result != zyl::ErrorE::Ok) return notFound(ep, 404, result);
        ep.reply = config.serialize();
        ep.reply["internal_id"] = id->value();
        if (!extended) return;
        std::string mode = ep.reply.value("charging_mode", "");
        if (mode == "3-phase" && kesl::CurrentLimitManager::instance().phaseCount() <= 2) mode = "1-phase";
        ep.reply["effective_charging_mode"] = mode;
        addVendorKeys(ep.reply, *id);
    });
}

// User-level change: the stored record with the body read over it, stored through the manager.
void userConfigSet(const EndpointSpec& spec, bool logged, const httplib::Request& req, httplib::Response& res) {
    runEndpoint(spec, __LINE__, req, res, [logged](Endpoint& ep) {
        const zyl::Optional<InternalId> id = ep.requireInternalId(logged);
        if (!id.hasValue()) return;
        GeneralCPManager& manager = GeneralCPManager::instance();
        general::DeveloperConfig stored;
        zyl::ErrorE result = manager.developerGetConfig(*id, stored);
        if (result == zyl::ErrorE::Ok) {
            general::UserConfig config = stored;
            config.deserialize(ep.body());
            result = manager.userSetConfig(*id, config);
        }
        if (result != zyl::ErrorE::Ok) return notFound(ep, 500, result);
    });
}

}  // namespace

void Impl::handleCPListGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleCPListGet", ReplyStyle::Status};
    listHandler(kSpec, req, res);
}

void Impl::handleGeneralCPListGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGeneralCPListGet", ReplyStyle::Status};
    listHandler(kSpec, req, res);
}

void Impl::handleUserCPInfoGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleUserCPInfoGet", ReplyStyle::Status};
    infoHandler(kSpec, false, req, res);
}

void Impl::handleGeneralCPInfoGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGeneralCPInfoGet", ReplyStyle::Status};
    infoHandler(kSpec, true, req, res);
}

void Impl::handleUserCPStatusGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleUserCPStatusGet", ReplyStyle::Status};
    statusHandler(kSpec, false, req, res);
}

void Impl::handleGeneralCPStatusGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGeneralCPStatusGet", ReplyStyle::Status};
    statusHandler(kSpec, true, req, res);
}

void Impl::handleUserCPConfigGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleUserCPConfigGet", ReplyStyle::Status};
    userConfigGet(kSpec, false, req, res);
}

void Impl::handleGeneralUserCPConfigGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGeneralUserCPConfigGet", ReplyStyle::Status};
    userConfigGet(kSpec, true, req, res);
}

void Impl::handleUserCPConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleUserCPConfigSet", ReplyStyle::Status};
    userConfigSet(kSpec, false, req, res);
}

void Impl::handleGeneralUserCPConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGeneralUserCPConfigSet", ReplyStyle::Status};
    userConfigSet(kSpec, true, req, res);
}

void Impl::handleServiceCPConfigGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleServiceCPConfigGet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        if (refusedLevel(ep, AccessLevel::Service)) return;
        const zyl::Optional<InternalId> id = ep.requireInternalId(true);
        if (!id.hasValue()) return;
        general::ServiceConfig config;
        bool found = false;
        {
            GeneralCPManager& manager = GeneralCPManager::instance();
            zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
            const auto it = manager.cps.find(*id);
            if (it != manager.cps.end()) {
                config = it->second.config;
                found = true;
            }
        }
        if (!found) return notFound(ep, 404, zyl::ErrorE::NotFound);
        ep.reply = config.serialize();
        ep.reply["internal_id"] = id->value();
    });
}

void Impl::handleServiceCPConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleServiceCPConfigSet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        if (refusedLevel(ep, AccessLevel::Service)) return;
        const zyl::Optional<InternalId> id = ep.requireInternalId(true);
        if (!id.hasValue()) return;
        const json& body = ep.body();
        const zyl::ErrorE result = changeRegistered(*id, [&body](RegisteredCP& record) {
            general::ServiceConfig config = record.config;
            config.deserialize(body);
            static_cast<general::ServiceConfig&>(record.config) = config;
            record.info.charging_power_max.set(config.charging_power_max.value());
            record.info.phase_count.set(config.phase_count.value());
        });
        if (result == zyl::ErrorE::NotFound) return notFound(ep, 500, result);
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, zylErrorToString(result));
            ep.fail(500, errorToStatusString(result));
        }
    });
}

void Impl::handleDeveloperCPConfigGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDeveloperCPConfigGet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        if (refusedLevel(ep, AccessLevel::Developer)) return;
        const zyl::Optional<InternalId> id = ep.requireInternalId(true);
        if (!id.hasValue()) return;
        general::DeveloperConfig config;
        const zyl::ErrorE result = GeneralCPManager::instance().developerGetConfig(*id, config);
        if (result != zyl::ErrorE::Ok) return notFound(ep, 404, result);
        ep.reply = config.serialize();
        ep.reply["internal_id"] = id->value();
        addVendorKeys(ep.reply, *id);
    });
}

void Impl::handleDeveloperCPConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDeveloperCPConfigSet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        if (refusedLevel(ep, AccessLevel::Developer)) return;
        const zyl::Optional<InternalId> id = ep.requireInternalId(true);
        if (!id.hasValue()) return;
        const json& body = ep.body();
        GeneralCPManager& manager = GeneralCPManager::instance();
        std::lock_guard<std::mutex> connectorGuard(connectorLock());
        if (const auto it = body.find("connector_id"); it != body.end() && it->is_number_unsigned()) {
            const auto connector = static_cast<uint32_t>(it->get<uint64_t>());
            const zyl::Optional<InternalId> holder =
                connector == 0 ? zyl::Optional<InternalId>() : manager.findByConnectorId(connector);
            if (holder.hasValue() && *holder != *id) {
                const std::string text = "connector_id " + std::to_string(connector) + " is already used by CP " +
                                         toStd(holder->toString());
                ENDPOINT_LOG(ep, Level::Warn, "Developer config-set rejected: {}", text);
                ep.fail(409, "invalid_arguments");
                ep.reply["error"] = text;
                return;
            }
        }
        general::DeveloperConfig config;
        zyl::ErrorE result = manager.developerGetConfig(*id, config);
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] CP not found: {}", __LINE__, zylErrorToString(result));
            return ep.fail(404, "resource_not_found");
        }
        config.deserialize(body);
        result = manager.developerSetConfig(*id, config, &body);
        if (result != zyl::ErrorE::Ok) return notFound(ep, 500, result);
        kesl::cp::simulator::SimulatorManager& simulator = kesl::cp::simulator::SimulatorManager::instance();
        if (simulator.exists(*id)) simulator.syncConfig(*id);
    });
}

void Impl::handleCurrentLimiterStatusGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleCurrentLimiterStatusGet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        // Every limiter figure from one snapshot, in single precision.
        const kesl::CurrentLimitManager::Snapshot s = kesl::CurrentLimitManager::instance().snapshot();
        const auto& l = s.limits;
        const float volts = l.m_nominalVoltage;
        const auto phases = static_cast<float>(l.m_phaseCount);
        json& r = ep.reply;
        r["strategy"] = toStd(kesl::device::chargingStrategyToString(s.activeStrategy));
        r["main_cb_max"] = l.m_mainCBIMax;
        r["charging_cb_max"] = l.m_chrgCBIMax;
        r["user_limit"] = l.m_userILimit;
        r["external_limit"] = l.m_externILimit;
        r["nominal_voltage"] = volts;
        const float lowest = std::min({l.m_mainCBIMax, l.m_chrgCBIMax, l.m_userILimit, l.m_externILimit});
        r["available_power"] = static_cast<float>(lowest * volts * phases);
        r["allocatable_power"] = static_cast<float>(s.availableI * volts * phases);
        r["main_cb_max_power"] = static_cast<float>(volts * l.m_mainCBIMax * phases);
        r["charging_cb_max_power"] = static_cast<float>(volts * l.m_chrgCBIMax * phases);
        r["user_limit_power"] = static_cast<float>(volts * l.m_userILimit * phases);
        r["external_limit_power"] = static_cast<float>(volts * l.m_externILimit * phases);
        r["phase_count"] = static_cast<uint32_t>(l.m_phaseCount);
        r["available_current"] = s.availableI;

        GeneralCPManager& manager = GeneralCPManager::instance();
        const std::vector<InternalId> ids = manager.getIds();
        uint32_t highest = 0;
        {
            zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
            for (const auto& entry : manager.cps) highest = std::max(highest, entry.second.info.charging_power_max.value());
        }
        r["connector_max_power"] = highest;
        json consumers = json::array();
        float requestedTotal = 0.0f;
        float allocatedTotal = 0.0f;
        uint32_t active = 0;
        for (const InternalId& id : ids) {
            float requested = 0.0f;
            float allocated = 0.0f;
            {
                zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
                const auto it = manager.cps.find(id);
                if (it != manager.cps.end() && it->second.consumer != nullptr) {
                    requested = it->second.consumer->getRequestedPower();
                    allocated = it->second.consumer->getAvailablePower();
                }
            }
            requestedTotal += requested;
            allocatedTotal += allocated;
            if (allocated > 0.0f) ++active;
            general::GeneralStatus status;
            const bool charging =
                manager.userGetStatus(id, status) == zyl::ErrorE::Ok && status.charging.value();
            consumers.push_back({{"internal_id", id.value()},
                                 {"requested_power", requested},
                                 {"allocated_power", allocated},
                                 {"is_charging", charging}});
        }
        r["total_requested_power"] = requestedTotal;
        r["total_allocated_power"] = allocatedTotal;
        r["active_consumers"] = active;
        r["total_consumers"] = static_cast<uint32_t>(ids.size());
        r["consumers"] = std::move(consumers);
    });
}

}  // namespace kesl::http
