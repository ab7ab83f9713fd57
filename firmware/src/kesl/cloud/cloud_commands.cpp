// The cloud's request dispatcher, the response adapter, the shared argument readers and the
// commands that the dispatcher serves itself.

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kesl/cloud/cloud_com_adapter.h"
#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/cloud/cloud_stream_websocket.h"
#include "kesl/config_safe_load.h"
#include "kesl/http/error_status.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/ocpp/reset_seams.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"
#include "network/interfaces.h"
#include "zyl/command.h"

namespace kesl {

using nlohmann::json;
using zyl::ErrorE;

// ---------------------------------------------------------------------------------------------
// Response adapter

ErrorE CloudStreamComAdapter::_sendOkResponse() {
    m_answered = true;
    return m_socket->sendOkResponse(m_streamId);
}

ErrorE CloudStreamComAdapter::_sendResponse(const json& payload, ErrorE status) {
    m_answered = true;
    return m_socket->sendResponse(m_streamId, payload, static_cast<uint32_t>(status));
}

ErrorE CloudStreamComAdapter::_sendErrorResponse(const std::string& message, ErrorE status) {
    m_answered = true;
    return m_socket->sendErrorResponse(m_streamId, message, static_cast<uint32_t>(status));
}

namespace cloudcmd {

uint64_t requireUnsigned(const json& value, const char* what, uint64_t max) {
    uint64_t number = 0;
    if (!config::readNumber(value, number, config::Fraction::Refuse)) {
        throw WrongArgumentType(std::string(what) + " is not a non-negative integer");
    }
    if (number > max) throw WrongArgumentType(std::string(what) + " is out of range");
    return number;
}

std::string requireString(const json& value, const char* what) {
    if (!value.is_string()) throw WrongArgumentType(std::string(what) + " is not a string");
    return value.get<std::string>();
}

bool readInternalId(const json& value, uint32_t& id) {
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
        const uint64_t number = value.get<uint64_t>();
        if (number == 0 || number > 0xFFFFFFFFull) return false;
        id = static_cast<uint32_t>(number);
        return true;
    }
    if (value.is_string()) {
        const auto parsed = cp::InternalId::fromString(zyl::String(value.get<std::string>().c_str()));
        if (!parsed) return false;
        id = parsed->value();
        return true;
    }
    return false;
}

std::string maskUid(const std::string& uid) { return rfid::maskedUid(uid); }

namespace {

void redact(json& node) {
    if (node.is_array()) {
        for (json& item : node) redact(item);
        return;
    }
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string& key = it.key();
        if (key == "pairing_code") {
            *it = "***";
        } else if (key == "uid" || key == "card_response") {
            if (it->is_string()) *it = maskUid(it->get<std::string>());
        } else {
            redact(*it);
        }
    }
}

}  // namespace

std::string redactedDump(const json& document, int indent) {
    json copy = document;
    redact(copy);
    return copy.dump(indent, ' ', false, json::error_handler_t::replace);
}

const std::vector<std::string>& helpCommands() {
    static const std::vector<std::string> names = {
        "device_config_edit", "device_info_get", "file_download", "file_upload", "file_list",
        "authorize_charging_point", "deauthorize_charging_point", "pause_charging_point", "resume_charging_point",
        "timer_add", "timer_edit", "timer_delete", "device_data_get_full", "try_pair", "reboot", "execute", "help",
        "rfid_card_add_start", "rfid_card_add_cancel", "rfid_card_add_status", "log_level_set", "rfid_card_add",
        "rfid_card_edit", "rfid_card_delete", "led_config_edit", "charging_point_config_edit",
        "energymeter_config_edit", "update_price_values", "history_refetch"};
    return names;
}

const std::vector<std::string>& supportedCommands() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const std::string& name : helpCommands()) {
            if (name != "update_price_values") out.push_back(name);
        }
        return out;
    }();
    return names;
}

}  // namespace cloudcmd

