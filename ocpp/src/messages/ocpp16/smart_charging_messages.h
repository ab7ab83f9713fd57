/*
 * Defines the structs of three smart charging actions and the converters that map them to JSON
 * through rows() tables. Profiles and schedules are nested objects whose tables come from the
 * shared charging profile converters, so their keys are not repeated here. Row order matters in
 * the two messages with nested objects: a refusal in an earlier row decides whether the nested
 * object is still read or only looked up.
 */
#ifndef OCPP_MESSAGES_OCPP16_SMARTCHARGINGMESSAGES_H
#define OCPP_MESSAGES_OCPP16_SMARTCHARGINGMESSAGES_H

#include <cstdint>

#include "date_time.h"
#include "messages/ocpp16/charging_profile_converters.h"
#include "messages/record_converter.h"
#include "ocpp16/charging_profile.h"
#include "ocpp16/feature_profile_enums.h"
#include "optional.h"

// Smart charging: profiles set and cleared by the central system, and the composite schedule it
// asks for. Each member is named as its JSON key.

namespace ocpp {
namespace messages {
namespace ocpp16 {

// All four members are Optional, so a default-constructed request names no criterion at all. That
// differs from id 0, connector 0 or stack level 0, which are set values; code that handles the
// request must test for presence before it compares.
struct ClearChargingProfileReq {
    ocpp::types::Optional<std::int32_t> id;
    ocpp::types::Optional<std::uint32_t> connectorId;
    ocpp::types::Optional<ocpp::types::ocpp16::ChargingProfilePurposeType> chargingProfilePurpose;
    ocpp::types::Optional<std::uint32_t> stackLevel;
};
struct ClearChargingProfileConf {
    ocpp::types::ocpp16::ClearChargingProfileStatus status{};
};

struct GetCompositeScheduleReq {
    std::uint32_t connectorId{0};
    std::uint32_t duration{0};
    ocpp::types::Optional<ocpp::types::ocpp16::ChargingRateUnitType> chargingRateUnit;
};
struct GetCompositeScheduleConf {
    // The only member that is not Optional, so an answer can consist of the status alone. The
    // converter does not check that a schedule accompanies a particular status.
    ocpp::types::ocpp16::GetCompositeScheduleStatus status{};
    ocpp::types::Optional<std::uint32_t> connectorId;
    ocpp::types::Optional<ocpp::types::DateTime> scheduleStart;
    ocpp::types::Optional<ocpp::types::ocpp16::ChargingSchedule> chargingSchedule;
};

struct SetChargingProfileReq {
    std::uint32_t connectorId{0};
    // One profile, although the key is plural: it is converted as an object, not as a list.
    ocpp::types::ocpp16::ChargingProfile csChargingProfiles;
};
struct SetChargingProfileConf {
    ocpp::types::ocpp16::ChargingProfileStatus status{};
};

class ClearChargingProfileReqConverter
    : public RecordConverter<ClearChargingProfileReq, ClearChargingProfileReqConverter> {
public:
    static auto rows() {
        using R = ClearChargingProfileReq;
        // The Optional purpose goes through the same rows::enumeration as the plain status
        // members; the member type carries the difference.
        return rows::record(rows::field("id", &R::id), rows::field("connectorId", &R::connectorId),
                            rows::enumeration("chargingProfilePurpose", &R::chargingProfilePurpose,
                                              ocpp::types::ocpp16::ChargingProfilePurposeTypeHelper),
                            rows::field("stackLevel", &R::stackLevel));
    }
};
class ClearChargingProfileConfConverter
    : public RecordConverter<ClearChargingProfileConf, ClearChargingProfileConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &ClearChargingProfileConf::status,
                                              ocpp::types::ocpp16::ClearChargingProfileStatusHelper));
    }
};

class GetCompositeScheduleReqConverter
    : public RecordConverter<GetCompositeScheduleReq, GetCompositeScheduleReqConverter> {
public:
    static auto rows() {
        using R = GetCompositeScheduleReq;
        // chargingRateUnit may stay unset, whereas connectorId and duration are plain numbers that
        // start at 0, so their value alone does not show whether they were filled.
        return rows::record(rows::field("connectorId", &R::connectorId),
                            rows::field("duration", &R::duration),
                            rows::enumeration("chargingRateUnit", &R::chargingRateUnit,
                                              ocpp::types::ocpp16::ChargingRateUnitTypeHelper));
    }
};
/** @brief The schedule is read also after a refused connectorId or start */
class GetCompositeScheduleConfConverter
    : public RecordConverter<GetCompositeScheduleConf, GetCompositeScheduleConfConverter> {
public:
    static auto rows() {
        using R = GetCompositeScheduleConf;
        // With AfterRefusal::Read the schedule is filled in even if, say, connectorId was refused
        // just before. A set chargingSchedule is therefore no proof that the earlier members were
        // accepted; rely on the result of the conversion.
        return rows::record(
            rows::enumeration("status", &R::status, ocpp::types::ocpp16::GetCompositeScheduleStatusHelper),
            rows::field("connectorId", &R::connectorId), rows::field("scheduleStart", &R::scheduleStart),
            rows::object("chargingSchedule", &R::chargingSchedule, ChargingScheduleConverter::rows(),
                         rows::AfterRefusal::Read));
    }
};

/** @brief After a refused connectorId the profile must still be present, but is not read */
class SetChargingProfileReqConverter
    : public RecordConverter<SetChargingProfileReq, SetChargingProfileReqConverter> {
public:
    static auto rows() {
        using R = SetChargingProfileReq;
        // connectorId must stay ahead of the profile, as LookUp depends on what was refused before
        // it. With a refused connectorId, csChargingProfiles keeps its default content while a
        // missing key is still noticed; with the rows swapped, the profile would be read before
        // connectorId had been judged.
        return rows::record(rows::field("connectorId", &R::connectorId),
                            rows::object("csChargingProfiles", &R::csChargingProfiles,
                                         ChargingProfileConverter::rows(), rows::AfterRefusal::LookUp));
    }
};
class SetChargingProfileConfConverter
    : public RecordConverter<SetChargingProfileConf, SetChargingProfileConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &SetChargingProfileConf::status,
                                              ocpp::types::ocpp16::ChargingProfileStatusHelper));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_SMARTCHARGINGMESSAGES_H
