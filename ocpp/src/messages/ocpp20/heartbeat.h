#ifndef OCPP_MESSAGES_OCPP20_HEARTBEAT_H
#define OCPP_MESSAGES_OCPP20_HEARTBEAT_H

#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct HeartbeatReq {
    Optional<CustomDataType> customData;
};

struct HeartbeatConf {
    Optional<CustomDataType> customData;
    DateTime currentTime;
};

class HeartbeatReqConverter final : public MessageConverter<HeartbeatReq, HeartbeatReqConverter> {
public:
    static auto rows() { return rows::record(customDataRow<HeartbeatReq>()); }
};

class HeartbeatConfConverter final : public MessageConverter<HeartbeatConf, HeartbeatConfConverter> {
public:
    static auto rows() {
        return rows::record(customDataRow<HeartbeatConf>(),
                            rows::field("currentTime", &HeartbeatConf::currentTime));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_HEARTBEAT_H
