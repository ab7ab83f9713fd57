// The same for the reservation, charging profile, charging limit and charging needs actions
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp20/cancel_reservation.h"
#include "messages/ocpp20/clear_charging_profile.h"
#include "messages/ocpp20/cleared_charging_limit.h"
#include "messages/ocpp20/get_charging_profiles.h"
#include "messages/ocpp20/get_composite_schedule.h"
#include "messages/ocpp20/notify_charging_limit.h"
#include "messages/ocpp20/notify_ev_charging_needs.h"
#include "messages/ocpp20/notify_ev_charging_schedule.h"
#include "messages/ocpp20/report_charging_profiles.h"
#include "messages/ocpp20/reservation_status_update.h"
#include "messages/ocpp20/reserve_now.h"
#include "messages/ocpp20/set_charging_profile.h"
#include "ocpp20_chain_support.h"

using namespace ocpp::messages::ocpp20;
using namespace chain20;

namespace {

// The required idToken is missing from the first two payloads. The first is refused for its expiry
// before the token is looked up, the second has a good expiry and throws.
TEST(Ocpp20MessageChain, Reservations) {
    // Reservation ids must be whole numbers: "1" as text and 1.5 both end as KIND, with no
    // conversion or rounding.
    check({
        // A bad expiry skips the token and the checked evseId; the plain members after it are read
        read<ReserveNowReqConverter>(
            R"({"id":7,"expiryDateTime":"tomorrow","connectorType":"cType2","evseId":1,"groupIdToken":)" +
                TOKEN + "}",
            TCV + "expiryDateTime" + NOT_DATE + " | 7 cType2 0, group unset",
            [](const ReserveNowReq& r) {
                // The payload says evseId 1, but 0 is printed: the range-checked member was
                // skipped and kept its initial value, while connectorType, which has no such
                // check, was read. The group token was valid and is unset for the same reason.
                return std::to_string(r.id) + " " +
                       t::ConnectorEnumTypeHelper.toString(r.connectorType.value()) + " " +
                       std::to_string(r.evseId.value()) + ", group " + flag(r.groupIdToken.isSet());
            }),
        read<ReserveNowReqConverter>(R"({"id":7,"expiryDateTime":)" + AT + "}", "throws false"),
        back<ReserveNowReqConverter>(R"({"id":7,"expiryDateTime":)" + AT + R"(,"idToken":)" + TOKEN + "}",
                                     R"({"id":7,"expiryDateTime":)" + AT + R"(,"idToken":)" + TOKEN + "}"),
        read<CancelReservationReqConverter>(R"({"reservationId":"1"})", KIND),
        read<CancelReservationReqConverter>(R"({"reservationId":1.5})", KIND),
        back<ReservationStatusUpdateConfConverter>("{}", "{}"),
    });
}

TEST(Ocpp20MessageChain, ChargingProfiles) {
    // An open fragment ending in a comma. It serves as the start of both the input and the
    // expected output, so a round trip differs only in what each case appends.
    const std::string report = R"({"requestId":1,"chargingLimitSource":"EMS",)";
    // A report without chargingProfile is accepted and written with an empty array, and a tbc of
    // false is written too, not taken for absent. The duration 4294967296 is 2 to the power of 32:
    // cut to 32 bits it would become 0, which is a valid duration, so it has to throw. A duration
    // of -60 does fit the type and is refused by the range check instead. EVSE 0 is accepted here,
    // -1 is not.
    check({
        back<ReportChargingProfilesReqConverter>(report + R"("evseId":1})",
                                                 report + R"("chargingProfile":[],"evseId":1})"),
        back<ReportChargingProfilesReqConverter>(report + R"("tbc":false,"evseId":1})",
                                                 report + R"("chargingProfile":[],"tbc":false,"evseId":1})"),
        read<ReportChargingProfilesReqConverter>(report + R"("chargingProfile":[1],"evseId":1})",
                                                 "throws IsObject()"),
        read<ReportChargingProfilesReqConverter>(report + R"("chargingProfile":{},"evseId":1})",
                                                 "throws IsArray()"),
        // The second profile fails and stays; tbc and evseId after it are read
        read<ReportChargingProfilesReqConverter>(
            report + R"("chargingProfile":[)" + profile("") + "," + profile(R"("validFrom":7,)") + "," +
                profile("") + R"(],"tbc":true,"evseId":2})",
            TCV + "validFrom" + NOT_DATE + " | 2 profiles, tbc, evse 2",
            [](const ReportChargingProfilesReq& r) {
                // Three profiles go in and 2 are counted. The words for tbc and the EVSE can only
                // appear if the members behind the failed list were read.
                return std::to_string(r.chargingProfile.size()) + " profiles" +
                       (r.tbc.value() ? ", tbc" : "") + ", evse " + std::to_string(r.evseId);
            }),
        read<GetCompositeScheduleReqConverter>(R"({"duration":1.5,"evseId":0})", KIND),
        read<GetCompositeScheduleReqConverter>(R"({"duration":4294967296,"evseId":0})",
                                               "throws duration parameter is out of range"),
        back<GetCompositeScheduleReqConverter>(R"({"duration":0,"evseId":0})", R"({"duration":0,"evseId":0})"),
        read<GetCompositeScheduleReqConverter>(R"({"duration":-60,"evseId":0})",
                                               TCV + "duration parameter is out of range"),
        read<GetCompositeScheduleReqConverter>(R"({"duration":60,"evseId":-1})",
                                               TCV + "evseId parameter is out of range"),
        read<SetChargingProfileReqConverter>(R"({"evseId":1})", "throws false"),
        read<GetChargingProfilesReqConverter>(R"({"chargingProfile":{}})", "throws false"),
        back<ClearChargingProfileReqConverter>("{}", "{}"),
        back<GetCompositeScheduleConfConverter>(R"({"status":"Rejected"})", R"({"status":"Rejected"})"),
    });
}

TEST(Ocpp20MessageChain, ChargingLimitsAndNeeds) {
    // Shared by the two bad time bases, text and number, which must leave the record in the same
    // state. The period count is 0 when the nested schedule was skipped.
    const auto evse = [](const NotifyEVChargingScheduleReq& r) {
        return "evse " + std::to_string(r.evseId) + ", " +
               std::to_string(r.chargingSchedule.chargingSchedulePeriod.size()) + " periods";
    };
    // Begins with a comma, so a case supplies only the opening brace and its timeBase. The round
    // trip expects this part back unchanged.
    const std::string rest = R"(,"chargingSchedule":)" + schedule("") + R"(,"evseId":1})";
    // With a bad timeBase and an evseId given as text, the outcome is KIND: the wrong kind of a
    // scalar still wins over the refusal before it. The charging limit case shows the same behind
    // a bad startSchedule inside an array. A bad departureTime within the charging needs is
    // reported under its own name.
    check({
        // A bad time base: the schedule is not read, the EVSE is
        read<NotifyEVChargingScheduleReqConverter>(
            R"({"timeBase":"yesterday")" + rest, TCV + "timeBase" + NOT_DATE + " | evse 1, 0 periods", evse),
        read<NotifyEVChargingScheduleReqConverter>(
            R"({"timeBase":5)" + rest, TCV + "timeBase" + NOT_DATE + " | evse 1, 0 periods", evse),
        read<NotifyEVChargingScheduleReqConverter>(R"({"timeBase":"x","evseId":"1"})", KIND),
        read<NotifyEVChargingScheduleReqConverter>(R"({"evseId":1})", "throws false"),
        back<NotifyEVChargingScheduleReqConverter>(R"({"timeBase":"2024-03-01T12:00:00")" + rest,
                                                   R"({"timeBase":"2024-03-01T12:00:00Z")" + rest),
        back<NotifyChargingLimitReqConverter>(
            R"({"chargingSchedule":[],"chargingLimit":{"chargingLimitSource":"SO"}})",
            R"({"chargingLimit":{"chargingLimitSource":"SO"}})"),
        read<NotifyChargingLimitReqConverter>(
            R"({"chargingSchedule":[)" + schedule(R"("startSchedule":"x",)") + R"(],"evseId":"2"})", KIND),
        back<ClearedChargingLimitReqConverter>(R"({"chargingLimitSource":"CSO"})",
                                               R"({"chargingLimitSource":"CSO"})"),
        read<NotifyEVChargingNeedsReqConverter>(
            R"({"chargingNeeds":{"requestedEnergyTransfer":"DC","departureTime":"soon"},"evseId":1})",
            TCV + "departureTime" + NOT_DATE),
        back<NotifyEVChargingNeedsConfConverter>(R"({"status":"Processing"})", R"({"status":"Processing"})"),
    });
}

}  // namespace
