// Charge-point simulator endpoints: add a simulated charge point, remove one, and drive one
// through the steps of a session.

#include <cstdint>
#include <mutex>
#include <string>

#include "kesl/cp/cp_factory.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/field_rows.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::simulator::SimActionKindE;
using logging::Level;
namespace f = fields;

namespace {

std::string toStd(const zyl::String& text) { return std::string(text.c_str(), text.length()); }

// The configuration object of a new simulated charge point, in this order; "connector_id"
// is added after the rows.
const f::FieldTable& addRows() {
    auto copy = [](const char* key) {
        return f::FieldRow{key, f::kAny, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr};
    };
    static const f::FieldTable rows = {
        {"manufacturer", f::kAny, f::Target::Record, f::Rule::Fixed, AccessLevel::User, "kesl_tech"},
        {"model", f::kAny, f::Target::Record, f::Rule::Fixed, AccessLevel::User, "simulator"},
        {"current_flow", f::kAny, f::Target::Record, f::Rule::CopyOr, AccessLevel::User, "ac"},
        copy("name"),
        copy("outlet_type"),
        copy("outlet_standard"),
        copy("indicator_badge"),
        copy("charging_mode"),
        copy("priority"),
        copy("price_per_kwh"),
        copy("fee"),
        copy("occupancy_fee"),
        copy("occupancy_fee_threshold"),
        copy("link"),
    };
    return rows;
}

// Action names by kind.
struct ActionName {
    const char* type;
    SimActionKindE kind;
};

const ActionName kActions[] = {
    {"connect_vehicle", SimActionKindE::ConnectVehicle}, {"disconnect_vehicle", SimActionKindE::DisconnectVehicle},
    {"authorize", SimActionKindE::Authorize},            {"deauthorize", SimActionKindE::Deauthorize},
    {"start_charging", SimActionKindE::StartCharging},   {"stop_charging", SimActionKindE::StopCharging},
    {"inject_error", SimActionKindE::InjectError},       {"clear_errors", SimActionKindE::ClearErrors},
    {"inject_warning", SimActionKindE::InjectWarning},   {"clear_warnings", SimActionKindE::ClearWarnings},
    {"set_soc", SimActionKindE::SetSoc},                 {"reset", SimActionKindE::Reset},
    {"enable_auto", SimActionKindE::EnableAuto},         {"disable_auto", SimActionKindE::DisableAuto},
};

// The action record of `action`; false for a name outside the table. A parameter of the
// wrong JSON type raises the library's type error.
bool readAction(const json& action, kesl::cp::simulator::SimAction& out) {
    const std::string type = action.at("type").get<std::string>();
    const ActionName* named = nullptr;
    for (const ActionName& entry : kActions) {
        if (type == entry.type) named = &entry;
    }
    if (named == nullptr) return false;
    out.kind = named->kind;
    switch (out.kind) {
        case SimActionKindE::StartCharging:
            numberMember(action, "power", out.powerW, UINT32_MAX);
            break;
        case SimActionKindE::InjectError:
            if (action.contains("error")) out.error = action.at("error").get<std::string>().c_str();
            break;
        case SimActionKindE::InjectWarning:
            if (action.contains("warning")) out.warning = action.at("warning").get<std::string>().c_str();
            break;
        case SimActionKindE::SetSoc:
            if (action.contains("soc")) out.soc = action.at("soc").get<float>();
            break;
        default:
            break;
    }
    return true;
}

// The lowest connector number from 1 upward that no charge point uses.
uint32_t freeConnector(const GeneralCPManager& manager) {
    uint32_t number = 1;
    while (manager.findByConnectorId(number).hasValue()) ++number;
    return number;
}

}  // namespace

