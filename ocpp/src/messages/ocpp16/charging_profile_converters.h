/*
 * Maps the nested charging profile records to and from JSON through tables that pair each key with
 * a member pointer. RecordConverter receives the derived converter as a template argument, which
 * lets the base reach the static rows() of that class. The profile table embeds the schedule
 * table, which in turn embeds the rows of a single period, so one nested table covers the whole
 * profile.
 */
#ifndef OCPP_MESSAGES_OCPP16_CHARGINGPROFILECONVERTERS_H
#define OCPP_MESSAGES_OCPP16_CHARGINGPROFILECONVERTERS_H

#include "messages/record_converter.h"
#include "ocpp16/charging_profile.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

/** @brief Schedule with its periods; the start date is written first, the periods last */
class ChargingScheduleConverter
    : public RecordConverter<ocpp::types::ocpp16::ChargingSchedule, ChargingScheduleConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::ChargingSchedule;
        using P = ocpp::types::ocpp16::ChargingSchedulePeriod;
        // A period has no converter of its own: its rows are nested in the list row. numberPhases
        // is held to 1 to 3 inclusive, so 1 and 3 pass while 0 or 4 is refused with the text given
        // here.
        return rows::record(
            rows::field("startSchedule", &R::startSchedule), rows::field("duration", &R::duration),
            rows::enumeration("chargingRateUnit", &R::chargingRateUnit,
                              ocpp::types::ocpp16::ChargingRateUnitTypeHelper),
            rows::field("minChargingRate", &R::minChargingRate),
            rows::list("chargingSchedulePeriod", &R::chargingSchedulePeriod,
                       rows::record(rows::field("startPeriod", &P::startPeriod), rows::field("limit", &P::limit),
                                    rows::bounded("numberPhases", &P::numberPhases, 1u, 3u,
                                                  "numberPhases parameter must be in interval [1;3]"))));
    }
};

// Must stay below ChargingScheduleConverter: the return type of rows() is deduced, so the
// schedule's rows() cannot be called before its body has been seen.
class ChargingProfileConverter
    : public RecordConverter<ocpp::types::ocpp16::ChargingProfile, ChargingProfileConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::ChargingProfile;
        using namespace ocpp::types::ocpp16;
        return rows::record(
            rows::field("chargingProfileId", &R::chargingProfileId), rows::field("transactionId", &R::transactionId),
            rows::field("stackLevel", &R::stackLevel),
            rows::enumeration("chargingProfilePurpose", &R::chargingProfilePurpose, ChargingProfilePurposeTypeHelper),
            rows::enumeration("chargingProfileKind", &R::chargingProfileKind, ChargingProfileKindTypeHelper),
            rows::enumeration("recurrencyKind", &R::recurrencyKind, RecurrencyKindTypeHelper),
            rows::field("validFrom", &R::validFrom), rows::field("validTo", &R::validTo),
            rows::object("chargingSchedule", &R::chargingSchedule, ChargingScheduleConverter::rows()));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_CHARGINGPROFILECONVERTERS_H
