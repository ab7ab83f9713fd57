// Discovery and coordination endpoints: every reply has status 200, failures included; each
// handler catches its own exceptions and ignores the request's query and body.

#include <exception>
#include <string>

#include "kesl/coordination/discovery_client.h"
#include "kesl/coordination/discovery_server.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/sync_session_holder.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/kesl_device/device_manager.h"
#include "log/logging.h"
#include "zyl/countdown.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

// Frames one handler: the request log lines and the reply `body` fills, always status 200.
template <typename F>
void alwaysOk(const httplib::Request& req, httplib::Response& res, F body) {
    printRequest(req);
    json reply = json::object();
    body(reply);
    writeJson(res, reply);
    printRequestEnd(req);
}

// Start of a discovery part: already running, started, or failed, then its state.
template <typename Start, typename Running>
void startReply(json& reply, const char* name, Start start, Running running) {
    const std::string what(name);
    try {
        if (running()) {
            reply["success"] = true;
            reply["message"] = "Discovery " + what + " already running";
        } else {
            const bool ok = start();
            reply["success"] = ok;
            reply["message"] = ok ? "Discovery " + what + " started" : "Failed to start discovery " + what;
        }
        reply["running"] = running();
    } catch (const std::exception& e) {
        LOG_WARN("Discovery {} start error: {}", what, e.what());
        reply = {{"success", false}, {"message", e.what()}};
    } catch (...) {
        LOG_WARN("Discovery {} start error [{}]", what, what == "server" ? 133 : 135);
        reply = {{"success", false}, {"message", "Unknown error"}};
    }
}

// Stop of a discovery part (also when it is not running), then its state.
template <typename Part>
void stopReply(json& reply, const char* name, int line, Part& part) {
    const std::string what(name);
    try {
        part.stop();
        reply = {{"success", true}, {"message", "Discovery " + what + " stopped"}, {"running", part.running()}};
    } catch (...) {
        LOG_WARN("Discovery {} stop error [{}]", what, line);
        reply = {{"success", false}, {"message", "Failed to stop discovery " + what}};
    }
}

}  // namespace

void Impl::handleDiscoveryGet(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) {
        try {
            reply["results"] = KESLDiscoveryServer::instance().getSerializedResult();
        } catch (...) {
            LOG_WARN("Discovery server error [{}]", 131);
            reply = {{"results", json::array()}};
        }
    });
}

void Impl::handleDiscoveryStatusGet(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) {
        try {
            KESLDiscoveryServer& server = KESLDiscoveryServer::instance();
            const std::pair<uint32_t, uint32_t> counts = server.resultCounts();  // all, online
            reply["server"] = {{"running", server.running()},
                               {"messages_received", server.receivedCount()},
                               {"devices_online", counts.second},
                               {"devices_total", counts.first}};
            KESLDiscoveryClient& client = KESLDiscoveryClient::instance();
            reply["client"] = {{"running", client.running()}, {"messages_sent", client.sentCount()}};
        } catch (...) {
            LOG_WARN("Discovery status error [{}]", 132);
            reply["error"] = "Failed to get discovery status";
        }
    });
}

void Impl::handleDiscoveryServerStart(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) {
        KESLDiscoveryServer& server = KESLDiscoveryServer::instance();
        startReply(reply, "server", [&server] { return server.start(); }, [&server] { return server.running(); });
    });
}

void Impl::handleDiscoveryServerStop(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) { stopReply(reply, "server", 134, KESLDiscoveryServer::instance()); });
}

void Impl::handleDiscoveryClientStart(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) {
        KESLDiscoveryClient& client = KESLDiscoveryClient::instance();
        startReply(
            reply, "client", [&client] { return client.start(zyl::timer::Countdown(zyl::time::Sec(5))); },
            [&client] { return client.running(); });
    });
}

void Impl::handleDiscoveryClientStop(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) { stopReply(reply, "client", 136, KESLDiscoveryClient::instance()); });
}

void Impl::handleDiscoveryClear(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) {
        try {
            KESLDiscoveryServer::instance().clearResults();
            reply = {{"success", true}, {"message", "Discovery results cleared"}};
        } catch (...) {
            LOG_WARN("Discovery clear error [{}]", 137);
            reply = {{"success", false}, {"message", "Failed to clear discovery results"}};
        }
    });
}

void Impl::handleCoordinationStart(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) {
        coordination::StationCoordinationService& service = coordination::StationCoordinationService::instance();
        try {
            if (service.running()) {
                reply["success"] = true;
                reply["message"] = "Coordination service already running";
            } else {
                kesl::DeviceManager& device = KESLHTTPService::deviceManager();
                service.initialize(device.groupConfig());
                service.setStationId(device.deviceGet().info.serial_number.value());
                // The process's one sync session manager, configured afresh on every start.
                coordination::attachSyncSessionManager(service, device.deviceGet().info.serial_number.value(),
                                                       device.groupConfig().topological_group_id.value());
                const bool ok = service.start();
                reply["success"] = ok;
                reply["message"] = ok ? "Coordination service started" : "Failed to start coordination service";
            }
            reply["running"] = service.running();
        } catch (const std::exception& e) {
            LOG_WARN("Coordination start error: {}", e.what());
            reply = {{"success", false}, {"message", e.what()}};
        } catch (...) {
            LOG_WARN("Coordination start error [{}]", 138);
            reply = {{"success", false}, {"message", "Unknown error"}};
        }
    });
}

void Impl::handleCoordinationStop(const Request& req, Response& res) {
    alwaysOk(req, res, [](json& reply) {
        try {
            coordination::StationCoordinationService& service = coordination::StationCoordinationService::instance();
            service.stop();
            reply = {{"success", true}, {"message", "Coordination service stopped"}, {"running", service.running()}};
        } catch (...) {
            LOG_WARN("Coordination stop error [{}]", 139);
            reply = {{"success", false}, {"message", "Failed to stop coordination service"}};
        }
    });
}

}  // namespace kesl::http