void Impl::handleSimulatorAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleSimulatorAdd", ReplyStyle::Action, nullptr, 400, 400,
                                    "Simulator add error: {1}", "", "error", false};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object()) throw InvalidArguments("Body must be a JSON object");
        json config = json::object();
        f::buildRecord(addRows(), body, config);

        // One connector choice and creation at a time, shared with the other endpoints that
        // give out connector numbers.
        std::lock_guard<std::mutex> connectorGuard(connectorLock());
        GeneralCPManager& manager = GeneralCPManager::instance();
        uint32_t connector = 0;
        const auto named = body.is_object() ? body.find("connector_id") : body.end();
        if (named != body.end() && named->is_number_unsigned()) {
            connector = static_cast<uint32_t>(named->get<uint64_t>());
            if (connector != 0) {
                if (const zyl::Optional<InternalId> holder = manager.findByConnectorId(connector); holder.hasValue()) {
                    const std::string text = "connector_id " + std::to_string(connector) + " is already used by CP " +
                                             toStd(holder->toString());
                    ENDPOINT_LOG(ep, Level::Warn, "Simulator add rejected: {}", text);
                    return ep.fail(409, "", text);
                }
            }
        } else {
            connector = freeConnector(manager);
        }
        config["connector_id"] = connector;

        ensureFactoriesRegistered();
        kesl::cp::CPCreationContext context;
        context.config = config;
        const kesl::cp::CPCreationResult result = kesl::cp::simulator::SimulatorFactory::instance().create(context);
        if (result.error != zyl::ErrorE::Ok) return ep.fail(500, "", toStd(result.message));

        // The stored configuration takes the keys the simulator itself does not read, the
        // connector number among them.
        kesl::cp::general::DeveloperConfig developer;
        if (manager.developerGetConfig(result.internalId, developer) == zyl::ErrorE::Ok) {
            developer.deserialize(config);
            manager.developerSetConfig(result.internalId, developer, nullptr);
        }
        // The simulator runs either way; the next save writes it.
        if (const zyl::ErrorE saved = manager.configSave(); saved != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "Failed to save config after simulator CP add: {}", static_cast<int>(saved));
            return ep.fail(500, "", "Simulated CP added but the configuration was not saved");
        }
        ep.reply["success"] = true;
        ep.reply["internal_id"] = result.internalId.value();
    });
}

void Impl::handleSimulatorRemove(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleSimulatorRemove", ReplyStyle::Action, nullptr, 400, 400,
                                    "Simulator remove error: {1}", "", "error", false};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object() || !body.contains("internal_id")) return ep.fail(400, "", "Missing internal_id");
        const zyl::Optional<InternalId> id = parseInternalId(body.at("internal_id"));
        if (!id.hasValue()) return ep.fail(400, "", "Invalid internal_id");
        if (kesl::cp::simulator::SimulatorFactory::instance().remove(*id, false) != zyl::ErrorE::Ok) {
            return ep.fail(404, "", "Simulated CP not found");
        }
        if (const zyl::ErrorE saved = eraseCPRecordAndSave(*id); saved != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "Failed to save config after simulator CP removal: {}",
                         static_cast<int>(saved));
            return ep.fail(500, "", "Simulated CP removed but the configuration was not saved");
        }
        ep.reply["success"] = true;
    });
}

void Impl::handleSimulatorAction(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleSimulatorAction", ReplyStyle::Action, nullptr, 400, 400,
                                    "Simulator action error: {1}", "", "error", false};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object() || !body.contains("internal_id") || !body.contains("action")) {
            return ep.fail(400, "", "Missing internal_id or action");
        }
        const zyl::Optional<InternalId> id = parseInternalId(body.at("internal_id"));
        if (!id.hasValue()) return ep.fail(400, "", "Invalid internal_id");
        const json& action = body.at("action");
        if (!action.is_object() || !action.contains("type")) return ep.fail(400, "", "Missing action.type");
        kesl::cp::simulator::SimAction record;
        if (!readAction(action, record)) return ep.fail(400, "", "Unknown action type");
        if (!kesl::cp::simulator::SimulatorManager::instance().applyAction(*id, record)) {
            return ep.fail(404, "", "Simulated CP not found");
        }
        ep.reply["success"] = true;
    });
}

}  // namespace kesl::http
