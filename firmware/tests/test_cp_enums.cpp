/*
 * Checks that charge-point enums convert to their texts and, for two of them, back again, that
 * vendor names are recognised, and that a new event starts with the expected defaults. Each enum
 * test lists number and text pairs as rows; one template walks them from enum to text, the other
 * from text to enum in both letter cases. The rows pin the numeric values as well as the wording,
 * so renumbering an enumerator fails here just as a changed text does. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "kesl/cp/cp_common.h"
#include "kesl/cp/cp_event.h"
#include "kesl/cp/cp_factory.h"

using namespace kesl::cp;

namespace {

// The value is a plain number, not an enumerator, so one row type serves several enums and a
// shifted enumerator shows up as a mismatch.
struct Row {
    uint32_t value;
    char const* text;
};

// Every row maps value -> text; the value one past the last row and a far value give "unknown".
template <typename E, typename ToText>
void checkTable(std::vector<Row> const& rows, ToText toText) {
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(toText(static_cast<E>(row.value)), row.text);
    }
    // This works because the rows are numbered from 0 without gaps: three rows hold 0 to 2, so the
    // probe is 3. An enumerator that gains a text without gaining a row here makes this line fail.
    EXPECT_EQ(toText(static_cast<E>(rows.size())), "unknown");
    // 200 still fits in an unsigned byte; a number such as 300 would wrap to 44 in a one-byte enum
    // and could land on a real entry.
    EXPECT_EQ(toText(static_cast<E>(200)), "unknown");
}

// text -> value for every row, also in upper case.
template <typename E, typename FromText>
void checkBack(std::vector<Row> const& rows, FromText fromText) {
    // The row for 0 takes part too, so the word "unknown" must parse to the same value that
    // unrecognised text yields.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(static_cast<uint32_t>(fromText(zyl::String(row.text))), row.value);
        std::string upper(row.text);
        for (auto& c : upper) {
            // toupper is undefined for negative values, which a plain char may hold, hence the
            // detour through unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(static_cast<uint32_t>(fromText(zyl::String(upper.c_str()))), row.value);
    }
}

}  // namespace

TEST(CpEnums, CurrentFlow) {
    checkTable<common::CurrentFlowE>({{0, "unknown"}, {1, "ac"}, {2, "dc"}}, common::currentFlowToString);
}

TEST(CpEnums, AuthorizedBy) {
    std::vector<Row> const rows = {{0, "unknown"}, {1, "not_charging"}, {2, "rfid"},
                                   {3, "timer"},   {4, "remote"},       {5, "auto"},
                                   {6, "modbus"},  {7, "mqtt"},         {8, "ocpp"}};
    checkTable<common::AuthorizedByE>(rows, common::authorizedByToString);
    checkBack<common::AuthorizedByE>(rows, common::stringToAuthorizedBy);

    // These are inputs the rows can't produce: mixed case, a foreign word, empty text, a trailing
    // space and a truncated word. The last two show that the whole text must match, with no
    // trimming and no prefix match.
    struct Case {
        char const* text;
        common::AuthorizedByE value;
    };
    for (auto const& c :
         {Case{"RFID", common::AuthorizedByE::rfid},
          Case{"Not_Charging", common::AuthorizedByE::not_charging},
          Case{"card", common::AuthorizedByE::unknown}, Case{"", common::AuthorizedByE::unknown},
          Case{"rfid ", common::AuthorizedByE::unknown}, Case{"rfi", common::AuthorizedByE::unknown}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::stringToAuthorizedBy(zyl::String(c.text)), c.value);
    }
}

TEST(CpEnums, StopReason) {
    std::vector<Row> const rows = {{0, "unknown"},         {1, "deauthorized"}, {2, "emergency_stop"},
                                   {3, "ev_disconnected"}, {4, "hard_reset"},   {5, "local"},
                                   {6, "other"},           {7, "power_loss"},   {8, "reboot"},
                                   {9, "remote"},          {10, "soft_reset"},  {11, "unlock_command"}};
    checkTable<common::StopReasonE>(rows, common::stopReasonToString);
    checkBack<common::StopReasonE>(rows, common::stringToStopReason);
    EXPECT_EQ(sizeof(common::StopReasonE), 1u);
    EXPECT_EQ(common::stringToStopReason(zyl::String("Remote")), common::StopReasonE::remote);
    // The table text is "soft_reset", so leaving out the underscore is enough to miss it;
    // separators count in the comparison.
    EXPECT_EQ(common::stringToStopReason(zyl::String("softreset")), common::StopReasonE::unknown);
}

TEST(CpEnums, VehicleState) {
    // The rows go in as a braced list, which needs no enum type of its own, so the enum has to be
    // named as a template argument.
    checkTable<common::VehicleStateE>({{0, "unknown"},
                                       {1, "not_connected"},
                                       {2, "connected"},
                                       {3, "wants_to_charge"},
                                       {4, "needs_to_ventilate"},
                                       {5, "error"}},
                                      common::vehicleStateToString);
}

TEST(CpEnums, ConnectionState) {
    checkTable<common::ConnectionStateE>({{0, "unknown"}, {1, "offline"}, {2, "online"}},
                                         common::connectionStateToString);
}

TEST(CpEnums, AcWarning) {
    checkTable<ac::WarningE>({{0, "unknown"},
                              {1, "none"},
                              {2, "voltage_low_or_missing_phase"},
                              {3, "charging_paused_by_dlm"},
                              {4, "temperature_high_charging_slowed_down"},
                              {5, "external_current_measurement_comm_error"},
                              {6, "socket_lock_error"},
                              {7, "relay_b_could_not_close"},
                              {8, "initialization_underway"},
                              {9, "receiving_data_from_another_channel"},
                              {10, "other_problem_with_grid"},
                              {11, "incomming_packet_error"},
                              {12, "charging_current_below_minimum"}},
                             ac::warningToString);
}

TEST(CpEnums, AcError) {
    checkTable<ac::ErrorE>({{0, "unknown"},
                            {1, "ok"},
                            {2, "overvoltage"},
                            {3, "overcurrent"},
                            {4, "temperature_too_high"},
                            {5, "unsupported_charging_mode"},
                            {6, "relay_stuck_closed"},
                            {7, "relay_could_not_close"},
                            {8, "error_on_rcd"},
                            {9, "error_on_pen_wires"}},
                           ac::errorToString);
}

TEST(CpEnums, ConvertersReturnTheSameTableEntry) {
    // References into a fixed table: the same object on every call.
    EXPECT_EQ(&common::stopReasonToString(common::StopReasonE::remote),
              &common::stopReasonToString(common::StopReasonE::remote));
    // 9 is one past the last source, ocpp at 8. Comparing addresses shows that an out-of-range
    // value yields the table's own "unknown" entry and not a second string with equal text.
    EXPECT_EQ(&common::authorizedByToString(static_cast<common::AuthorizedByE>(9)),
              &common::authorizedByToString(common::AuthorizedByE::unknown));
}

TEST(CpEnums, Vendor) {
    struct Case {
        char const* text;
        VendorE value;
    };
    // Letter case is ignored but the whole name must match: "VECTOR" is found and "vector2" is
    // not. None is the answer for empty and unrecognised names alike.
    for (auto const& c :
         {Case{"didodoza", VendorE::Didodoza}, Case{"Didodoza", VendorE::Didodoza},
          Case{"VECTOR", VendorE::Vector}, Case{"simulator", VendorE::Simulator}, Case{"abb", VendorE::None},
          Case{"", VendorE::None}, Case{"vector2", VendorE::None}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stringToVendor(zyl::String(c.text)), c.value);
    }
}

TEST(CpEvent, Defaults) {
    // Nothing is assigned before the checks, so they see exactly what default construction leaves
    // behind.
    CPEventData const event;
    EXPECT_EQ(event.connectorId, 1u);
    EXPECT_EQ(event.connectionState, common::ConnectionStateE::offline);
    EXPECT_EQ(event.session.authorizedBy, common::AuthorizedByE::not_charging);
    EXPECT_EQ(event.session.connectorId, 1u);
    EXPECT_EQ(event.internalId, InternalId());
    EXPECT_EQ(static_cast<uint32_t>(event.event), 0u);
}
