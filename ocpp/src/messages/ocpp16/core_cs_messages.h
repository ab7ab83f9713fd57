/*
 * Holds the in-memory form of the requests from the central system and of the answers to them. The
 * structs carry no checks of their own; the converters fill and write them through member
 * pointers, so a member's type and its row must be changed together. Optional marks what a payload
 * may leave out, and value initialisation gives the plain numbers and enumerations a defined
 * start.
 */
#ifndef OCPP_MESSAGES_OCPP16_CORECSMESSAGES_H
#define OCPP_MESSAGES_OCPP16_CORECSMESSAGES_H

#include <vector>

#include "ci_string_type.h"
#include "ocpp16/charging_profile.h"
#include "ocpp16/core_profile_enums.h"
#include "ocpp16/key_value.h"
#include "optional.h"

// Records of the core actions that the central system calls; each member is named as its JSON key

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct ChangeAvailabilityReq {
    // 0 is both the initial value and a valid request for the whole charge point, so an unset
    // connector cannot be recognised from the record.
    unsigned int connectorId{0};
    ocpp::types::ocpp16::AvailabilityType type{};
};
struct ChangeAvailabilityConf {
    ocpp::types::ocpp16::AvailabilityStatus status{};
};

struct ChangeConfigurationReq {
    ocpp::types::CiStringType<50> key;
    ocpp::types::CiStringType<500> value;
};
struct ChangeConfigurationConf {
    ocpp::types::ocpp16::ConfigurationStatus status{};
};

struct ClearCacheReq {};
struct ClearCacheConf {
    ocpp::types::ocpp16::ClearCacheStatus status{};
};

struct GetConfigurationReq {
    ocpp::types::Optional<std::vector<ocpp::types::CiStringType<50>>> key;
};
struct GetConfigurationConf {
    // Both lists are Optional vectors: unset leaves the key out of the payload, while set but
    // empty writes an empty array.
    ocpp::types::Optional<std::vector<ocpp::types::ocpp16::KeyValue>> configurationKey;
    ocpp::types::Optional<std::vector<ocpp::types::CiStringType<50>>> unknownKey;
};

struct RemoteStartTransactionReq {
    // Unset means that the request names no connector, which differs from an explicit 0.
    ocpp::types::Optional<unsigned int> connectorId;
    ocpp::types::CiStringType<20> idTag;
    ocpp::types::Optional<ocpp::types::ocpp16::ChargingProfile> chargingProfile;
};
struct RemoteStartTransactionConf {
    ocpp::types::ocpp16::RemoteStartStopStatus status{};
};

struct RemoteStopTransactionReq {
    int transactionId{0};
};
struct RemoteStopTransactionConf {
    ocpp::types::ocpp16::RemoteStartStopStatus status{};
};

struct ResetReq {
    ocpp::types::ocpp16::ResetType type{};
};
struct ResetConf {
    ocpp::types::ocpp16::ResetStatus status{};
};

struct UnlockConnectorReq {
    // The initial 0 is outside the accepted range, so it cannot pass for a real connector when the
    // request is read.
    unsigned int connectorId{0};
};
struct UnlockConnectorConf {
    ocpp::types::ocpp16::UnlockStatus status{};
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_CORECSMESSAGES_H
