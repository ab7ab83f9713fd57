// Coordination settings and status, discovery removal, group current limit, topological and
// display synchronisation endpoints. Each handler answers its own exception clauses (texts,
// levels and codes differ per endpoint) inside the common frame.

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesl/coordination/discovery_server.h"
#include "kesl/coordination/display_sync_manager.h"
#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/message_type.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/sync_session_manager.h"
#include "kesl/coordination/topological_group_sync_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/error_status.h"
#include "kesl/kesl_device/device_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using coordination::StationCoordinationService;
using coordination::SyncDataTypeE;

namespace {

// One catch clause: its status, its warning ({} the exception text, or the source line for
// the last clause; nullptr: the exception goes to the next clause) and a fixed reply text
// (nullptr: the exception's text).
struct Clause {
    int status;
    const char* log;
    const char* text = nullptr;
};

// The clauses of one endpoint: JSON-library exception, other standard exception, anything else.
struct Clauses {
    const char* key;   // "error" or "message"
    bool withSuccess;  // failures carry "success": false
    Clause json;
    Clause standard;
    Clause unknown;
};

void answer(Endpoint& ep, const Clauses& clauses, const Clause& clause, const std::string& text) {
    if (!ep.reply.is_object()) ep.reply = json::object();
    ep.status = clause.status;
    if (clauses.withSuccess) ep.reply["success"] = false;
    ep.reply[clauses.key] = clause.text != nullptr ? std::string(clause.text) : text;
}

void unknownClause(Endpoint& ep, const Clauses& clauses, int line) {
    ep.log(logging::Level::Warn, line, fmt::runtime(clauses.unknown.log), line);
    answer(ep, clauses, clauses.unknown, "Unknown error");
}

void standardClause(Endpoint& ep, const Clauses& clauses, int line, const char* what) {
    if (clauses.standard.log == nullptr) return unknownClause(ep, clauses, line);
    ep.log(logging::Level::Warn, line, fmt::runtime(clauses.standard.log), what);
    answer(ep, clauses, clauses.standard, what);
}

// Runs `steps` in the endpoint's own clauses.
void guarded(Endpoint& ep, const Clauses& clauses, int line, const std::function<void()>& steps) {
    try {
        steps();
    } catch (const InvalidArguments&) {
        throw;  // the frame's answer
    } catch (const json::exception& e) {
        if (clauses.json.log == nullptr) return standardClause(ep, clauses, line, e.what());
        ep.log(logging::Level::Warn, line, fmt::runtime(clauses.json.log), e.what());
        answer(ep, clauses, clauses.json, e.what());
    } catch (const std::exception& e) {
        standardClause(ep, clauses, line, e.what());
    } catch (...) {
        unknownClause(ep, clauses, line);
    }
}

// A status document, or {"error": text} alone on an exception.
void statusDocument(const httplib::Request& req, httplib::Response& res, const EndpointSpec& spec, int line,
                    const char* standardLog, const char* unknownLog, const std::function<json()>& read) {
    const Clauses clauses{"error", false, {500, nullptr}, {500, standardLog}, {500, unknownLog}};
    runEndpoint(spec, line, req, res, [&](Endpoint& ep) { guarded(ep, clauses, line, [&] { ep.reply = read(); }); });
}

std::string text(const zyl::String& value) { return std::string(value.c_str(), value.length()); }

// The known type names of a JSON array, in order; other elements are skipped.
std::vector<SyncDataTypeE> syncTypesOf(const json& list) {
    std::vector<SyncDataTypeE> types;
    if (!list.is_array()) return types;
    for (const json& element : list) {
        if (!element.is_string()) continue;
        const std::string& name = element.get_ref<const std::string&>();
        const SyncDataTypeE type = coordination::stringToSyncDataType(zyl::String(name.data(), name.size()));
        if (type != SyncDataTypeE::NONE) types.push_back(type);
    }
    return types;
}

const json* member(const json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// Keeps the group record and what the coordination service was told in the same order when
// configuration requests overlap. Outermost: taken before the device manager's locks and,
// after they are released, the service's.
std::mutex& coordinationConfigLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

uint32_t Impl::syncBroadcastLimitMs(const json& body) {
    constexpr uint32_t kDefaultSec = 60;
    constexpr uint32_t kMaxSec = 600;
    const json* seconds = member(body, "timeout_per_station_sec");
    if (seconds == nullptr || !seconds->is_number()) return kDefaultSec * 1000;
    const double value = seconds->get<double>();
    if (!(value >= 1.0)) return kDefaultSec * 1000;
    return static_cast<uint32_t>(std::min(std::floor(value), double(kMaxSec))) * 1000;
}

void Impl::handleCoordinationStatusGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleCoordinationStatusGet", ReplyStyle::Action};
    statusDocument(req, res, kSpec, __LINE__, "Coordination status error: {}", "Coordination status error [{}]", [] {
        json reply = json::object();
        reply["coordination"] = StationCoordinationService::instance().getStatus();
        reply["display_sync"] = coordination::DisplaySyncManager::instance().getStatus();
        return reply;
    });
}

void Impl::handleCoordinationConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleCoordinationConfigSet", ReplyStyle::Action};
    static const Clauses kClauses{"error",
                                  true,
                                  {400, "Coordination config parse error: {}"},
                                  {500, "Coordination config error: {}"},
                                  {500, "Coordination config error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            const json& body = ep.body();
            if (!body.is_object()) throw InvalidArguments("Body must be a JSON object");
            const json* master = member(body, "is_master");
            const json* discovery = member(body, "discovery_enabled");
            const json* joinWindow = member(body, "join_window_sec");
            if (master != nullptr && !master->is_boolean()) master = nullptr;
            if (discovery != nullptr && !discovery->is_boolean()) discovery = nullptr;
            if (joinWindow != nullptr && !joinWindow->is_number_unsigned()) joinWindow = nullptr;

            kesl::DeviceManager& device = KESLHTTPService::deviceManager();
            std::lock_guard<std::mutex> ordered(coordinationConfigLock());
            kesl::DeviceGroupConfig group;
            const zyl::ErrorE saved = device.editGroupConfig([&](kesl::DeviceGroupConfig& record) {
                if (master != nullptr) record.is_master.set(master->get<bool>());
                if (discovery != nullptr) record.discovery_enabled.set(discovery->get<bool>());
                group = record;
                return zyl::ErrorE::Ok;
            });
            // The record holds the change also when the save failed: the service follows it.
            StationCoordinationService& service = StationCoordinationService::instance();
            service.updateConfig(group.topological_group_id.value(), group.energy_group_id.value(),
                                 group.is_master.value(), group.discovery_enabled.value());
            if (joinWindow != nullptr) {
                const uint64_t seconds = joinWindow->get<uint64_t>();
                service.openJoinWindow(static_cast<uint32_t>(
                    std::min<uint64_t>(seconds, std::numeric_limits<uint32_t>::max())));
            }
            if (saved != zyl::ErrorE::Ok) {
                ENDPOINT_LOG(ep, logging::Level::Warn, "HTTP service error [{}] {}", __LINE__,
                             saved);
                ep.status = 500;
                ep.reply = {{"success", false}, {"error", "Failed to save the group settings"}};
                return;
            }
            ep.reply = {{"success", true}, {"config", group.serialize()}};
        });
    });
}

