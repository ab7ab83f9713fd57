/*
 * Defines the DataTransfer request and reply, which carry vendor-specific text between station and
 * central system. Both converters derive from MessageConverter and list their rows themselves, in
 * the order in which the structs declare their members.
 */
#ifndef OCPP_MESSAGES_OCPP20_DATA_TRANSFER_H
#define OCPP_MESSAGES_OCPP20_DATA_TRANSFER_H

#include <string>

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/** @brief data is a JSON string only, of any length */
struct DataTransferReq {
    Optional<CustomDataType> customData;
    Optional<CiStringType<50>> messageId;
    Optional<std::string> data;
    CiStringType<255> vendorId;
};

struct DataTransferConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::DataTransferStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
    // An empty string is still a value, distinct from a reply without data.
    Optional<std::string> data;
};

class DataTransferReqConverter final : public MessageConverter<DataTransferReq, DataTransferReqConverter> {
public:
    static auto rows() {
        using R = DataTransferReq;
        // vendorId comes last although it is the one member besides the optional ones; the
        // position follows the JSON order, not importance.
        return rows::record(customDataRow<R>(), rows::field("messageId", &R::messageId),
                            rows::field("data", &R::data), rows::field("vendorId", &R::vendorId));
    }
};

class DataTransferConfConverter final : public MessageConverter<DataTransferConf, DataTransferConfConverter> {
public:
    static auto rows() {
        using R = DataTransferConf;
        namespace t = ocpp::types::ocpp20;
        // The rows are spelled out instead of taken from statusRows because this reply has a data
        // member after statusInfo.
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, t::DataTransferStatusEnumTypeHelper),
                            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()),
                            rows::field("data", &R::data));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_DATA_TRANSFER_H
