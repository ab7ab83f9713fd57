#include "messages/ocpp16/messages_converter.h"

#include "messages/ocpp16/core_cp_converters.h"
#include "messages/ocpp16/core_cs_converters.h"
#include "messages/ocpp16/firmware_messages.h"
#include "messages/ocpp16/iso15118_messages.h"
#include "messages/ocpp16/local_list_messages.h"
#include "messages/ocpp16/log_firmware_messages.h"
#include "messages/ocpp16/reservation_messages.h"
#include "messages/ocpp16/security_messages.h"
#include "messages/ocpp16/smart_charging_messages.h"
#include "messages/ocpp16/trigger_messages.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

namespace {

template <typename ReqConverter, typename ConfConverter>
void addPair(GenericMessagesConverter& registry, const char* key) {
    registry.addRequestConverter(key, new ReqConverter());
    registry.addResponseConverter(key, new ConfConverter());
}

}  // namespace

// Keys in ascending byte order; each key names its converters (<key>ReqConverter, <key>ConfConverter)
MessagesConverter::MessagesConverter() : GenericMessagesConverter() {
#define OCPP16_CONVERTERS(KEY) addPair<KEY##ReqConverter, KEY##ConfConverter>(*this, #KEY)
    OCPP16_CONVERTERS(Authorize);
    OCPP16_CONVERTERS(BootNotification);
    OCPP16_CONVERTERS(CancelReservation);
    OCPP16_CONVERTERS(CertificateSigned);
    OCPP16_CONVERTERS(ChangeAvailability);
    OCPP16_CONVERTERS(ChangeConfiguration);
    OCPP16_CONVERTERS(ClearCache);
    OCPP16_CONVERTERS(ClearChargingProfile);
    OCPP16_CONVERTERS(DataTransfer);
    OCPP16_CONVERTERS(DeleteCertificate);
    OCPP16_CONVERTERS(DiagnosticsStatusNotification);
    OCPP16_CONVERTERS(ExtendedTriggerMessage);
    OCPP16_CONVERTERS(FirmwareStatusNotification);
    OCPP16_CONVERTERS(Get15118EVCertificate);
    OCPP16_CONVERTERS(GetCertificateStatus);
    OCPP16_CONVERTERS(GetCompositeSchedule);
    OCPP16_CONVERTERS(GetConfiguration);
    OCPP16_CONVERTERS(GetDiagnostics);
    OCPP16_CONVERTERS(GetInstalledCertificateIds);
    OCPP16_CONVERTERS(GetLocalListVersion);
    OCPP16_CONVERTERS(GetLog);
    OCPP16_CONVERTERS(Heartbeat);
    OCPP16_CONVERTERS(InstallCertificate);
    OCPP16_CONVERTERS(Iso15118Authorize);
    OCPP16_CONVERTERS(Iso15118GetInstalledCertificateIds);
    OCPP16_CONVERTERS(Iso15118InstallCertificate);
    OCPP16_CONVERTERS(Iso15118TriggerMessage);
    OCPP16_CONVERTERS(LogStatusNotification);
    OCPP16_CONVERTERS(MeterValues);
    OCPP16_CONVERTERS(RemoteStartTransaction);
    OCPP16_CONVERTERS(RemoteStopTransaction);
    OCPP16_CONVERTERS(ReserveNow);
    OCPP16_CONVERTERS(Reset);
    OCPP16_CONVERTERS(SecurityEventNotification);
    OCPP16_CONVERTERS(SendLocalList);
    OCPP16_CONVERTERS(SetChargingProfile);
    OCPP16_CONVERTERS(SignCertificate);
    OCPP16_CONVERTERS(SignedFirmwareStatusNotification);
    OCPP16_CONVERTERS(SignedUpdateFirmware);
    OCPP16_CONVERTERS(StartTransaction);
    OCPP16_CONVERTERS(StatusNotification);
    OCPP16_CONVERTERS(StopTransaction);
    OCPP16_CONVERTERS(TriggerMessage);
    OCPP16_CONVERTERS(UnlockConnector);
    OCPP16_CONVERTERS(UpdateFirmware);
#undef OCPP16_CONVERTERS
}

MessagesConverter::~MessagesConverter() = default;

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp
