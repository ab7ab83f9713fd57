/*
 * Defines the ClearCache request, which has no members beyond the optional custom data, and its
 * status reply, with the rows and converters for both.
 */
#ifndef OCPP_MESSAGES_OCPP20_CLEAR_CACHE_H
#define OCPP_MESSAGES_OCPP20_CLEAR_CACHE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ClearCacheReq {
    Optional<CustomDataType> customData;
};

struct ClearCacheConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ClearCacheStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct ClearCacheReqRows {
    static auto rows() {
        using R = ClearCacheReq;
        // The record still needs its one row, so that custom data sent with an otherwise empty
        // request has a place to go. Without custom data there is no other content to carry.
        return rows::record(customDataRow<R>());
    }
};

struct ClearCacheConfRows {
    static auto rows() {
        return statusRows<ClearCacheConf>(ocpp::types::ocpp20::ClearCacheStatusEnumTypeHelper);
    }
};

// clang-format off
class ClearCacheReqConverter final : public RecordConverter20<ClearCacheReq, ClearCacheReqConverter, ClearCacheReqRows> {};
class ClearCacheConfConverter final : public RecordConverter20<ClearCacheConf, ClearCacheConfConverter, ClearCacheConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CLEAR_CACHE_H