// ---------------------------------------------------------------------------------------------
// Dispatcher

bool CloudStreamClient::_processIncomingRequests() {
    json request;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
    uint32_t streamId = 0;
    if (m_socket->recvRequestWithBinary(request, binary, hasBinary, streamId) != ErrorE::Ok) return false;
    if (request.is_null() || request.empty()) return true;
    if (m_requestHandler) {
        m_requestHandler(*this, streamId, request);
        return true;
    }
    if (!request.is_object() || !request.contains("cmd")) return true;
    CloudStreamComAdapter adapter(*m_socket, streamId);
    std::string command;
    try {
        command = cloudcmd::requireString(request["cmd"], "cmd");
        if (command.rfind("device.", 0) == 0) command.erase(0, 7);
        LOG_DEBUG("Processing command: {} with arguments of:\n{}", command, cloudcmd::redactedDump(request, 4));
        _dispatch(adapter, command, request, binary, hasBinary);
    } catch (const json::exception& e) {
        // A member of the wrong kind ends this request only; the link stays.
        LOG_WARN("Invalid arguments in cloud command \"{}\": {}", command, e.what());
        if (!adapter.answered()) {
            adapter._sendResponse({{"error", "Invalid arguments"}, {"status", errorToStatusString(ErrorE::InvalidArgument)}},
                                  ErrorE::InvalidArgument);
        }
    } catch (const WrongArgumentType& e) {
        LOG_WARN("Invalid arguments in cloud command \"{}\": {}", command, e.what());
        if (!adapter.answered()) {
            adapter._sendResponse({{"error", "Invalid arguments"}, {"status", errorToStatusString(ErrorE::InvalidArgument)}},
                                  ErrorE::InvalidArgument);
        }
    }
    return true;
}

void CloudStreamClient::_dispatch(CloudStreamComAdapter& adapter, const std::string& command, const json& request,
                                  std::vector<uint8_t>& binary, bool hasBinary) {
    using Handler = void (CloudStreamClient::*)(CloudStreamComAdapter&, const json&);
    struct Entry {
        const char* name;
        Handler handler;
    };
    // In the order the names are compared; the inline ones with other signatures come first.
    if (command == "device_config_edit") return processDevCfgSetCommand(adapter, request);
    if (command == "device_info_get") return processDevInfoGetCommand(adapter, request);
    if (command == "file_download") return processDevFileGetCommand(adapter, request);
    if (command == "file_upload") return processDevFilePutCommand(adapter, request, binary, hasBinary);
    static const Entry table[] = {
        {"file_list", &CloudStreamClient::processDevFileListCommand},
        {"authorize_charging_point", &CloudStreamClient::processDevChrgAuthCommand},
        {"deauthorize_charging_point", &CloudStreamClient::processDevChrgDeauthCommand},
        {"pause_charging_point", &CloudStreamClient::processDevChrgPauseCommand},
        {"resume_charging_point", &CloudStreamClient::processDevChrgResumeCommand},
        {"timer_add", &CloudStreamClient::processDevChrgTmrAddCommand},
        {"timer_edit", &CloudStreamClient::processDevChrgTmrEditCommand},
        {"timer_delete", &CloudStreamClient::processDevChrgTmrRemCommand},
    };
    for (const Entry& entry : table) {
        if (command == entry.name) return (this->*entry.handler)(adapter, request);
    }
    if (command == "device_data_get_full") return processDevDataGetFull(adapter);
    if (command == "try_pair") return processDevPairCommand(adapter, request);
    if (command == "reboot") return processDevReboot(adapter);
    if (command == "execute") return processDevExecCommand(adapter, request);
    if (command == "help") return processDevHelpCommand(adapter);
    if (command == "rfid_card_add_start") {
        LOG_DEBUG("Processing rfid_card_add_start");
        rfid::RFIDManager::instance().cardLoadStart();
        adapter._sendOkResponse();
        return;
    }
    if (command == "rfid_card_add_cancel") {
        LOG_DEBUG("Processing rfid_card_add_cancel");
        rfid::RFIDManager::instance().cardLoadStop();
        adapter._sendOkResponse();
        return;
    }
    if (command == "rfid_card_add_status") return processRfidCardAddStatusCommand(adapter);
    static const Entry later[] = {
        {"log_level_set", &CloudStreamClient::processDevLog},
        {"rfid_card_add", &CloudStreamClient::processRfidCardAddCommand},
        {"rfid_card_edit", &CloudStreamClient::processRfidCardEditCommand},
        {"rfid_card_delete", &CloudStreamClient::processRfidCardDeleteCommand},
        {"led_config_edit", &CloudStreamClient::processLedConfigEditCommand},
        {"charging_point_config_edit", &CloudStreamClient::processChargingPointConfigEditCommand},
        {"energymeter_config_edit", &CloudStreamClient::processEnergymeterConfigEditCommand},
        {"update_price_values", &CloudStreamClient::processUpdatePriceValuesCommand},
    };
    for (const Entry& entry : later) {
        if (command == entry.name) return (this->*entry.handler)(adapter, request);
    }
    if (command == "history_refetch") return processHistoryRefetchCommand(adapter);
    processUnknownCommand(adapter, command);
}

