#ifndef OCPP_MESSAGES_OCPP16_LOCALLISTMESSAGES_H
#define OCPP_MESSAGES_OCPP16_LOCALLISTMESSAGES_H

#include <cstdint>
#include <vector>

#include "messages/ocpp16/authorization_converters.h"
#include "messages/record_converter.h"
#include "ocpp16/authorization_types.h"
#include "ocpp16/feature_profile_enums.h"

// Local authorisation list: version query and list update. Each member is named as its JSON key.

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct GetLocalListVersionReq {};
struct GetLocalListVersionConf {
    std::int32_t listVersion{0};
};

struct SendLocalListReq {
    std::int32_t listVersion{0};
    std::vector<ocpp::types::ocpp16::AuthorizationData> localAuthorizationList;
    ocpp::types::ocpp16::UpdateType updateType{};
};
struct SendLocalListConf {
    ocpp::types::ocpp16::UpdateStatus status{};
};

class GetLocalListVersionReqConverter
    : public RecordConverter<GetLocalListVersionReq, GetLocalListVersionReqConverter> {
public:
    static auto rows() { return rows::record(); }
};
class GetLocalListVersionConfConverter
    : public RecordConverter<GetLocalListVersionConf, GetLocalListVersionConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::field("listVersion", &GetLocalListVersionConf::listVersion));
    }
};

/**
 * @brief The list is absent when empty; reading stops at the first refused entry, which stays in
 *        the list, and updateType is read all the same
 */
class SendLocalListReqConverter : public RecordConverter<SendLocalListReq, SendLocalListReqConverter> {
public:
    static auto rows() {
        using R = SendLocalListReq;
        return rows::record(
            rows::field("listVersion", &R::listVersion),
            rows::optionalList("localAuthorizationList", &R::localAuthorizationList,
                               AuthorizationDataConverter::rows()),
            rows::enumeration("updateType", &R::updateType, ocpp::types::ocpp16::UpdateTypeHelper));
    }
};
class SendLocalListConfConverter : public RecordConverter<SendLocalListConf, SendLocalListConfConverter> {
public:
    static auto rows() {
        return rows::record(
            rows::enumeration("status", &SendLocalListConf::status, ocpp::types::ocpp16::UpdateStatusHelper));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_LOCALLISTMESSAGES_H
