#ifndef OCPP_MESSAGES_OCPP20_SET_NETWORK_PROFILE_H
#define OCPP_MESSAGES_OCPP20_SET_NETWORK_PROFILE_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/station_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SetNetworkProfileReq {
    Optional<CustomDataType> customData;
    int configurationSlot = 0;
    ocpp::types::ocpp20::NetworkConnectionProfileType connectionData;
};

struct SetNetworkProfileConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::SetNetworkProfileStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class SetNetworkProfileReqConverter final
    : public MessageConverter<SetNetworkProfileReq, SetNetworkProfileReqConverter> {
public:
    static auto rows() {
        using R = SetNetworkProfileReq;
        return rows::record(customDataRow<R>(), rows::field("configurationSlot", &R::configurationSlot),
                            rows::object("connectionData", &R::connectionData,
                                         ocpp::types::ocpp20::NetworkConnectionProfileTypeRows::rows()));
    }
};

class SetNetworkProfileConfConverter final
    : public MessageConverter<SetNetworkProfileConf, SetNetworkProfileConfConverter> {
public:
    static auto rows() {
        return statusRows<SetNetworkProfileConf>(ocpp::types::ocpp20::SetNetworkProfileStatusEnumTypeHelper);
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SET_NETWORK_PROFILE_H
