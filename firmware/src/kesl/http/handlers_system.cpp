// The command endpoint behind its gate, the network diagnostics and the services status.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
#include <vector>

#include "drivers/board/rs485_manager.h"
#include "drivers/rfid/elatec_hid_flasher.h"
#include "kesl/auth_timer_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/coordination/discovery_client.h"
#include "kesl/coordination/discovery_server.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/kesl_rs485_service.h"
#include "kesl/modbus/modbus_tcp_service.h"
#include "kesl/protocol/ocpp_service_manager.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/service/kesl_service.h"
#include "log/logging.h"
#include "zyl/command.h"
#include "zyl/singleton.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

constexpr unsigned kExecDefaultSec = 30;
constexpr unsigned kExecMaxSec = 60;
constexpr size_t kExecOutputCap = 1024 * 1024;

// Text as the JSON reply can carry it: bytes that are not UTF-8 (also a sequence cut at the
// output cap) become U+FFFD.
std::string replyText(const std::string& raw) {
    return json::parse(json(raw).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Words split at blanks; nothing else is special.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The time limit in seconds: a number (a fraction is cut) or a boolean, within 1 to 60;
// another JSON type throws the library's type error.
unsigned execLimit(const json& body) {
    const auto it = body.find("timeout_sec");
    if (it == body.end()) return kExecDefaultSec;
    const double seconds = it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
    if (!(seconds >= 1.0)) return 1;
    return seconds >= kExecMaxSec ? kExecMaxSec : static_cast<unsigned>(seconds);
}

bool allowListed(const std::string& program) {
    if (program.empty() || program.front() != '/') return false;
    const std::vector<std::string>& list = Impl::security().execAllowlist;
    return std::find(list.begin(), list.end(), program) != list.end();
}

// An IPv4 or IPv6 literal, or a DNS name (labels of letters, digits and inner hyphens).
bool diagnosticHostValid(const std::string& host) {
    if (host.empty() || host.front() == '-' || host.size() > 253) return false;
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1) {
        return true;
    }
    size_t start = 0;
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        const std::string label = host.substr(start, end - start);
        if (label.empty()) return end == host.size() && start == host.size() && start != 0;  // one trailing dot
        if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

// "services"."diagnostics"."<key>", empty when not set.
std::string diagnosticHost(const char* key) {
    auto services = kesl::ConfigManager::instance().sectionConst("services");
    const json& section = *services;
    if (!section.is_object()) return std::string();
    const auto diagnostics = section.find("diagnostics");
    if (diagnostics == section.end() || !diagnostics->is_object()) return std::string();
    const auto it = diagnostics->find(key);
    return it != diagnostics->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One check of the diagnostics: the command with the host from the settings, or nothing run
// (exit code -1) when the host is not set or not a host.
json diagnosticRun(std::vector<std::string> argv, const char* hostKey, bool withSuccess) {
    const std::string host = diagnosticHost(hostKey);
    int exitCode = -1;
    std::string output;
    if (host.empty()) {
        output = std::string("No host set in \"services\".\"diagnostics\".\"") + hostKey + "\"";
    } else if (!diagnosticHostValid(host)) {
        LOG_WARN("Network diagnostics: \"{}\" is not a host name or address, nothing run", replyText(host));
        output = "Not a host name or address: " + replyText(host);
    } else {
        argv.push_back(host);
        output = replyText(Impl::runCommand(argv, exitCode));
    }
    json result{{"exit_code", exitCode}, {"output", output}};
    if (withSuccess) result["success"] = exitCode == 0;
    return result;
}

// `object[key]` when it holds a T, else the fallback.
template <typename T>
T memberOr(const json& object, const char* key, T fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else {
        return it->is_string() ? it->get<std::string>() : fallback;
    }
}

bool flag(const json& body, const char* key, bool fallback) {
    if (!body.is_object()) return fallback;
    const auto it = body.find(key);
    return it == body.end() ? fallback : it->get<bool>();
}

json rs485Status() {
    try {
        kesl::RS485Service& service = zyl::Singleton<kesl::RS485Service>::instance();
        zyl::driver::board::RS485Manager& bus = zyl::driver::board::RS485Manager::instance();
        const bool running = service.running();
        const bool any = running && (bus.isChannelAvailable(1) || bus.isChannelAvailable(0));
        return {{"running", running},
                {"default_available", service.available()},
                {"dummy_available", running && service.dummyReady()},
                {"any_available", any},
                {"active_channels", static_cast<uint32_t>(bus.getActiveChannels().size())}};
    } catch (...) {
        LOG_WARN("[HTTP] RS485 status query failed");
        return {{"running", false},
                {"default_available", false},
                {"dummy_available", false},
                {"any_available", false},
                {"active_channels", 0}};
    }
}

}  // namespace

void Impl::runSystemExec(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleSystemExec", ReplyStyle::Status, nullptr, 400};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        auto refuse = [&ep](int status, const char* word, const char* error) {
            ep.fail(status, word);
            ep.reply["error"] = error;
        };
        json body;
        unsigned limit = kExecDefaultSec;
        std::vector<std::string> argv;
        try {
            body = ep.body();
            if (!body.is_object()) return refuse(400, "invalid_arguments", "Missing or non-string `command` field");
            if (const auto it = body.find("argv"); it != body.end()) {
                if (!it->is_array() || it->empty()) {
                    return refuse(400, "invalid_arguments", "`argv` must be a non-empty list of strings");
                }
                for (const json& word : *it) {
                    if (!word.is_string()) {
                        return refuse(400, "invalid_arguments", "`argv` must be a non-empty list of strings");
                    }
                    argv.push_back(word.get<std::string>());
                }
            } else {
                const auto command = body.find("command");
                if (command == body.end() || !command->is_string()) {
                    return refuse(400, "invalid_arguments", "Missing or non-string `command` field");
                }
                argv = splitWords(command->get<std::string>());
                if (argv.empty()) return refuse(400, "invalid_arguments", "Empty `command` field");
            }
            limit = execLimit(body);
        } catch (const json::exception& e) {
            ENDPOINT_LOG(ep, logging::Level::Error, "Exception caught on line {}: {}", __LINE__, e.what());
            return refuse(400, "general_error", e.what());
        }
        if (!allowListed(argv[0])) {
            ENDPOINT_LOG(ep, logging::Level::Warn, "[Exec] Refused: {} is not in \"exec_allowlist\"", replyText(argv[0]));
            return refuse(403, "request_denied", "Program not in `exec_allowlist`");
        }
        ENDPOINT_LOG(ep, logging::Level::Info, "[Exec] Running: {} (timeout={}s)", argv[0], limit);

        std::string out;
        std::string err;
        int exitCode = -1;
        // One byte over the cap tells a cut output from one that fits exactly.
        const zyl::ErrorE result =
            zyl::system::executeWithOutput(argv, limit * 1000, out, err, exitCode, kExecOutputCap + 1);
        if (result != zyl::ErrorE::Ok && result != zyl::ErrorE::OperationTimedOut) {
            return refuse(500, "general_error", "The program could not be started");
        }
        const bool truncated = out.size() > kExecOutputCap || err.size() > kExecOutputCap;
        if (out.size() > kExecOutputCap) out.resize(kExecOutputCap);
        if (err.size() > kExecOutputCap) err.resize(kExecOutputCap);
        ep.reply = {{"exit_code", exitCode},
                    {"stdout", replyText(out)},
                    {"stderr", replyText(err)},
                    {"timed_out", result == zyl::ErrorE::OperationTimedOut},
                    {"truncated", truncated}};
    });
}

