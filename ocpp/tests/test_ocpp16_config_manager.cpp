// GetConfiguration and ChangeConfiguration answered by the configuration manager to an ocpp-rpc
// central system in strict mode, over the in-memory configuration keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chargepoint/ocpp16/config/config_manager.h"
#include "ocpp16_cs_link.h"
#include "support/ocpp16_config_doubles.h"
#include "tools/helpers/string_helpers.h"

using ocpp::chargepoint::ConfigManager;
using ocpp::chargepoint::IConfigManager;
using ocpp::types::ocpp16::ConfigurationStatus;
using ocpp::types::ocpp16::ConfigurationStatusHelper;

namespace {

// Stored in the firmware and searched for in the sent frames, so it must not occur in them by
// chance.
const std::string SECRET = "0011223344556677";

/** Firmware that finds keys in any letter case and reads every value back, secrets included */
class LeakyConfig : public ocpp16test::OcppConfig {
public:
    // Each requested key but "Unknown" is reported as found, under the spelling of the request. An
    // empty request takes the full list from the base class and skips the second loop; the last
    // loop sets the values in both cases.
    void getConfiguration(const std::vector<ocpp::types::CiStringType<50>>& key,
                          std::vector<ocpp::types::ocpp16::KeyValue>& configurationKey,
                          std::vector<ocpp::types::CiStringType<50>>& unknownKey) override {
        if (key.empty()) {
            ocpp16test::OcppConfig::getConfiguration(key, configurationKey, unknownKey);
        }
        for (const auto& requested : key) {
            if (requested.str() == "Unknown") {
                unknownKey.push_back(requested);
                continue;
            }
            ocpp::types::ocpp16::KeyValue kv;
            kv.key = requested;
            kv.readonly = false;
            configurationKey.push_back(kv);
        }
        for (auto& kv : configurationKey) {
            std::string value = get(kv.key.str());
            // The key is stored under one spelling, so the secret is put in for any spelling here:
            // the manager receives it under each one and has to withhold it itself.
            if (ocpp::helpers::tolower(kv.key.str()) == "authorizationkey") {
                value = SECRET;
            }
            kv.value.setValue().assign(value);
        }
    }
};

class Listener : public IConfigManager::IConfigChangedListener {
public:
    explicit Listener(std::string name) : m_name(std::move(name)) {}
    void configurationValueChanged(const std::string& key) override { told.push_back(m_name + ":" + key); }
    // Shared by all listeners, so one comparison shows who was told and that nobody else was. It
    // outlives a test and has to be cleared before each use.
    static std::vector<std::string> told;

private:
    std::string m_name;
};
std::vector<std::string> Listener::told;

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Listener::told.clear();
        firmware.set("AuthorizationKey", SECRET);
        ASSERT_TRUE(cs.connect());
    }
    // Members are destroyed in reverse order, the manager first and the link last. Stopping the
    // link here ends the traffic while the manager still exists.
    void TearDown() override { cs.link.rpc.stop(); }

    cp16test::CsLink cs;
    ocpp16test::OcppConfig firmware;
    // Has to stay below cs and firmware, which it is built from.
    ConfigManager manager{firmware, cs.converter, cs.dispatcher};
};

struct ChangeCase {
    const char* key;
    const char* value;
    /** Key under which the check function is registered, null for none */
    const char* check_key;
    // Answer of the function registered under check_key; without effect when that is null.
    ConfigurationStatus check_status;
    const char* expected_status;
    /** "<listener>:<key>" told, empty for none */
    const char* told;
    /** Firmware key read afterwards and its expected value */
    const char* stored_key;
    const char* stored_value;
};

}  // namespace