void CloudStreamClient::processUnknownCommand(CloudStreamComAdapter& adapter, const std::string& command) {
    LOG_WARN("Unknown command string \"{}\"", command);
    const json answer = {{"error", "Unknown command: " + command},
                         {"hint", "Use 'help' to list all supported commands"},
                         {"supported_commands", cloudcmd::supportedCommands()}};
    adapter._sendResponse(answer, ErrorE::NotSupported);
}

// ---------------------------------------------------------------------------------------------
// Inline commands

void CloudStreamClient::processDevCfgSetCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing device_config_edit:\n{}", cloudcmd::redactedDump(request, 4));
    const auto args = request.find("args");
    if (args == request.end()) {
        LOG_ERROR("Set command does not contain args");
        adapter._sendErrorResponse("Missing parameter device_config_edit/args", ErrorE::MissingArgument);
        return;
    }
    if (!args->is_object() || !args->contains("config") || !(*args)["config"].is_object()) {
        LOG_ERROR("Set command does not contain config");
        adapter._sendErrorResponse("Missing parameter device_config_edit/args.config", ErrorE::MissingArgument);
        return;
    }
    const ErrorE result = m_deviceManager->applyDataJSON(json{{"config", (*args)["config"]}});
    if (result == ErrorE::Ok) {
        adapter._sendResponse(json(nullptr), ErrorE::Ok);
        return;
    }
    adapter._sendResponse({{"error", "Failed to apply configuration"}, {"status", errorToStatusString(result)}},
                          ErrorE::RequestDenied);
}

void CloudStreamClient::processDevInfoGetCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing device_info_get:\n{}", cloudcmd::redactedDump(request, 4));
    std::vector<zyl::String> names;
    const ErrorE listed = network::utils::getInterfaceNames(names);
    if (listed != ErrorE::Ok) {
        LOG_ERROR("Failed to get network interface list: {}", zylErrorToString(listed));
        adapter._sendErrorResponse("Failed to get network interface list", listed);
        return;
    }
    json answer = {{"cmd", "device_info_get"}};
    json list = json::array();
    for (const zyl::String& name : names) {
        network::utils::InterfaceInfo info;
        const ErrorE got = network::utils::getInterfaceInfo(name, info);
        if (got == ErrorE::Ok) {
            list.push_back({{"address", info.address.getIPStr().c_str()},
                            {"netmask", info.netmask.getIPStr().c_str()},
                            {"gateway", info.gateway.getIPStr().c_str()},
                            {"name", info.name.c_str()},
                            {"mac", info.mac.c_str()}});
        } else {
            LOG_WARN("Failed to get network interface info: {}", zylErrorToString(got));
            list.push_back({{"error", "Could not get ifc info"}, {"status", errorToStatusString(got)}, {"name", info.name.c_str()}});
        }
    }
    answer["data"]["network"]["ifc_list"] = std::move(list);
    answer["data"]["device"] = m_deviceManager->getDataJSON(ServerSyncVersions());
    adapter._sendResponse(answer, ErrorE::Ok);
}