void Impl::handleDiscoveryRemoveDevice(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDiscoveryRemoveDevice", ReplyStyle::Action};
    static const Clauses kClauses{"message",
                                  true,
                                  {400, "Discovery remove device JSON error: {}", "Invalid JSON"},
                                  {500, nullptr},
                                  {500, "Discovery remove device error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            const json& body = ep.body();
            const json* serial = member(body, "serial_number");
            if (serial == nullptr) {
                ep.status = 400;
                ep.reply = {{"success", false}, {"message", "Missing serial_number parameter"}};
                return;
            }
            const std::string number = serial->get<std::string>();
            if (KESLDiscoveryServer::instance().removeResult(zyl::String(number.data(), number.size()))) {
                ep.reply = {{"success", true}, {"message", "Device removed"}};
            } else {
                ep.status = 404;
                ep.reply = {{"success", false}, {"message", "Device not found"}};
            }
        });
    });
}

void Impl::handleGroupLimitStatusGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGroupLimitStatusGet", ReplyStyle::Action};
    statusDocument(req, res, kSpec, __LINE__, "Group limit status error: {}", "Group limit status error [{}]",
                   [] { return coordination::GroupCurrentLimitManager::instance().getStatus(); });
}

void Impl::handleGroupLimitElectionGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGroupLimitElectionGet", ReplyStyle::Action};
    statusDocument(req, res, kSpec, __LINE__, "Group limit election status error: {}",
                   "Group limit election status error [{}]",
                   [] { return coordination::GroupCurrentLimitManager::instance().getElectionStatus(); });
}

