#pragma once

// Inside of the HTTP service: only its own translation units include this header (it pulls in
// the HTTP library and the JSON library).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drivers/led/color.h"
#include "kesl/http/guarded_server.h"
#include "kesl/cp/internal_id.h"
#include "kesl/http/kesl_http_service.h"
#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/string.h"

namespace kesl::http {

// Admission settings of "services"."http" besides the address and port.
struct HttpSecurity {
    std::string token;                     // empty: no token, loopback only
    bool allowExec = false;                // POST /system/exec may run at all
    std::vector<std::string> execAllowlist;  // read here, applied by the exec handler
    std::set<std::string> corsOrigins;     // Origins whose browser requests are accepted
};

// One route: method, exact path, handler.
struct Route {
    const char* method;
    const char* path;
    httplib::Server::Handler handler;
};

// Largest request body the server reads.
constexpr size_t kPayloadMaxLength = 1024 * 1024;
// Longest reply body logged whole.
constexpr size_t kLoggedBodyMax = 512;

class KESLHTTPService::KESLHTTPServiceImpl {
public:
    using Request = httplib::Request;
    using Response = httplib::Response;

    KESLHTTPServiceImpl();
    ~KESLHTTPServiceImpl();

    void loadConfig();
    void init();
    bool bind();
    void run();
    void stop();

    static void ensureFactoriesRegistered();
    static const std::vector<Route>& routeTable();
    static HttpSecurity const& security();  // of the service whose request is being served

    GuardedServer m_server;
    uint16_t m_port = kDefaultPort;
    zyl::String m_address{"0.0.0.0"};
    HttpSecurity m_security;
    std::atomic<bool> m_bound{false};

    // Pipeline hooks.
    httplib::Server::HandlerResponse handlePreRouting(const Request& req, Response& res) const;
    static void handleError(const Request& req, Response& res);
    static void handleException(const Request& req, Response& res, std::exception_ptr ep);
    static void handlePostRouting(const Request& req, Response& res);

    static void handleSystemExec(const Request& req, Response& res);

    static int parseParityString(const std::string& text);

    // Device endpoints.
    static void handleDeviceInfoGet(const Request& req, Response& res);
    static void handleDeviceConfigGet(const Request& req, Response& res);
    static void handleDeviceStatusGet(const Request& req, Response& res);
    static void handleDeviceGroupConfigGet(const Request& req, Response& res);
    static void handleDeviceCloudWireDataGet(const Request& req, Response& res);
    static void handleDeviceMeasurementGet(const Request& req, Response& res);
    // Pairing.
    static void handlePairingStart(const Request& req, Response& res);
    static void handlePairingStop(const Request& req, Response& res);
    static void handlePairingStatus(const Request& req, Response& res);
    // History, incidents and service endpoints.
    static void handleHistoryClear(const Request& req, Response& res);
    static void handleHistoryResendGet(const Request& req, Response& res);
    static void handleIncidentsGet(const Request& req, Response& res);
    static void handlePing(const Request& req, Response& res);
    static void handleSupportConfigGet(const Request& req, Response& res);
    static void handleSunsetSchedulerStatus(const Request& req, Response& res);
    static void handleRS485SerialPorts(const Request& req, Response& res);
    static void handleSimulatorList(const Request& req, Response& res);
    static void handleEnergymeterSimulatorList(const Request& req, Response& res);
    // Protocols.
    static nlohmann::json loadProtocolsConfig();
    static bool saveProtocolsConfig(const nlohmann::json& doc);
    static void handleProtocolsGet(const Request& req, Response& res);
    static void handleProtocolsStatus(const Request& req, Response& res);
    static void applyProtocols(nlohmann::json saved, nlohmann::json body);
    static void startApplyTask(const nlohmann::json& saved, const nlohmann::json& body);
    // True: apply tasks skip the steps they have not begun (a step under way runs to its end).
    static void cancelApplyTasks(bool cancel);
    // Waits until no apply task runs, at most `limit`; false when one still does.
    static bool waitForApplyTasks(std::chrono::milliseconds limit);
    // Certificates and the command runner.
    static zyl::String getCertFilePath(const zyl::String& protocol, const zyl::String& variant,
                                       const zyl::String& type);
    static bool ensureCertDirExists();
    static void handleMqttCertUpload(const Request& req, Response& res);
    static void handleMqttCertDelete(const Request& req, Response& res);
    static void handleOcppCertUpload(const Request& req, Response& res);
    static void handleOcppCertDelete(const Request& req, Response& res);
    static std::string runCommand(const std::vector<std::string>& argv, int& exitCode);
    // Modbus.
    static void handleModbusStatus(const Request& req, Response& res);
    static void handleModbusStart(const Request& req, Response& res);
    static void handleModbusStop(const Request& req, Response& res);
    static void handleModbusRegistersGet(const Request& req, Response& res);
    static std::string buildModbusRegisterMarkdown();
    // Cloud and OCPP status.
    static void handleOcppStatus(const Request& req, Response& res);
    static void handleCloudConnectionStatus(const Request& req, Response& res);
    static void handleCloudServiceStart(const Request& req, Response& res);
    static void handleCloudServiceStop(const Request& req, Response& res);
    static void handleCloudConfigGet(const Request& req, Response& res);