void CloudStreamClient::processDevDataGetFull(CloudStreamComAdapter& adapter) {
    LOG_DEBUG("Processing device_data_get_full");
    adapter._sendResponse({{"data", m_deviceManager->getDataJSON(ServerSyncVersions())}}, ErrorE::Ok);
}

void CloudStreamClient::processDevHelpCommand(CloudStreamComAdapter& adapter) {
    LOG_DEBUG("Processing help");
    const auto& names = cloudcmd::helpCommands();
    adapter._sendResponse({{"data", {{"commands", names}, {"count", names.size()}}}}, ErrorE::Ok);
}

void CloudStreamClient::processDevReboot(CloudStreamComAdapter& adapter) {
    adapter._sendOkResponse();
    if (m_rebootThread.joinable()) {
        // One reboot at a time; a second request while the first runs only gets its answer.
        if (!m_rebootPending.load()) m_rebootThread.join();
        if (m_rebootThread.joinable()) return;
    }
    const CloudStreamClientConfig settings = config();
    const long delayMs = m_timing.rebootDelayMs;
    m_rebootPending.store(true);
    m_rebootThread = std::thread([this, settings, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        LOG_WARN("Cloud reboot — rebooting OS");
        // The built-in commands reboot this machine: under a root prefix the request is only noted.
        const CloudStreamClientConfig defaults;
        if (settings.reboot_argv == defaults.reboot_argv && rebootHeldByRootPrefix("Cloud reboot", "cloud reboot")) {
            m_rebootPending.store(false);
            return;
        }
        const auto run = [](const std::vector<std::string>& argv) {
            std::string out;
            std::string err;
            int exitCode = -1;
            const ErrorE result = zyl::system::executeWithOutput(argv, 60000, out, err, exitCode);
            return result == ErrorE::Ok ? exitCode : -1;
        };
        const int rc = run(settings.reboot_argv);
        if (rc != 0) {
            LOG_ERROR("Cloud reboot exited rc={} — fallback to systemctl", rc);
            const int fallback = run(settings.reboot_fallback_argv);
            if (fallback != 0) LOG_ERROR("Cloud reboot systemctl fallback exited rc={}", fallback);
        }
        m_rebootPending.store(false);
    });
}

void CloudStreamClient::processDevPairCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing try_pair:\n{}", cloudcmd::redactedDump(request, 4));
    const auto args = request.find("args");
    if (args == request.end()) {
        LOG_ERROR("Pair command does not contain args");
        adapter._sendErrorResponse("Missing parameter try_pair/args", ErrorE::MissingArgument);
        return;
    }
    if (!args->is_object() || !args->contains("pairing_code")) {
        LOG_ERROR("Pair command does not contain pairing_code");
        adapter._sendErrorResponse("Missing parameter try_pair/args.pairing_code", ErrorE::MissingArgument);
        return;
    }
    const std::string code = cloudcmd::requireString((*args)["pairing_code"], "pairing_code");
    const device::PairingResponseE result = m_deviceManager->tryPair(code);
    if (result == device::PairingResponseE::success) {
        m_fullDocumentSent = false;
        m_updateTimer.reset();
        adapter._sendResponse(json(nullptr), ErrorE::Ok);
        return;
    }
    const char* word = result == device::PairingResponseE::not_in_progress ? "operation_not_in_progress"
                       : result == device::PairingResponseE::timeout      ? "timeout"
                                                                          : "general_error";
    adapter._sendResponse({{"error", "Pairing failed"}, {"status", word}}, ErrorE::RequestDenied);
}

}  // namespace kesl