TEST_F(ConfigManagerTest, ChangeConfigurationAnswers) {
    // Rows run in order against one firmware, and later ones rest on earlier ones: the refused
    // "30" and "-5" expect the 90 that the second row stored.
    const std::vector<ChangeCase> cases = {
        // accepted: only the last listener registered for the key is told, with the key in lower case
        {"HeartbeatInterval", "60", nullptr, ConfigurationStatus::Accepted, "Accepted", "second:heartbeatinterval",
         "HeartbeatInterval", "60"},
        {"HeartbeatInterval", "90", "HEARTBEATinterval", ConfigurationStatus::Accepted, "Accepted",
         "second:heartbeatinterval", "HeartbeatInterval", "90"},
        // the check function finds a key of any case; the firmware gets it as sent and compares exactly
        {"heartbeatinterval", "30", "HeartbeatInterval", ConfigurationStatus::Accepted, "NotSupported", "",
         "HeartbeatInterval", "90"},
        // the firmware's refusals and reboot need tell no listener
        {"HeartbeatInterval", "-5", nullptr, ConfigurationStatus::Accepted, "Rejected", "", "HeartbeatInterval",
         "90"},
        {"WebSocketPingInterval", "20", nullptr, ConfigurationStatus::Accepted, "RebootRequired", "",
         "WebSocketPingInterval", "20"},
        {"NumberOfConnectors", "3", nullptr, ConfigurationStatus::Accepted, "Rejected", "", "NumberOfConnectors",
         "2"},
        {"NoSuchKey", "1", nullptr, ConfigurationStatus::Accepted, "NotSupported", "", "NoSuchKey", ""},
        // a veto leaves the firmware's value untouched
        {"SecurityProfile", "3", "securityprofile", ConfigurationStatus::Rejected, "Rejected", "", "SecurityProfile",
         "0"},
        {"SecurityProfile", "2", "SecurityProfile", ConfigurationStatus::RebootRequired, "RebootRequired", "",
         "SecurityProfile", "0"},
        {"SecurityProfile", "1", "SECURITYPROFILE", ConfigurationStatus::NotSupported, "NotSupported", "",
         "SecurityProfile", "0"},
        {"AuthorizationKey", "AABBCCDDEEFF00112233", nullptr, ConfigurationStatus::Accepted, "Accepted",
         "first:authorizationkey", "AuthorizationKey", "AABBCCDDEEFF00112233"},
    };
    Listener first("first");
    Listener second("second");
    // Two spellings of one key: the second registration has to replace the first, or
    // "first:heartbeatinterval" would be told as well.
    manager.registerConfigChangedListener("heartbeatinterval", first);
    manager.registerConfigChangedListener("HeartbeatInterval", second);
    manager.registerConfigChangedListener("AUTHORIZATIONKEY", first);
    // These three keys get a listener too, so that an empty told list comes from the outcome of
    // the request and not from a missing listener.
    manager.registerConfigChangedListener("WebSocketPingInterval", first);
    manager.registerConfigChangedListener("NumberOfConnectors", first);
    manager.registerConfigChangedListener("SecurityProfile", first);

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Listener::told.clear();
        std::vector<std::string> checked;
        // Registered anew in each round because the functions hold a reference to checked, which
        // lives for one round only, and because a veto from the row before would otherwise stay in
        // force.
        for (const char* key : {"HeartbeatInterval", "SecurityProfile"}) {
            manager.registerCheckFunction(key, [&checked](const std::string& k, const std::string& v) {
                checked.push_back(k + "=" + v);
                return ConfigurationStatus::Accepted;
            });
        }
        if (c.check_key != nullptr) {
            const ConfigurationStatus status = c.check_status;
            // Replaces the accepting function of the same key whatever the letter case: if
            // HEARTBEATinterval were kept beside HeartbeatInterval and both ran, checked would
            // hold two entries.
            manager.registerCheckFunction(c.check_key, [&checked, status](const std::string& k, const std::string& v) {
                checked.push_back(k + "=" + v);
                return status;
            });
        }

        // Key and value go into the JSON unescaped, so rows must hold no quotes or backslashes.
        auto answer = cs.call("ChangeConfiguration",
                              std::string(R"({"key":")") + c.key + R"(","value":")" + c.value + R"("})");
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), std::string(R"({"status":")") + c.expected_status + R"("})");
        EXPECT_EQ(Listener::told, c.told[0] ? std::vector<std::string>{c.told} : std::vector<std::string>{});
        // A key the firmware does not have reads back as an empty string, as for NoSuchKey.
        EXPECT_EQ(firmware.get(c.stored_key), c.stored_value);
        // One check per request, with the lower-case key, for the keys that have one
        const std::string lower = ocpp::helpers::tolower(c.key);
        if ((lower == "heartbeatinterval") || (lower == "securityprofile")) {
            // The check is expected even where the firmware then answers NotSupported, as for
            // "heartbeatinterval", because it comes before the firmware's own lookup.
            EXPECT_EQ(checked, std::vector<std::string>{lower + "=" + c.value});
        } else {
            EXPECT_TRUE(checked.empty());
        }
    }
}