    // Discovery and coordination.
    static void handleDiscoveryGet(const Request& req, Response& res);
    static void handleDiscoveryStatusGet(const Request& req, Response& res);
    static void handleDiscoveryServerStart(const Request& req, Response& res);
    static void handleDiscoveryServerStop(const Request& req, Response& res);
    static void handleDiscoveryClientStart(const Request& req, Response& res);
    static void handleDiscoveryClientStop(const Request& req, Response& res);
    static void handleDiscoveryClear(const Request& req, Response& res);
    static void handleCoordinationStart(const Request& req, Response& res);
    static void handleCoordinationStop(const Request& req, Response& res);
    // RFID.
    static void handleRFIDReaderSupportList(const Request& req, Response& res);
    static void handleRFIDReaderListGet(const Request& req, Response& res);
    static void handleRFIDConfigGet(const Request& req, Response& res);
    static void handleRFIDStatusGet(const Request& req, Response& res);
    static void handleRFIDCardLoadStart(const Request& req, Response& res);
    static void handleRFIDCardLoadStatus(const Request& req, Response& res);
    static void handleRFIDCardLoadCancel(const Request& req, Response& res);
    // Buttons and authorisation timers.
    static void handleButtonConfigGet(const Request& req, Response& res);
    static void handleTimerCount(const Request& req, Response& res);
    static void handleAuthTimerDelete(const Request& req, Response& res);
    // LED settings, strips and zones.
    static std::string rgbToHex(const zyl::color::RGB& color);
    // "#RRGGBB" or "RRGGBB" (either case, later characters ignored); black for anything else.
    // "#RRGGBB" or "RRGGBB" (what follows the six digits is not read); empty for any other text.
    static zyl::Optional<zyl::color::RGB> hexToRgb(const std::string& text);
    static void handleLedConfigGet(const Request& req, Response& res);
    static void handleLedConfigReset(const Request& req, Response& res);
    static void handleLedIdentify(const Request& req, Response& res);
    static void handleLedStripListGet(const Request& req, Response& res);
    static void handleLedStripConfigGet(const Request& req, Response& res);
    static void handleLedStripDelete(const Request& req, Response& res);
    static void handleLedZoneListGet(const Request& req, Response& res);
    static void handleLedZoneConfigGet(const Request& req, Response& res);
    static void handleLedZoneDelete(const Request& req, Response& res);
    // Catalogues and the energy-meter configuration.
    static void handleCPSupportList(const Request& req, Response& res);
    static void handleEnergymeterSupportList(const Request& req, Response& res);
    static void handleEnergymeterConfigGet(const Request& req, Response& res);

