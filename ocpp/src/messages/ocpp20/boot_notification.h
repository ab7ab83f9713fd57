/*
 * Defines the BootNotification messages and how they map to JSON. Unlike messages with a separate
 * Rows struct, each converter here declares its own static rows() and derives from
 * MessageConverter directly. The nested station, status info and custom data records bring their
 * rows from the shared converters.
 */
#ifndef OCPP_MESSAGES_OCPP20_BOOT_NOTIFICATION_H
#define OCPP_MESSAGES_OCPP20_BOOT_NOTIFICATION_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/station_converters.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct BootNotificationReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ChargingStationType chargingStation;
    ocpp::types::ocpp20::BootReasonEnumType reason{};
};

/** @brief An unknown status text is refused: it would otherwise read as Accepted */
struct BootNotificationConf {
    Optional<CustomDataType> customData;
    DateTime currentTime;
    int interval = 0;
    // The braces give the zero enumerator instead of an indeterminate value; a reply built in code
    // keeps it until status is assigned.
    ocpp::types::ocpp20::RegistrationStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

// The class names itself as a template argument so that the base can reach the static rows() below
// without a virtual call.
class BootNotificationReqConverter final
    : public MessageConverter<BootNotificationReq, BootNotificationReqConverter> {
public:
    static auto rows() {
        using R = BootNotificationReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(),
            rows::object("chargingStation", &R::chargingStation, t::ChargingStationTypeRows::rows()),
            rows::enumeration("reason", &R::reason, t::BootReasonEnumTypeHelper));
    }
};

class BootNotificationConfConverter final
    : public MessageConverter<BootNotificationConf, BootNotificationConfConverter> {
public:
    static auto rows() {
        using R = BootNotificationConf;
        namespace t = ocpp::types::ocpp20;
        // The interval row carries the range 0 to INT32_MAX: 0 and 300 lie inside it, -1 lies
        // outside and falls under kOutOfRange.
        return rows::record(customDataRow<R>(), rows::field("currentTime", &R::currentTime),
                            rows::bounded("interval", &R::interval, 0, INT32_MAX, rows::kOutOfRange),
                            rows::enumeration("status", &R::status, t::RegistrationStatusEnumTypeHelper),
                            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_BOOT_NOTIFICATION_H