void Impl::handleGroupLimitEnable(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGroupLimitEnable", ReplyStyle::Action};
    static const Clauses kClauses{"error",
                                  true,
                                  {400, "Group limit enable error: {}"},
                                  {500, "Group limit enable error: {}"},
                                  {500, "Group limit enable error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            const json* given = member(ep.body(), "priority");
            // A non-negative integer, its low 32 bits; anything else takes 100.
            const unsigned int priority =
                given != nullptr && given->is_number_unsigned() ? static_cast<unsigned int>(given->get<uint64_t>()) : 100u;
            if (coordination::GroupCurrentLimitManager::instance().enable(priority)) {
                ep.reply = {{"success", true}, {"message", "Group current limit enabled"}, {"priority", priority}};
            } else {
                ep.status = 500;
                ep.reply = {{"success", false}, {"message", "Failed to enable group current limit"}};
            }
        });
    });
}

void Impl::handleGroupLimitDisable(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGroupLimitDisable", ReplyStyle::Action};
    static const Clauses kClauses{"error",
                                  true,
                                  {500, nullptr},
                                  {500, "Group limit disable error: {}"},
                                  {500, "Group limit disable error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            coordination::GroupCurrentLimitManager::instance().disable();
            ep.reply = {{"success", true}, {"message", "Group current limit disabled"}};
        });
    });
}

void Impl::handleTopologicalSyncStatus(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleTopologicalSyncStatus", ReplyStyle::Action};
    statusDocument(req, res, kSpec, __LINE__, "Topological sync status error: {}", "Topological sync status error [{}]",
                   [] {
                       json reply = coordination::TopologicalGroupSyncManager::instance().getStatus();
                       // A reference of our own: the manager stays while it is read.
                       const std::shared_ptr<coordination::SyncSessionManager> sessions =
                           StationCoordinationService::instance().syncSessionManager();
                       if (sessions) {
                           const coordination::SyncSessionStatus s = sessions->getStatus();
                           reply["active_session"] = {{"active", s.active},
                                                      {"is_initiator", s.isInitiator},
                                                      {"peer_ip", text(s.peerIp)},
                                                      {"progress", s.progress},
                                                      {"current_item", text(s.currentItem)},
                                                      {"items_completed", s.itemsCompleted},
                                                      {"items_total", s.itemsTotal},
                                                      {"files_completed", s.filesCompleted},
                                                      {"files_total", s.filesTotal},
                                                      {"bytes_transferred", s.bytesTransferred},
                                                      {"bytes_total", s.bytesTotal}};
                       }
                       return reply;
                   });
}

void Impl::handleTopologicalSyncEnable(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleTopologicalSyncEnable", ReplyStyle::Action};
    static const Clauses kClauses{"message",
                                  true,
                                  {400, "Topological sync enable parse error: {}"},
                                  {500, nullptr},
                                  {500, "Topological sync enable error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            const json* name = member(ep.body(), "data_type");
            const json* enabled = member(ep.body(), "enabled");
            if (name == nullptr || !name->is_string() || enabled == nullptr || !enabled->is_boolean()) {
                ep.status = 400;
                ep.reply = {{"success", false}, {"message", "Missing 'data_type' or 'enabled' field"}};
                return;
            }
            const std::string& typeName = name->get_ref<const std::string&>();
            const SyncDataTypeE type = coordination::stringToSyncDataType(zyl::String(typeName.data(), typeName.size()));
            if (type == SyncDataTypeE::NONE) {
                ep.status = 400;
                ep.reply = {{"success", false}, {"message", "Invalid data type"}};
                return;
            }
            const bool on = enabled->get<bool>();
            coordination::TopologicalGroupSyncManager::instance().setSyncEnabled(type, on);
            ep.reply = {{"success", true}, {"data_type", text(coordination::syncDataTypeToString(type))}, {"enabled", on}};
        });
    });
}

void Impl::handleTopologicalSyncRequest(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleTopologicalSyncRequest", ReplyStyle::Action};
    static const Clauses kClauses{"message",
                                  true,
                                  {400, "Topological sync request parse error: {}"},
                                  {500, nullptr},
                                  {500, "Topological sync request error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            const json* list = member(ep.body(), "data_types");
            const std::vector<SyncDataTypeE> types = list != nullptr ? syncTypesOf(*list) : std::vector<SyncDataTypeE>();
            const json* full = member(ep.body(), "full_sync");
            const bool fullSync = full == nullptr || !full->is_boolean() || full->get<bool>();
            coordination::TopologicalGroupSyncManager& sync = coordination::TopologicalGroupSyncManager::instance();
            if (types.empty()) {
                sync.requestFullSync();
                ep.reply = {{"success", true}, {"message", "Full sync request sent"}};
            } else {
                sync.requestSync(types, fullSync);
                ep.reply = {{"success", true}, {"message", "Sync request sent"}};
            }
        });
    });
}