    // Charge points: creation, update, removal, authorisation (handlers_cp.cpp).
    static void handleGenericCPAdd(const Request& req, Response& res);
    static void handleGenericCPUpdate(const Request& req, Response& res);
    static void handleGenericCPRemove(const Request& req, Response& res);
    static void handleCPAuthorize(const Request& req, Response& res);
    static void handleCPDeauthorize(const Request& req, Response& res);
    // Charge-point reads, configuration by level, current limiter (handlers_cp_read.cpp).
    static void handleCPListGet(const Request& req, Response& res);
    static void handleGeneralCPListGet(const Request& req, Response& res);
    static void handleUserCPInfoGet(const Request& req, Response& res);
    static void handleGeneralCPInfoGet(const Request& req, Response& res);
    static void handleUserCPStatusGet(const Request& req, Response& res);
    static void handleGeneralCPStatusGet(const Request& req, Response& res);
    static void handleUserCPConfigGet(const Request& req, Response& res);
    static void handleGeneralUserCPConfigGet(const Request& req, Response& res);
    static void handleUserCPConfigSet(const Request& req, Response& res);
    static void handleGeneralUserCPConfigSet(const Request& req, Response& res);
    static void handleServiceCPConfigGet(const Request& req, Response& res);
    static void handleServiceCPConfigSet(const Request& req, Response& res);
    static void handleDeveloperCPConfigGet(const Request& req, Response& res);
    static void handleDeveloperCPConfigSet(const Request& req, Response& res);
    static void handleCurrentLimiterStatusGet(const Request& req, Response& res);
    // LED zone affiliations. The zone lock serialises every change of the zone list with the
    // renumbering or clearing of the references that goes with it: zone add, edit and delete
    // and the charge-point add hold it across both steps (it is recursive, the passes take it
    // too).
    static std::recursive_mutex& ledZoneLock();
    template <typename Rule>
    static void transformLedZoneAffiliations(const Rule& rule);
    static void remapLedZoneAffiliationsAfterDelete(unsigned int deletedZone);
    static void clearLedZoneAffiliations(unsigned int zone);

