#ifndef OCPP_MESSAGES_OCPP20_STATION_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_STATION_CONVERTERS_H

#include "messages/ocpp20/common_converters.h"
#include "ocpp20/station_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct APNTypeRows {
    static auto rows() {
        using R = APNType;
        return rows::record(
            customDataRow<R>(), rows::field("apn", &R::apn), rows::field("apnUserName", &R::apnUserName),
            rows::field("apnPassword", &R::apnPassword), rows::field("simPin", &R::simPin),
            rows::field("preferredNetwork", &R::preferredNetwork),
            rows::field("useOnlyPreferredNetwork", &R::useOnlyPreferredNetwork),
            rows::enumeration("apnAuthentication", &R::apnAuthentication, APNAuthenticationEnumTypeHelper));
    }
};

struct VPNTypeRows {
    static auto rows() {
        using R = VPNType;
        return rows::record(customDataRow<R>(), rows::field("server", &R::server),
                            rows::field("user", &R::user), rows::field("group", &R::group),
                            rows::field("password", &R::password), rows::field("key", &R::key),
                            rows::enumeration("type", &R::type, VPNEnumTypeHelper));
    }
};

struct NetworkConnectionProfileTypeRows {
    static auto rows() {
        using R = NetworkConnectionProfileType;
        return rows::record(
            customDataRow<R>(), rows::object("apn", &R::apn, APNTypeRows::rows()),
            rows::enumeration("ocppVersion", &R::ocppVersion, OCPPVersionEnumTypeHelper),
            rows::enumeration("ocppTransport", &R::ocppTransport, OCPPTransportEnumTypeHelper),
            rows::field("ocppCsmsUrl", &R::ocppCsmsUrl), rows::field("messageTimeout", &R::messageTimeout),
            rows::field("securityProfile", &R::securityProfile),
            rows::enumeration("ocppInterface", &R::ocppInterface, OCPPInterfaceEnumTypeHelper),
            rows::object("vpn", &R::vpn, VPNTypeRows::rows()));
    }
};

struct ModemTypeRows {
    static auto rows() {
        using R = ModemType;
        return rows::record(customDataRow<R>(), rows::field("iccid", &R::iccid),
                            rows::field("imsi", &R::imsi));
    }
};

struct ChargingStationTypeRows {
    static auto rows() {
        using R = ChargingStationType;
        return rows::record(
            customDataRow<R>(), rows::field("serialNumber", &R::serialNumber),
            rows::field("model", &R::model), rows::object("modem", &R::modem, ModemTypeRows::rows()),
            rows::field("vendorName", &R::vendorName), rows::field("firmwareVersion", &R::firmwareVersion));
    }
};

struct FirmwareTypeRows {
    static auto rows() {
        using R = FirmwareType;
        return rows::record(customDataRow<R>(), rows::field("location", &R::location),
                            rows::field("retrieveDateTime", &R::retrieveDateTime),
                            rows::field("installDateTime", &R::installDateTime),
                            rows::field("signingCertificate", &R::signingCertificate),
                            rows::field("signature", &R::signature));
    }
};

struct LogParametersTypeRows {
    static auto rows() {
        using R = LogParametersType;
        return rows::record(customDataRow<R>(), rows::field("remoteLocation", &R::remoteLocation),
                            rows::field("oldestTimestamp", &R::oldestTimestamp),
                            rows::field("latestTimestamp", &R::latestTimestamp));
    }
};

// clang-format off
class APNTypeConverter final : public RecordConverter20<APNType, APNTypeConverter, APNTypeRows> {};
class VPNTypeConverter final : public RecordConverter20<VPNType, VPNTypeConverter, VPNTypeRows> {};
class NetworkConnectionProfileTypeConverter final : public RecordConverter20<NetworkConnectionProfileType, NetworkConnectionProfileTypeConverter, NetworkConnectionProfileTypeRows> {};
class ModemTypeConverter final : public RecordConverter20<ModemType, ModemTypeConverter, ModemTypeRows> {};
class ChargingStationTypeConverter final : public RecordConverter20<ChargingStationType, ChargingStationTypeConverter, ChargingStationTypeRows> {};
class FirmwareTypeConverter final : public RecordConverter20<FirmwareType, FirmwareTypeConverter, FirmwareTypeRows> {};
class LogParametersTypeConverter final : public RecordConverter20<LogParametersType, LogParametersTypeConverter, LogParametersTypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_STATION_CONVERTERS_H
