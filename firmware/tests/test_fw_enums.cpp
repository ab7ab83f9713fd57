/*
 * Checks the conversions between enumerations and their texts for devices and card readers, using
 * tables that pair each number with its text. A test passes its rows to checkTable for the way to
 * text and, where a parser is tested, the same rows to checkBack for the way back. The rows must
 * run from 0 without a gap, because checkTable takes their number as the first value outside the
 * enumeration. Phase counts have gaps and therefore use case lists of their own.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/rfid/rfid_device_base.h"
#include "kesl/enums/kesl_enums.h"

namespace {

// The value is a plain number, so one row type serves all the enumerations; the checks cast it to
// the type under test.
struct Row {
    uint32_t value;
    const char* text;
};

std::string upper(const char* text) {
    std::string s(text);
    for (auto& c : s) {
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// value -> text for every row; one past the last row and a far value give "unknown".
template <typename E, typename ToText>
void checkTable(const std::vector<Row>& rows, ToText toText) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(toText(static_cast<E>(row.value)), row.text);
    }
    // With eleven device models, 0 to 10, this probes 11. An enumerator added at the end together
    // with its text makes this check fail until the table gets its row.
    EXPECT_EQ(toText(static_cast<E>(rows.size())), "unknown");
    EXPECT_EQ(toText(static_cast<E>(0xFFFFFFFFu)), "unknown");
}

// text -> value for every row, also written in capitals.
template <typename E, typename FromText>
void checkBack(const std::vector<Row>& rows, FromText fromText) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(static_cast<uint32_t>(fromText(zyl::String(row.text))), row.value);
        // The capitals show that the parser ignores case, whatever mix of letters the table itself
        // uses.
        EXPECT_EQ(static_cast<uint32_t>(fromText(zyl::String(upper(row.text).c_str()))), row.value);
    }
    // Text without a match gives 0, the value that the tables call "unknown", so a caller cannot
    // tell a bad text from the literal word "unknown".
    EXPECT_EQ(static_cast<uint32_t>(fromText(zyl::String(""))), 0u);
    EXPECT_EQ(static_cast<uint32_t>(fromText(zyl::String("no such text"))), 0u);
}

}  // namespace

namespace dev = kesl::device;

// Several model names start with the same word and differ only in their ending, so a parser that
// compared just a prefix would return the wrong row.
TEST(DeviceEnums, DeviceModel) {
    const std::vector<Row> rows = {{0, "unknown"},      {1, "Brostmel"},  {2, "Quorvane"},
                                   {3, "Tessilok"},     {4, "Pradunet"},  {5, "Velkorin"},
                                   {6, "BrostmelPRO"},  {7, "Brostmel+"}, {8, "Brostmel4B"},
                                   {9, "BrostmelDC4B"}, {10, "Mirendo"}};
    checkTable<dev::DeviceModelE>(rows, dev::deviceModelToString);
    checkBack<dev::DeviceModelE>(rows, dev::stringToDeviceModel);
    EXPECT_EQ(dev::stringToDeviceModel("brostmel+"), dev::DeviceModelE::BrostmelPlus);
    EXPECT_EQ(zyl::string::toString(dev::DeviceModelE::Mirendo), "Mirendo");
    // The general toString overload must fall back just as the named function does; 11 is the
    // first number after the table.
    EXPECT_EQ(zyl::string::toString(static_cast<dev::DeviceModelE>(11)), "unknown");
}

// These enumerations are checked towards text only. Two of them share the text "not_in_progress",
// so a text alone does not say which enumeration it came from.
TEST(DeviceEnums, StatusTables) {
    checkTable<dev::PairingStatusE>({{0, "unknown"}, {1, "not_in_progress"}, {2, "in_progress"}},
                                    dev::pairingStatusToString);
    checkTable<dev::PairingResponseE>({{0, "unknown"},
                                       {1, "not_in_progress"},
                                       {2, "none"},
                                       {3, "success"},
                                       {4, "invalid_serial_number"},
                                       {5, "invalid_code"},
                                       {6, "invalid_request"},
                                       {7, "timeout"}},
                                      dev::pairingResponseToString);
    checkTable<dev::StateE>({{0, "unknown"},
                             {1, "init"},
                             {2, "operational"},
                             {3, "out_of_order"},
                             {4, "maintenance"},
                             {5, "auth_not_possible"},
                             {6, "deactivated"}},
                            dev::deviceStateToString);
    EXPECT_EQ(zyl::string::toString(dev::StateE::out_of_order), "out_of_order");
    checkTable<dev::ChargingStrategySupportE>(
        {{0, "unknown"}, {1, "no_energy_meter"}, {2, "not_supported"}, {3, "supported"}},
        dev::chargingStrategySupportToString);
}

TEST(DeviceEnums, ChargingStrategy) {
    const std::vector<Row> rows = {{0, "unknown"}, {1, "normal"}, {2, "eco"}, {3, "boost"}};
    checkTable<dev::ChargingStrategyE>(rows, dev::chargingStrategyToString);
    checkBack<dev::ChargingStrategyE>(rows, dev::stringToChargingStrategy);
    EXPECT_EQ(dev::stringToChargingStrategy("Boost"), dev::ChargingStrategyE::boost);
    // Text is not trimmed: a single trailing space is enough to make it unknown.
    EXPECT_EQ(dev::stringToChargingStrategy("boost "), dev::ChargingStrategyE::unknown);
}

// The count is a plain number and not an enumeration, and 2 has no text although 3 has one, so the
// gap-free tables above do not fit.
TEST(DeviceEnums, PhaseCount) {
    struct Case {
        unsigned count;
        const char* text;
    };
    for (const auto& c : {Case{0, "unknown"}, Case{1, "1-phase"}, Case{2, "unknown"}, Case{3, "3-phase"},
                          Case{4, "unknown"}, Case{0xFFFFFFFFu, "unknown"}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(dev::phaseCountToString(c.count), c.text);
    }
    struct Back {
        const char* text;
        unsigned count;
    };
    // Hyphen and underscore are both accepted, in any case shown. Everything else gives 0:
    // "2-phase" does not become 2, and a trailing space spoils a good text.
    for (const auto& c : {Back{"1-phase", 1}, Back{"1_PHASE", 1}, Back{"3-Phase", 3}, Back{"3_PHASE", 3},
                          Back{"2-phase", 0}, Back{"unknown", 0}, Back{"", 0}, Back{"1-phase ", 0}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dev::stringToPhaseCount(c.text), c.count);
    }
}

namespace rfid = zyl::driver::rfid;

TEST(ReaderEnums, TablesBothWays) {
    const std::vector<Row> manufacturers = {{0, "unknown"}, {1, "netronix"}, {2, "elatec"}, {3, "virtual"}};
    const std::vector<Row> models = {{0, "unknown"}, {1, "d4r"}, {2, "twn4"}, {3, "nano_us"}, {4, "virtual"}};
    const std::vector<Row> connections = {{0, "unknown"}, {1, "serial"}, {2, "rs485"}, {3, "virtual"}};

    checkTable<rfid::ManufacturerE>(manufacturers, rfid::rfidManufacturerToString);
    checkBack<rfid::ManufacturerE>(manufacturers, rfid::stringToRFIDManufacturer);
    checkTable<rfid::ModelE>(models, rfid::rfidModelToString);
    checkBack<rfid::ModelE>(models, rfid::stringToRFIDModel);
    checkTable<rfid::ConnectionTypeE>(connections, rfid::rfidConnectionTypeToString);
    checkBack<rfid::ConnectionTypeE>(connections, rfid::stringToRFIDConnectionType);

    // The published counts include the "unknown" entry at 0: five models are counted although only
    // four are named. A new enumerator therefore needs both its row and the raised count.
    EXPECT_EQ(manufacturers.size(), rfid::MANUFACTURER_COUNT);
    EXPECT_EQ(models.size(), rfid::MODEL_COUNT);
    EXPECT_EQ(connections.size(), rfid::CONNECTION_TYPE_COUNT);
}