    // Command endpoint, network diagnostics, services status (handlers_system.cpp); protocol
    // settings, restart, OCPP control and the cloud switch (handlers_protocol_control.cpp).
    static void runSystemExec(const Request& req, Response& res);  // behind the allow_exec gate
    static void handleNetworkDiagnostics(const Request& req, Response& res);
    static void handleServicesStatus(const Request& req, Response& res);
    static void handleProtocolsConfigSet(const Request& req, Response& res);
    static void handleProtocolsDeveloperSet(const Request& req, Response& res);
    static void handleProtocolRestart(const Request& req, Response& res);
    static void handleOcppStart(const Request& req, Response& res);
    static void handleOcppStop(const Request& req, Response& res);
    static void handleOcppTest(const Request& req, Response& res);
    static void handleCloudConfigSet(const Request& req, Response& res);
    // Device configuration, group and support settings, equipment list (handlers_device_config.cpp).
    static void handleDeviceConfigSet(const Request& req, Response& res);
    static void handleDeviceGroupConfigSet(const Request& req, Response& res);
    static void handleSupportConfigSet(const Request& req, Response& res);
    static void handleDeviceEquipmentListGet(const Request& req, Response& res);
    // Card store, card queries, authorisation timers and charging history.
    static void handleRFIDCardAdd(const Request& req, Response& res);
    static void handleRFIDEdit(const Request& req, Response& res);
    static void handleRFIDCardList(const Request& req, Response& res);
    static void handleRFIDCardDelete(const Request& req, Response& res);
    static void handleRFIDCardGetByUID(const Request& req, Response& res);
    static void handleRFIDCardGetByName(const Request& req, Response& res);
    static void handleRFIDCardSearchByName(const Request& req, Response& res);
    static void handleHistoryRecordsCount(const Request& req, Response& res);
    static void handleHistoryPageGet(const Request& req, Response& res);
    static void handleHistoryMonthGet(const Request& req, Response& res);
    static void handleAuthTimerPageGet(const Request& req, Response& res);
    static void handleAuthTimerEdit(const Request& req, Response& res);
    static void handleAuthTimerAdd(const Request& req, Response& res);
    // Charge-point simulators, LED settings, sunset fetch, LED strip and zone changes.
    static void handleSimulatorAdd(const Request& req, Response& res);
    static void handleSimulatorRemove(const Request& req, Response& res);
    static void handleSimulatorAction(const Request& req, Response& res);
    static void handleLedConfigSet(const Request& req, Response& res);
    static void handleSunsetSchedulerFetch(const Request& req, Response& res);
    static void handleLedStripAdd(const Request& req, Response& res);
    static void handleLedStripEdit(const Request& req, Response& res);
    static void handleLedZoneAdd(const Request& req, Response& res);
    static void handleLedZoneEdit(const Request& req, Response& res);
    // Erases the first "charging_points" entry of `id` and saves, as one locked step.
    static zyl::ErrorE eraseCPRecordAndSave(kesl::cp::InternalId id);
    // Energy meters, RS485 channels and buttons.
    static void handleEnergymeterAdd(const Request& req, Response& res);
    static void handleEnergymeterConfigSet(const Request& req, Response& res);
    static void handleEnergymeterRemove(const Request& req, Response& res);
    static void handleEnergymeterSimulatorAction(const Request& req, Response& res);
    static void handleRS485ChannelList(const Request& req, Response& res);
    static void handleRS485ChannelAdd(const Request& req, Response& res);
    static void handleRS485ChannelEdit(const Request& req, Response& res);
    static void handleRS485ChannelRemove(const Request& req, Response& res);
    static void handleButtonConfigSet(const Request& req, Response& res);
    static void handleButtonSimulate(const Request& req, Response& res);
    // Coordination settings, discovery removal, group current limit, topological and display sync.
    static void handleCoordinationStatusGet(const Request& req, Response& res);
    static void handleCoordinationConfigSet(const Request& req, Response& res);
    static void handleDiscoveryRemoveDevice(const Request& req, Response& res);
    static void handleGroupLimitStatusGet(const Request& req, Response& res);
    static void handleGroupLimitElectionGet(const Request& req, Response& res);
    static void handleGroupLimitEnable(const Request& req, Response& res);
    static void handleGroupLimitDisable(const Request& req, Response& res);
    static void handleTopologicalSyncStatus(const Request& req, Response& res);
    static void handleTopologicalSyncEnable(const Request& req, Response& res);
    static void handleTopologicalSyncRequest(const Request& req, Response& res);
    static void handleTopologicalSyncBroadcast(const Request& req, Response& res);
    static void handleTopologicalSyncBroadcastAll(const Request& req, Response& res);
    static void handleDisplaySyncStatus(const Request& req, Response& res);
    static void handleDisplaySyncEnable(const Request& req, Response& res);
    static void handleDisplaySyncTrigger(const Request& req, Response& res);
    // The per-station limit of a broadcast in ms from the body's "timeout_per_station_sec":
    // whole seconds, 60 without a number or below 1, at most 600.
    static uint32_t syncBroadcastLimitMs(const nlohmann::json& body);
    // Card readers: add, edit, remove, the RFID settings, firmware flashing and the simulator.
    static void handleRFIDSimulatorScan(const Request& req, Response& res);
    static void handleRFIDSimulatorState(const Request& req, Response& res);
    static void handleRFIDReaderAdd(const Request& req, Response& res);
    static void handleRFIDReaderEdit(const Request& req, Response& res);
    static void handleRFIDReaderRemove(const Request& req, Response& res);
    static void handleRFIDConfigSet(const Request& req, Response& res);
    static void handleRFIDReaderFlashFirmware(const Request& req, Response& res);
};

// Request log lines (debug level; built only when debug logging is on).
void printRequest(const httplib::Request& req);
void printRequestEnd(const httplib::Request& req);
// A body as the debug log shows it: JSON with its secret members masked, anything else as
// its size and content type.
std::string maskedBody(const std::string& body, const std::string& contentType);
// Whether a JSON member of this name holds a secret.
bool isSecretKey(const std::string& key);

zyl::Optional<kesl::cp::InternalId> parseInternalId(const nlohmann::json& value);

// Writes `reply` compactly as the JSON body.
void writeJson(httplib::Response& res, const nlohmann::json& reply, int status = 200);
// Logs an exception of a guarded block (statement number `line`) and fills the status reply.
void statusReplyException(httplib::Response& res, nlohmann::json& reply, int line, const char* what);

// Runs a status-reply handler body: framing log lines, exception replies, compact JSON.
template <typename F>
void statusReplyHandler(const httplib::Request& req, httplib::Response& res, int line, F body) {
    printRequest(req);
    nlohmann::json reply;
    try {
        body(reply);
        res.set_content(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    } catch (const std::exception& e) {
        statusReplyException(res, reply, line, e.what());
    } catch (...) {
        statusReplyException(res, reply, line, nullptr);
    }
    printRequestEnd(req);
}

}  // namespace kesl::http