void Impl::handleTopologicalSyncBroadcast(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleTopologicalSyncBroadcast", ReplyStyle::Action};
    static const Clauses kClauses{"error",
                                  true,
                                  {400, "Topological sync broadcast parse error: {}"},
                                  {500, nullptr},
                                  {500, "Topological sync broadcast error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            const json& body = ep.body();
            const json* list = member(body, "data_types");
            if (list == nullptr || !list->is_array()) {
                ep.status = 400;
                ep.reply = {{"success", false},
                            {"error", "Missing 'data_types' field (must be a non-empty array of strings)"}};
                return;
            }
            const std::vector<SyncDataTypeE> types = syncTypesOf(*list);
            if (types.empty()) {
                ep.status = 400;
                ep.reply = {{"success", false}, {"error", "No valid data types specified"}};
                return;
            }
            const json* files = member(body, "include_files");
            const bool includeFiles = files == nullptr || !files->is_boolean() || files->get<bool>();
            const uint32_t limitMs = syncBroadcastLimitMs(body);
            // A reference of our own: the manager outlives a swap or a stop of the service
            // while this request waits on the broadcast.
            const std::shared_ptr<coordination::SyncSessionManager> sessions =
                StationCoordinationService::instance().syncSessionManager();
            if (!sessions) {
                ep.status = 503;
                ep.reply = {{"success", false},
                            {"error", "Sync session manager not available — start coordination service first"}};
                return;
            }
            const coordination::SyncBroadcastResult result = sessions->broadcastToGroup(types, includeFiles, limitMs);
            json stations = json::array();
            for (const coordination::StationSyncResult& one : result.stationResults) {
                json entry = {{"station_ip", text(one.stationIp)},
                              {"success", one.success},
                              {"items_synced", one.itemsSynced},
                              {"files_synced", one.filesSynced},
                              {"bytes_sent", one.bytesSent}};
                if (!one.error.empty()) entry["error"] = text(one.error);
                stations.push_back(std::move(entry));
            }
            ep.reply = {{"success", result.success},
                        {"stations_synced", result.stationsSynced},
                        {"stations_failed", result.stationsFailed},
                        {"station_results", std::move(stations)}};
            if (!result.error.empty()) ep.reply["error"] = text(result.error);
        });
    });
}

void Impl::handleTopologicalSyncBroadcastAll(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleTopologicalSyncBroadcastAll", ReplyStyle::Action};
    static const Clauses kClauses{"message",
                                  true,
                                  {500, nullptr},
                                  {500, "Topological sync broadcast all error: {}"},
                                  {500, "Topological sync broadcast all error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            coordination::TopologicalGroupSyncManager::instance().broadcastAllData();
            ep.reply = {{"success", true}, {"message", "Broadcast all data initiated"}};
        });
    });
}

void Impl::handleDisplaySyncStatus(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDisplaySyncStatus", ReplyStyle::Action};
    statusDocument(req, res, kSpec, __LINE__, "Display sync status error: {}", "Display sync status error [{}]",
                   [] { return coordination::DisplaySyncManager::instance().getStatus(); });
}

void Impl::handleDisplaySyncEnable(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDisplaySyncEnable", ReplyStyle::Action};
    static const Clauses kClauses{"message",
                                  true,
                                  {400, "Display sync enable parse error: {}"},
                                  {500, nullptr},
                                  {500, "Display sync enable error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            const json* enabled = member(ep.body(), "enabled");
            if (enabled == nullptr || !enabled->is_boolean()) {
                ep.status = 400;
                ep.reply = {{"success", false}, {"message", "Missing 'enabled' field"}};
                return;
            }
            coordination::DisplaySyncManager& display = coordination::DisplaySyncManager::instance();
            display.setSyncEnabled(enabled->get<bool>());
            ep.reply = {{"success", true}, {"enabled", display.isSyncEnabled()}};
        });
    });
}

void Impl::handleDisplaySyncTrigger(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDisplaySyncTrigger", ReplyStyle::Action};
    static const Clauses kClauses{"message",
                                  true,
                                  {200, nullptr},
                                  {200, "Display sync error: {}"},
                                  {200, "Display sync error [{}]"}};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        guarded(ep, kClauses, __LINE__, [&ep] {
            StationCoordinationService& service = StationCoordinationService::instance();
            if (!service.running()) {
                ep.status = 400;
                ep.reply = {{"success", false}, {"message", "Coordination service not running"}};
                return;
            }
            service.broadcastDisplayStateUpdate(coordination::DisplaySyncManager::instance().createBroadcastMessage());
            ep.reply = {{"success", true}, {"message", "Display sync triggered"}};
        });
    });
}

}  // namespace kesl::http