void Impl::handleNetworkDiagnostics(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleNetworkDiagnostics", ReplyStyle::Action, nullptr, 500, 500,
                                    "Network diagnostics error: {1}", "Network diagnostics unknown error"};
    runEndpoint(kSpec, __LINE__, req, res, [&req](Endpoint& ep) {
        const json body = req.body.empty() ? json::object() : ep.body();
        const bool internet = flag(body, "internet_check", true);
        const bool service = flag(body, "kesl_check", true);
        const bool trace = flag(body, "traceroute", false);
        ep.reply = json::object();
        if (internet) ep.reply["internet"] = diagnosticRun({"ping", "-c", "3", "-W", "5"}, "internet_host", true);
        if (service) ep.reply["kesl"] = diagnosticRun({"ping", "-c", "3", "-W", "5"}, "service_host", true);
        if (trace) {
            ep.reply["traceroute"] = diagnosticRun({"traceroute", "-m", "20", "-w", "3"}, "service_host", false);
        }
        ep.reply["success"] = true;
    });
}

void Impl::handleServicesStatus(const Request& req, Response& res) {
    statusReplyHandler(req, res, __LINE__, [](json& reply) {
        using kesl::cp::GeneralCPManager;
        GeneralCPManager& cps = GeneralCPManager::instance();
        const std::vector<kesl::cp::InternalId> ids = cps.getIds();
        uint64_t cpOnline = 0;
        for (const kesl::cp::InternalId id : ids) {
            kesl::cp::general::GeneralStatus status;
            if (cps.userGetStatus(id, status) == zyl::ErrorE::Ok &&
                status.connection_state.value() == kesl::cp::common::ConnectionStateE::online) {
                ++cpOnline;
            }
        }
        reply["charging_points"] = {{"total", ids.size()}, {"online", cpOnline}, {"offline", ids.size() - cpOnline}};

        const std::vector<kesl::EnergymeterGet> meters = kesl::EnergymeterManager::instance().get();
        uint64_t metersEnabled = 0;
        uint64_t metersOnline = 0;
        for (const kesl::EnergymeterGet& meter : meters) {
            if (meter.config.enable.value()) ++metersEnabled;
            if (meter.online()) ++metersOnline;
        }
        reply["energymeters"] = {{"total", meters.size()},
                                 {"enabled", metersEnabled},
                                 {"online", metersOnline},
                                 {"offline", meters.size() - metersOnline}};

        kesl::rfid::RFIDManager& rfid = kesl::rfid::RFIDManager::instance();
        const size_t readers = rfid.config().readers_config.size();
        uint64_t readersOnline = 0;
        for (const kesl::rfid::RFIDStatus& entry : rfid.status().rfid_status_list) {
            if (entry.connection_state.value() == zyl::driver::rfid::RFIDConnectionStateE::Online) ++readersOnline;
        }
        reply["rfid_readers"] = {{"total", readers},
                                 {"online", readersOnline},
                                 {"offline", readers > readersOnline ? readers - readersOnline : 0},
                                 {"card_count", rfid.cardCount()}};

        unsigned long timers = 0;
        if (kesl::KESLDatabase::instance().getAuthTimerCount(timers) != zyl::ErrorE::Ok) timers = 0;
        uint64_t timersEnabled = 0;
        uint64_t timersActive = 0;
        if (timers != 0) {
            std::vector<kesl::AuthTimer> list;
            {
                zyl::LockGuard<zyl::Mutex> lock(kesl::AuthTimerManager::m_lock);
                list = kesl::AuthTimerManager::m_authTimerList;
            }
            const zyl::time::DateTime now;
            for (const kesl::AuthTimer& timer : list) {
                if (timer.enable.value()) ++timersEnabled;
                if (timer.active(now)) ++timersActive;
            }
        }
        reply["timers"] = {{"total", timers}, {"enabled", timersEnabled}, {"active", timersActive}};

        reply["discovery"] = {{"server_running", KESLDiscoveryServer::instance().running()},
                              {"client_running", KESLDiscoveryClient::instance().running()}};

        const json protocols = loadProtocolsConfig();
        const json ocpp = protocols.value("ocpp", json::object());
        const std::string version = memberOr<std::string>(ocpp, "version", "1.6");
        kesl::OcppServiceManager ocppServices;
        auto enabledOf = [&protocols](const char* key) {
            return memberOr<bool>(protocols.value(key, json::object()), "enabled", false);
        };
        reply["protocols"] = {
            {"ocpp",
             {{"enabled", enabledOf("ocpp")},
              {"version", version},
              {"running", ocppServices.running(version)},
              {"connected", ocppServices.connectionStatus(version) ==
                                kesl::protocol::ProtocolConnectionStatusE::Connected}}},
            {"mqtt", {{"enabled", enabledOf("mqtt")}, {"running", false}, {"connected", false}}},
            {"modbus_tcp",
             {{"enabled", enabledOf("modbus_tcp")}, {"running", kesl::modbus::ModbusTCPService::instance().running()}}}};

        reply["cloud"] = {{"status", kesl::network::KESLService::cloudConnectionStatusString()},
                          {"running", [] {
                               const kesl::protocol::IProtocolService* cloud =
                                   kesl::protocol::ProtocolProxyManager::instance().getService(
                                       kesl::protocol::ProtocolTypeE::cloud_stream);
                               return cloud != nullptr && cloud->running();
                           }()}};

        reply["rs485"] = rs485Status();

        const zyl::driver::rfid::ElatecHidFlashStatus flash = zyl::driver::rfid::ElatecHidFlasher::instance().status();
        reply["elatec_flash"] = {{"state", flash.state},
                                 {"message", flash.message.c_str()},
                                 {"progress", flash.progress},
                                 {"detected_pid", flash.productId.c_str()},
                                 {"hidraw_path", flash.hidrawDevice.c_str()},
                                 {"serial_port", flash.ttyDevice.c_str()}};
    });
}

}  // namespace kesl::http