namespace {

struct ListCase {
    const char* key;
    const char* value;
    const char* expected_status;
};

}  // namespace

// Every member of a list key is checked before anything is stored; the double allows 10 measurands
// and 3 phase rotations
TEST_F(ConfigManagerTest, ListValuesAreCheckedMemberByMember) {
    // The empty list is valid, but an empty member, as after a trailing comma, is not; a blank
    // after a comma is accepted. Measurands are compared with exact case. The sizes sit on the
    // edge: 10 times Voltage passes and 11 fails, 3 phase rotations pass and 4 fail. A rotation
    // needs a connector number, a dot and a known name, so "RST", "x.RST" and "2.XYZ" fail.
    const std::vector<ListCase> cases = {
        {"MeterValuesSampledData", "Energy.Active.Import.Register,Voltage", "Accepted"},
        {"MeterValuesSampledData", "Energy.Active.Import.Register, Current.Import.L1", "Accepted"},
        {"MeterValuesSampledData", "", "Accepted"},
        {"MeterValuesSampledData", "Energy.Active.Import.Register,NotAMeasurand", "Rejected"},
        {"MeterValuesSampledData", "energy.active.import.register", "Rejected"},
        {"MeterValuesSampledData", "Energy.Active.Import.Register,", "Rejected"},
        {"MeterValuesSampledData", "Current.Import.L4", "Rejected"},
        {"meterValuesSampledData", "Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage",
         "Accepted"},
        {"MeterValuesSampledData",
         "Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage,Voltage", "Rejected"},
        {"MeterValuesAlignedData", "Power.Active.Import,Temperature", "Accepted"},
        {"MeterValuesAlignedData", "Power.Active.Import,Watts", "Rejected"},
        {"StopTxnSampledData", "SoC", "Accepted"},
        {"StopTxnSampledData", "SoC,Volt", "Rejected"},
        {"STOPTXNALIGNEDDATA", "Energy.Active.Export.Register", "Accepted"},
        {"StopTxnAlignedData", "Energy.Active.Export", "Rejected"},
        {"ConnectorPhaseRotation", "0.RST,1.NotApplicable,2.Unknown", "Accepted"},
        {"ConnectorPhaseRotation", "1.RST,2.TSR,3.SRT,4.RTS", "Rejected"},
        {"ConnectorPhaseRotation", "1.RST,2.XYZ", "Rejected"},
        {"ConnectorPhaseRotation", "RST", "Rejected"},
        {"ConnectorPhaseRotation", "x.RST", "Rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Becomes the firmware's spelling of the row's key, so that "STOPTXNALIGNEDDATA" is sent
        // as StopTxnAlignedData. A new list key has to be added to the loop below, or it would be
        // sent as an empty key.
        std::string stored_key;
        for (const char* key : {"MeterValuesSampledData", "MeterValuesAlignedData", "StopTxnSampledData",
                                "StopTxnAlignedData", "ConnectorPhaseRotation"}) {
            if (ocpp::helpers::tolower(key) == ocpp::helpers::tolower(c.key)) {
                stored_key = key;
            }
        }
        // The firmware compares keys exactly: the value is sent under the key's own spelling
        const std::string before = firmware.get(stored_key);
        auto answer = cs.call("ChangeConfiguration",
                              std::string(R"({"key":")") + stored_key + R"(","value":")" + c.value + R"("})");
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), std::string(R"({"status":")") + c.expected_status + R"("})");
        // An accepted list is stored as sent, blanks included. A refused one keeps the whole old
        // value and drops its valid members too: the row with NotAMeasurand expects the empty list
        // stored by the row before.
        EXPECT_EQ(firmware.get(stored_key), (std::string(c.expected_status) == "Accepted") ? c.value : before);

        // A key in another letter case is checked alike, before the firmware's own lookup
        if (std::string(c.expected_status) == "Rejected") {
            auto other = cs.call("ChangeConfiguration", std::string(R"({"key":")") + c.key + R"(","value":")" +
                                                            c.value + R"("})");
            ASSERT_TRUE(other.ok);
            EXPECT_EQ(cp16test::json(other.result), R"({"status":"Rejected"})");
            EXPECT_EQ(firmware.get(stored_key), before);
        }
    }
}

