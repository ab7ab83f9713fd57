// The route table: every route of the HTTP API, in registration order. Entries whose handler
// has not been built yet answer through the stand-in until their change replaces them.

#include "kesl/http/http_service_impl.h"

namespace kesl::http {

using Impl = KESLHTTPService::KESLHTTPServiceImpl;

const std::vector<Route>& Impl::routeTable() {
    static const std::vector<Route> table = {
        {"POST", "/cp/authorize", &Impl::handleCPAuthorize},
        {"POST", "/cp/deauthorize", &Impl::handleCPDeauthorize},
        {"GET", "/device/info", &Impl::handleDeviceInfoGet},
        {"GET", "/device/status", &Impl::handleDeviceStatusGet},
        {"GET", "/device/cloud-wire-data", &Impl::handleDeviceCloudWireDataGet},
        {"GET", "/device/services/status", &Impl::handleNotBuilt},  // handleServicesStatus
        {"GET", "/incidents", &Impl::handleIncidentsGet},
        {"POST", "/system/exec", &Impl::handleSystemExec},
        {"GET", "/device/config", &Impl::handleDeviceConfigGet},
        {"POST", "/device/config", &Impl::handleNotBuilt},  // handleDeviceConfigSet
        {"GET", "/device/equipment/list", &Impl::handleNotBuilt},  // handleDeviceEquipmentListGet
        {"GET", "/device/support/config", &Impl::handleSupportConfigGet},
        {"POST", "/device/support/config", &Impl::handleNotBuilt},  // handleSupportConfigSet
        {"GET", "/device/group/config", &Impl::handleDeviceGroupConfigGet},
        {"POST", "/device/group/config", &Impl::handleNotBuilt},  // handleDeviceGroupConfigSet
        {"GET", "/device/current-limiter/status", &Impl::handleCurrentLimiterStatusGet},
        {"GET", "/device/measurement", &Impl::handleDeviceMeasurementGet},
        {"GET", "/cp/list", &Impl::handleCPListGet},
        {"POST", "/user/cp/config", &Impl::handleUserCPConfigGet},
        {"POST", "/user/cp/config/set", &Impl::handleUserCPConfigSet},
        {"POST", "/user/cp/status", &Impl::handleUserCPStatusGet},
        {"POST", "/user/cp/info", &Impl::handleUserCPInfoGet},
        {"GET", "/general/cp/list", &Impl::handleGeneralCPListGet},
        {"POST", "/general/user/cp/config", &Impl::handleGeneralUserCPConfigGet},
        {"POST", "/general/user/cp/config/set", &Impl::handleGeneralUserCPConfigSet},
        {"POST", "/general/service/cp/config", &Impl::handleServiceCPConfigGet},
        {"POST", "/general/service/cp/config/set", &Impl::handleServiceCPConfigSet},
        {"POST", "/general/developer/cp/config", &Impl::handleDeveloperCPConfigGet},
        {"POST", "/general/developer/cp/config/set", &Impl::handleDeveloperCPConfigSet},
        {"POST", "/general/cp/status", &Impl::handleGeneralCPStatusGet},
        {"POST", "/general/cp/info", &Impl::handleGeneralCPInfoGet},
        {"POST", "/cp/add", &Impl::handleGenericCPAdd},
        {"POST", "/cp/remove", &Impl::handleGenericCPRemove},
        {"POST", "/cp/update", &Impl::handleGenericCPUpdate},
        {"GET", "/rfid/config", &Impl::handleRFIDConfigGet},
        {"POST", "/rfid/config", &Impl::handleRFIDConfigSet},
        {"GET", "/rfid/status", &Impl::handleRFIDStatusGet},
        {"POST", "/rfid/card/add", &Impl::handleNotBuilt},  // handleRFIDCardAdd
        {"GET", "/rfid/card/load/start", &Impl::handleRFIDCardLoadStart},
        {"GET", "/rfid/card/load/cancel", &Impl::handleRFIDCardLoadCancel},
        {"GET", "/rfid/card/load/status", &Impl::handleRFIDCardLoadStatus},
        {"POST", "/rfid/card/edit", &Impl::handleNotBuilt},  // handleRFIDEdit
        {"POST", "/rfid/card/list", &Impl::handleNotBuilt},  // handleRFIDCardList
        {"POST", "/rfid/card/delete", &Impl::handleNotBuilt},  // handleRFIDCardDelete
        {"POST", "/rfid/card/get-by-uid", &Impl::handleNotBuilt},  // handleRFIDCardGetByUID
        {"POST", "/rfid/card/get-by-name", &Impl::handleNotBuilt},  // handleRFIDCardGetByName
        {"POST", "/rfid/card/search-by-name", &Impl::handleNotBuilt},  // handleRFIDCardSearchByName
        {"GET", "/history/count", &Impl::handleNotBuilt},  // handleHistoryRecordsCount
        {"POST", "/history/page", &Impl::handleNotBuilt},  // handleHistoryPageGet
        {"POST", "/history/month", &Impl::handleNotBuilt},  // handleHistoryMonthGet
        {"GET", "/history/resend", &Impl::handleHistoryResendGet},
        {"DELETE", "/history", &Impl::handleHistoryClear},
        {"GET", "/timer/count", &Impl::handleTimerCount},
        {"POST", "/timer/page", &Impl::handleNotBuilt},  // handleAuthTimerPageGet
        {"POST", "/timer/edit", &Impl::handleNotBuilt},  // handleAuthTimerEdit
        {"POST", "/timer/add", &Impl::handleNotBuilt},  // handleAuthTimerAdd
        {"GET", "/timer/delete", &Impl::handleAuthTimerDelete},
        {"GET", "/pairing/start", &Impl::handlePairingStart},
        {"GET", "/pairing/stop", &Impl::handlePairingStop},
        {"GET", "/pairing/status", &Impl::handlePairingStatus},
        {"GET", "/ping", &Impl::handlePing},
        {"GET", "/rs485/channels", &Impl::handleNotBuilt},  // handleRS485ChannelList
        {"POST", "/rs485/channel/add", &Impl::handleNotBuilt},  // handleRS485ChannelAdd
        {"POST", "/rs485/channel/edit", &Impl::handleNotBuilt},  // handleRS485ChannelEdit
        {"POST", "/rs485/channel/remove", &Impl::handleNotBuilt},  // handleRS485ChannelRemove
        {"GET", "/rs485/serial-ports", &Impl::handleRS485SerialPorts},
        {"GET", "/cloud/status", &Impl::handleCloudConnectionStatus},
        {"POST", "/cloud/start", &Impl::handleCloudServiceStart},
        {"POST", "/cloud/stop", &Impl::handleCloudServiceStop},
        {"GET", "/cloud/config", &Impl::handleCloudConfigGet},
        {"POST", "/cloud/config", &Impl::handleNotBuilt},  // handleCloudConfigSet
        {"POST", "/diagnostics/network", &Impl::handleNotBuilt},  // handleNetworkDiagnostics
        {"GET", "/protocols", &Impl::handleProtocolsGet},
        {"GET", "/protocols/status", &Impl::handleProtocolsStatus},
        {"POST", "/protocols/restart", &Impl::handleNotBuilt},  // handleProtocolRestart
        {"POST", "/protocols/config", &Impl::handleNotBuilt},  // handleProtocolsConfigSet
        {"POST", "/protocols/developer", &Impl::handleNotBuilt},  // handleProtocolsDeveloperSet
        {"POST", "/ocpp/test", &Impl::handleNotBuilt},  // handleOcppTest
        {"POST", "/ocpp/start", &Impl::handleNotBuilt},  // handleOcppStart
        {"POST", "/ocpp/stop", &Impl::handleNotBuilt},  // handleOcppStop
        {"GET", "/ocpp/status", &Impl::handleOcppStatus},
        {"POST", "/protocols/mqtt/cert-upload", &Impl::handleMqttCertUpload},
        {"POST", "/protocols/mqtt/cert-delete", &Impl::handleMqttCertDelete},
        {"POST", "/protocols/ocpp/cert-upload", &Impl::handleOcppCertUpload},
        {"POST", "/protocols/ocpp/cert-delete", &Impl::handleOcppCertDelete},
        {"POST", "/modbus/start", &Impl::handleModbusStart},
        {"POST", "/modbus/stop", &Impl::handleModbusStop},
        {"GET", "/modbus/status", &Impl::handleModbusStatus},
        {"GET", "/led/config", &Impl::handleLedConfigGet},
        {"POST", "/led/config", &Impl::handleLedConfigSet},
        {"POST", "/led/config/reset", &Impl::handleLedConfigReset},
        {"POST", "/led/identify", &Impl::handleLedIdentify},
        {"GET", "/sunset/status", &Impl::handleSunsetSchedulerStatus},
        {"POST", "/sunset/fetch", &Impl::handleSunsetSchedulerFetch},
        {"GET", "/led-strip/list", &Impl::handleLedStripListGet},
        {"GET", "/led-strip/config", &Impl::handleLedStripConfigGet},
        {"POST", "/led-strip/edit", &Impl::handleLedStripEdit},
        {"POST", "/led-strip/add", &Impl::handleLedStripAdd},
        {"GET", "/led-strip/delete", &Impl::handleLedStripDelete},
        {"GET", "/led-zone/list", &Impl::handleLedZoneListGet},
        {"GET", "/led-zone/config", &Impl::handleLedZoneConfigGet},
        {"POST", "/led-zone/edit", &Impl::handleLedZoneEdit},
        {"POST", "/led-zone/add", &Impl::handleLedZoneAdd},
        {"GET", "/led-zone/delete", &Impl::handleLedZoneDelete},
        {"GET", "/energymeter/config", &Impl::handleEnergymeterConfigGet},
        {"POST", "/energymeter/config", &Impl::handleNotBuilt},  // handleEnergymeterConfigSet
        {"POST", "/energymeter/add", &Impl::handleNotBuilt},  // handleEnergymeterAdd
        {"POST", "/energymeter/remove", &Impl::handleNotBuilt},  // handleEnergymeterRemove
        {"GET", "/user/energymeter/config", &Impl::handleEnergymeterConfigGet},
        {"POST", "/user/energymeter/config", &Impl::handleNotBuilt},  // handleEnergymeterConfigSet
        {"POST", "/user/energymeter/add", &Impl::handleNotBuilt},  // handleEnergymeterAdd
        {"POST", "/user/energymeter/remove", &Impl::handleNotBuilt},  // handleEnergymeterRemove
        {"POST", "/simulator/add", &Impl::handleSimulatorAdd},
        {"POST", "/simulator/remove", &Impl::handleSimulatorRemove},
        {"POST", "/simulator/action", &Impl::handleSimulatorAction},
        {"GET", "/simulator/list", &Impl::handleSimulatorList},
        {"GET", "/energymeter/simulator/list", &Impl::handleEnergymeterSimulatorList},
        {"POST", "/energymeter/simulator/action", &Impl::handleNotBuilt},  // handleEnergymeterSimulatorAction
        {"GET", "/energymeter/support-list", &Impl::handleEnergymeterSupportList},
        {"GET", "/cp/support-list", &Impl::handleCPSupportList},
        {"GET", "/rfid/reader/support-list", &Impl::handleRFIDReaderSupportList},
        {"POST", "/rfid/reader/add", &Impl::handleRFIDReaderAdd},
        {"POST", "/rfid/reader/edit", &Impl::handleRFIDReaderEdit},
        {"GET", "/rfid/reader/list", &Impl::handleRFIDReaderListGet},
        {"POST", "/rfid/reader/remove", &Impl::handleRFIDReaderRemove},
        {"POST", "/rfid/reader/flash-firmware", &Impl::handleRFIDReaderFlashFirmware},
        {"POST", "/rfid/simulator/scan", &Impl::handleRFIDSimulatorScan},
        {"POST", "/rfid/simulator/state", &Impl::handleRFIDSimulatorState},
        {"GET", "/buttons/config", &Impl::handleButtonConfigGet},
        {"POST", "/buttons/config", &Impl::handleNotBuilt},  // handleButtonConfigSet
        {"POST", "/buttons/simulator/event", &Impl::handleNotBuilt},  // handleButtonSimulate
        {"GET", "/discovery", &Impl::handleDiscoveryGet},
        {"GET", "/discovery/status", &Impl::handleDiscoveryStatusGet},
        {"POST", "/discovery/server/start", &Impl::handleDiscoveryServerStart},
        {"POST", "/discovery/server/stop", &Impl::handleDiscoveryServerStop},
        {"POST", "/discovery/client/start", &Impl::handleDiscoveryClientStart},
        {"POST", "/discovery/client/stop", &Impl::handleDiscoveryClientStop},
        {"POST", "/discovery/clear", &Impl::handleDiscoveryClear},
        {"POST", "/discovery/remove", &Impl::handleNotBuilt},  // handleDiscoveryRemoveDevice
        {"GET", "/coordination/status", &Impl::handleNotBuilt},  // handleCoordinationStatusGet
        {"POST", "/coordination/config", &Impl::handleNotBuilt},  // handleCoordinationConfigSet
        {"POST", "/coordination/start", &Impl::handleCoordinationStart},
        {"POST", "/coordination/stop", &Impl::handleCoordinationStop},
        {"GET", "/display-sync/status", &Impl::handleNotBuilt},  // handleDisplaySyncStatus
        {"POST", "/display-sync/trigger", &Impl::handleNotBuilt},  // handleDisplaySyncTrigger
        {"POST", "/display-sync/enable", &Impl::handleNotBuilt},  // handleDisplaySyncEnable
        {"GET", "/topological-sync/status", &Impl::handleNotBuilt},  // handleTopologicalSyncStatus
        {"POST", "/topological-sync/broadcast", &Impl::handleNotBuilt},  // handleTopologicalSyncBroadcast
        {"POST", "/topological-sync/broadcast-all", &Impl::handleNotBuilt},  // handleTopologicalSyncBroadcastAll
        {"POST", "/topological-sync/request", &Impl::handleNotBuilt},  // handleTopologicalSyncRequest
        {"POST", "/topological-sync/enable", &Impl::handleNotBuilt},  // handleTopologicalSyncEnable
        {"GET", "/coordination/group-limit/status", &Impl::handleNotBuilt},  // handleGroupLimitStatusGet
        {"POST", "/coordination/group-limit/enable", &Impl::handleNotBuilt},  // handleGroupLimitEnable
        {"POST", "/coordination/group-limit/disable", &Impl::handleNotBuilt},  // handleGroupLimitDisable
        {"GET", "/coordination/group-limit/election", &Impl::handleNotBuilt},  // handleGroupLimitElectionGet
        {"GET", "/protocols/modbus_tcp/registers", &Impl::handleModbusRegistersGet},
    };
    return table;
}

}  // namespace kesl::http