namespace {

struct GetCase {
    const char* name;
    /** The request's params */
    const char* params;
    /** Keys of configurationKey, in order; "*" for every key of the firmware */
    std::vector<std::string> keys;
    std::vector<std::string> unknown;
};

}  // namespace

// Builds its own link and manager in place of the fixture's, because the firmware here has to be
// one that hands out the secret.
TEST(ConfigManagerGet, AnswersCarryBothArraysAndNoAuthorizationKeyValue) {
    const std::vector<GetCase> cases = {
        {"every key", "{}", {"*"}, {}},
        {"empty list", R"({"key":[]})", {"*"}, {}},
        {"known and unknown", R"({"key":["HeartbeatInterval","Unknown"]})", {"HeartbeatInterval"}, {"Unknown"}},
        {"unknown only", R"({"key":["Unknown"]})", {}, {"Unknown"}},
        {"secret in any case",
         R"({"key":["AuthorizationKey","authorizationkey","AUTHORIZATIONKEY","MeterValueSampleInterval"]})",
         {"AuthorizationKey", "authorizationkey", "AUTHORIZATIONKEY", "MeterValueSampleInterval"},
         {}},
    };
    cp16test::CsLink cs;
    LeakyConfig firmware;
    firmware.set("AuthorizationKey", SECRET);
    // Built before the link connects, so that requests find it in place.
    ConfigManager manager(firmware, cs.converter, cs.dispatcher);
    ASSERT_TRUE(cs.connect());

    std::vector<ocpp::types::ocpp16::KeyValue> all;
    std::vector<ocpp::types::CiStringType<50>> none;
    firmware.getConfiguration({}, all, none);
    // Guards the "*" rows: with a firmware that listed nothing, an empty answer would pass the
    // size comparison.
    ASSERT_GT(all.size(), 50u);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = cs.call("GetConfiguration", c.params);
        ASSERT_TRUE(answer.ok) << answer.error_code;
        const auto& result = answer.result;
        // OCPP 1.6 makes both arrays optional, yet here they must be present even when empty:
        // "unknown only" expects an empty configurationKey beside its unknown key.
        ASSERT_TRUE(result.HasMember("configurationKey") && result["configurationKey"].IsArray());
        ASSERT_TRUE(result.HasMember("unknownKey") && result["unknownKey"].IsArray());

        std::vector<std::string> keys;
        for (const auto& kv : result["configurationKey"].GetArray()) {
            const std::string key = kv["key"].GetString();
            keys.push_back(key);
            const bool secret = ocpp::helpers::tolower(key) == "authorizationkey";
            // The key itself stays in the answer and only its value is left out, whatever the
            // spelling; the other keys must carry one.
            EXPECT_EQ(kv.HasMember("value"), !secret) << key;
            if (!secret) {
                EXPECT_EQ(kv["value"].GetString(), firmware.get(key)) << key;
            }
        }
        if ((c.keys.size() == 1u) && (c.keys[0] == "*")) {
            // The full list is compared by size, plus the presence of AuthorizationKey, so that
            // dropping the key altogether does not pass for hiding its value.
            EXPECT_EQ(keys.size(), all.size());
            EXPECT_NE(std::find(keys.begin(), keys.end(), "AuthorizationKey"), keys.end());
        } else {
            // Order and spelling follow the request, so three spellings of one key give three
            // entries.
            EXPECT_EQ(keys, c.keys);
        }
        std::vector<std::string> unknown;
        for (const auto& key : result["unknownKey"].GetArray()) {
            unknown.push_back(key.GetString());
        }
        EXPECT_EQ(unknown, c.unknown);
    }
    // Not in any frame the charge point sent
    for (const auto& frame : cs.link.recorder.snapshot().sent) {
        // Searches the raw text of the frames, so the secret would be found under any member and
        // not just in value.
        EXPECT_EQ(frame.find(SECRET), std::string::npos) << frame;
    }
    // The manager and the firmware are destroyed before cs, so the link is stopped first.
    cs.link.rpc.stop();
}
