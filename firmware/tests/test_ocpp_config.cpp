/*
 * Follows the OCPP settings from the operator's JSON to the values the stack reads.
 * buildIniFromJson turns the JSON and the station identity into an ini document, and
 * ChargePointDemoConfig wraps that document in two views, one for the stack's own parameters and
 * one for the OCPP keys. Changes made at run time go through these views and are kept in a
 * settings file, which a later configuration on the same path lays over the freshly built
 * document. The tests cover the builder first, then the key table, and last the views, including
 * their use from several threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "kesl/kesl_device/device_manager.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp/ocpp_ini_builder.h"
#include "scratch_dir.h"
#include "support/log_lines.h"
#include "zyl/development.h"

namespace {

using ::ocpp::types::ocpp16::ConfigurationStatus;
using kesl::ChargePointDemoConfig;
using nlohmann::json;

// The fields are positional: operator, model, serial number, firmware version, number of charge
// points. The builder tests expect these same texts back from the ini document.
kesl::OcppStationIdentity station(unsigned int chargePoints = 2) {
    return {"Operator", "VIDU_PRO", "SN-1", "1.2.3", chargePoints};
}

// The fallback text tells a key that is missing from one that is present but empty. The cases
// below rely on that difference.
std::string cpKey(const ocpp::helpers::IniFile& ini, const char* key) {
    return ini.get(kesl::STACK_PARAMS, key, "<absent>").toString();
}
std::string ocKey(const ocpp::helpers::IniFile& ini, const char* key) {
    return ini.get(kesl::OCPP_PARAMS, key, "<absent>").toString();
}

// Each row builds a document from one small JSON object and reads back one key. A value of the
// wrong type or out of range must give the default and must not stop the build.
TEST(OcppIniBuilder, ConfigurationInputsAgainstTheDocument) {
    struct Case {
        const char* name;
        json ocpp;
        const char* section;
        const char* key;
        const char* expected;
    };
    // The rows sit on the edges of each rule. A heartbeat of 45.9 is cut to 45, while 0, negative
    // numbers and 2^31 fall back to 300, and 2^31-1 is still taken. Attempts are stricter about
    // fractions: 2.5 gives the default 3, as does 11, but 0 is a valid choice. A call timeout of
    // 99 falls back to 2000. An authorization key with an odd number of digits or a letter outside
    // hex becomes empty, whereas an unset URL or CA path leaves its key out altogether.
    const std::vector<Case> cases = {
        {"no server url", json::object(), "ChargePoint", "ConnectionUrl", "<absent>"},
        {"server url", {{"server_url", "wss://cs/ocpp"}}, "ChargePoint", "ConnectionUrl", "wss://cs/ocpp"},
        {"server url of another type", {{"server_url", 5}}, "ChargePoint", "ConnectionUrl", "<absent>"},
        {"station id", {{"station_id", "CP 1"}}, "ChargePoint", "ChargePointIdentifier", "CP 1"},
        {"empty ca_cert", {{"ca_cert", ""}}, "ChargePoint", "TlsServerCertificateCa", "<absent>"},
        {"ca_cert", {{"ca_cert", "/etc/ca.pem"}}, "ChargePoint", "TlsServerCertificateCa", "/etc/ca.pem"},
        {"insecure as text", {{"insecure_skip_verify", "true"}}, "ChargePoint", "TlsSkipServerNameCheck", "false"},
        {"insecure outside development mode", {{"insecure_skip_verify", true}}, "ChargePoint",
         "TlsAllowExpiredCertificates", "false"},
        {"heartbeat absent", json::object(), "Ocpp", "HeartbeatInterval", "300"},
        {"heartbeat as text", {{"heartbeat_interval", "60"}}, "Ocpp", "HeartbeatInterval", "300"},
        {"heartbeat 45.9", {{"heartbeat_interval", 45.9}}, "Ocpp", "HeartbeatInterval", "45"},
        {"heartbeat -5", {{"heartbeat_interval", -5}}, "Ocpp", "HeartbeatInterval", "300"},
        {"heartbeat 0", {{"heartbeat_interval", 0}}, "Ocpp", "HeartbeatInterval", "300"},
        {"heartbeat 1e20", {{"heartbeat_interval", 1e20}}, "Ocpp", "HeartbeatInterval", "300"},
        {"heartbeat 2^31", {{"heartbeat_interval", 2147483648u}}, "Ocpp", "HeartbeatInterval", "300"},
        {"heartbeat 2^31-1", {{"heartbeat_interval", 2147483647}}, "Ocpp", "HeartbeatInterval", "2147483647"},
        {"no authorization key", json::object(), "Ocpp", "AuthorizationKey", ""},
        {"the old default key", {{"authorization_key", "d4e7b2"}}, "Ocpp", "AuthorizationKey", ""},
        {"odd key", {{"authorization_key", "0123456789abcdef0"}}, "Ocpp", "AuthorizationKey", ""},
        {"non-hex key", {{"authorization_key", "0123456789abcdeg"}}, "Ocpp", "AuthorizationKey", ""},
        {"valid key", {{"authorization_key", "0123456789ABCdef"}}, "Ocpp", "AuthorizationKey", "0123456789ABCdef"},
        {"plain transfers off", json::object(), "Ocpp", "SupportedFileTransferProtocols", "FTPS,HTTPS"},
        {"plain transfers on", {{"allow_plain_file_transfer", true}}, "Ocpp", "SupportedFileTransferProtocols",
         "FTP,FTPS,HTTP,HTTPS"},
        {"not an object", json::array({1, 2}), "Ocpp", "HeartbeatInterval", "300"},
        {"no basic auth for 1.6", {{"basic_auth_password", "pw"}}, "ChargePoint", "BasicAuthPassword", "<absent>"},
        {"call timeout absent", json::object(), "ChargePoint", "CallRequestTimeout", "2000"},
        {"call timeout", {{"call_request_timeout_ms", 500}}, "ChargePoint", "CallRequestTimeout", "500"},
        {"call timeout too short", {{"call_request_timeout_ms", 99}}, "ChargePoint", "CallRequestTimeout", "2000"},
        {"call timeout as text", {{"call_request_timeout_ms", "500"}}, "ChargePoint", "CallRequestTimeout", "2000"},
        {"attempts absent", json::object(), "Ocpp", "TransactionMessageAttempts", "3"},
        {"no attempts again", {{"transaction_message_attempts", 0}}, "Ocpp", "TransactionMessageAttempts", "0"},
        {"attempts 2.5", {{"transaction_message_attempts", 2.5}}, "Ocpp", "TransactionMessageAttempts", "3"},
        {"attempts 11", {{"transaction_message_attempts", 11}}, "Ocpp", "TransactionMessageAttempts", "3"},
        {"retry interval absent", json::object(), "Ocpp", "TransactionMessageRetryInterval", "5"},
        {"retry interval", {{"transaction_message_retry_interval", 2}}, "Ocpp", "TransactionMessageRetryInterval", "2"},
        {"retry interval 0", {{"transaction_message_retry_interval", 0}}, "Ocpp", "TransactionMessageRetryInterval",
         "5"},
        {"retry interval -1", {{"transaction_message_retry_interval", -1}}, "Ocpp", "TransactionMessageRetryInterval",
         "5"},
    };
    for (const Case& c : cases) {
        // The case name is printed on failure, since several rows share the same section and key.
        const auto ini = kesl::buildIniFromJson(c.ocpp, true, station());
        EXPECT_EQ(ini.get(c.section, c.key, "<absent>").toString(), c.expected) << c.name;
    }
}

TEST(OcppIniBuilder, UncheckedServerOnlyInDevelopmentMode) {
    const json ocpp = {{"insecure_skip_verify", true}};
    for (const bool development : {false, true}) {
        // A new capture for each round keeps the message of the first round from being counted in
        // the second.
        testsupport::LogLines log;
        // Development mode is a process-wide switch. It is on only while the document is built and
        // goes back before the checks, so the tests that follow are not affected.
        zyl::setDevelopmentMode(development);
        const auto ini = kesl::buildIniFromJson(ocpp, true, station());
        zyl::setDevelopmentMode(false);
        for (const char* key : {"TlsAllowSelfSignedCertificates", "TlsAllowExpiredCertificates",
                                "TlsAcceptNonTrustedCertificates", "TlsSkipServerNameCheck"}) {
            // One JSON flag drives four settings, and all four must agree: outside development
            // mode they are written as "false" and not left out.
            EXPECT_EQ(cpKey(ini, key), development ? "true" : "false") << key << " " << development;
        }
        // The error appears exactly when the flag is ignored, so an operator can tell from the log
        // why the server check is still on.
        EXPECT_EQ(log.contains(spdlog::level::err, "\"insecure_skip_verify\" only takes effect in development mode"),
                  !development);
    }
}

TEST(OcppIniBuilder, IdentityCountsAndTheVersionFlag) {
    // A station with no charge points still reports one connector: the builder raises 0 to 1,
    // while 3 stays 3.
    const auto ini16 = kesl::buildIniFromJson(json::object(), true, station(0));
    EXPECT_EQ(ocKey(ini16, "NumberOfConnectors"), "1");
    EXPECT_EQ(cpKey(ini16, "ChargePointVendor"), "Operator");
    EXPECT_EQ(cpKey(ini16, "ChargePointModel"), "VIDU_PRO");
    EXPECT_EQ(cpKey(ini16, "ChargeBoxSerialNumber"), "SN-1");
    EXPECT_EQ(cpKey(ini16, "FirmwareVersion"), "1.2.3");
    EXPECT_EQ(ocKey(kesl::buildIniFromJson(json::object(), true, station(3)), "NumberOfConnectors"), "3");

    // The same JSON is built for both protocol versions, so a difference between the two documents
    // can come only from the flag.
    const json ocpp = {{"basic_auth_password", "s3cret"}, {"server_url", "ws://x"}};
    const auto ini201 = kesl::buildIniFromJson(ocpp, false, station());
    EXPECT_EQ(cpKey(ini201, "DatabasePath"), "./ocpp/ocpp201.db");
    EXPECT_EQ(cpKey(ini201, "JsonSchemasPath"), "./schemas/ocpp20/");
    EXPECT_EQ(cpKey(ini201, "BasicAuthPassword"), "s3cret");
    // Nothing else depends on the flag
    const auto ini16b = kesl::buildIniFromJson(ocpp, true, station());
    for (const char* section : {kesl::STACK_PARAMS, kesl::OCPP_PARAMS}) {
        for (const std::string& key : ini201[section]) {
            // These are the three keys that may differ: both paths have a value for each version,
            // and the password is written only for 2.0.1.
            if (key == "DatabasePath" || key == "JsonSchemasPath" || key == "BasicAuthPassword") continue;
            EXPECT_EQ(ini201.get(section, key).toString(), ini16b.get(section, key).toString()) << key;
        }
        // The loop above walks only the keys of the 2.0.1 document. Comparing the sizes also
        // catches a key found only in the 1.6 one. The one extra entry allowed is the password, in
        // the stack section.
        EXPECT_EQ(ini16b[section].size() + (section == std::string(kesl::STACK_PARAMS) ? 1u : 0u),
                  ini201[section].size());
    }
}

TEST(OcppIniBuilder, StationFromTheDeviceManager) {
    const kesl::DeviceGet device = kesl::DeviceManager::instance().deviceGet();
    // Without a station argument the builder takes the identity from the device manager, so the
    // expected values are read from the same place.
    const auto ini = kesl::buildIniFromJson(json::object(), true);
    EXPECT_EQ(cpKey(ini, "ChargePointSerialNumber"), device.info.serial_number.value().c_str());
    EXPECT_EQ(cpKey(ini, "ChargePointVendor"), device.config.operator_name.value().c_str());
    // The version is kept as numbers and has to come out as major.minor.revision joined with dots.
    const zyl::Version& version = device.info.fw_version.value();
    EXPECT_EQ(cpKey(ini, "FirmwareVersion"), std::to_string(version.major()) + "." + std::to_string(version.minor()) +
                                                 "." + std::to_string(version.revision()));
    EXPECT_EQ(ocKey(ini, "NumberOfConnectors"), "1");  // no charge point registered
}

TEST(OcppIniBuilder, AnInvalidKeyIsReportedWithoutItsValue) {
    testsupport::LogLines log;
    // Ten characters ending in two that are not hex digits: enough to be refused, and distinctive
    // enough to search for in the log.
    kesl::buildIniFromJson({{"authorization_key", "deadbeefXX"}}, true, station());
    bool warned = false;
    for (const auto& line : log.lines()) {
        // Every captured line is searched, whatever its level, so the refused key may not appear
        // in a debug message either. The name of the setting has to appear at least once.
        EXPECT_EQ(line.text.find("deadbeefXX"), std::string::npos);
        warned = warned || line.text.find("authorization_key") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

// The second value of each entry is a set of bits. 2 means a writable key, 4 one that needs a
// reboot, and 8 one kept in the OCPP section and not among the stack's parameters. Bit 1 allows
// the value to be read.
TEST(OcppConfig, KeyTableBits) {
    const auto& table = kesl::CONFIGURATION_VALUES;
    ASSERT_EQ(table.size(), 58u);
    // The table is sorted by key, so its first and last entries are fixed. GetConfiguration
    // answers in this same order.
    EXPECT_EQ(table.begin()->first, "AdditionalRootCertificateCheck");
    EXPECT_EQ(table.rbegin()->first, "WebSocketPingInterval");
    // For example, HeartbeatInterval has 11 = 8 + 2 + 1: OCPP section, writable, readable.
    // ConnectionUrl has 7 = 4 + 2 + 1: a writable stack parameter that needs a reboot.
    // AuthorizationKey has 10 = 8 + 2: it can be written but not read back.
    const std::vector<std::pair<const char*, unsigned int>> expected = {
        {"AdditionalRootCertificateCheck", 9}, {"AuthorizationKey", 10}, {"ChargePointIdentifier", 7},
        {"ConnectionUrl", 7},                  {"FirmwareVersion", 1},   {"HeartbeatInterval", 11},
        {"NumberOfConnectors", 9},             {"WebSocketPingInterval", 15}, {"SecurityProfile", 11},
        {"SupportedFileTransferProtocols", 9}, {"CpoName", 11},
    };
    for (const auto& [key, bits] : expected) EXPECT_EQ(table.at(key), bits) << key;
    // The totals guard the entries not listed above: a changed bit in one of them shifts a count
    // even though no row names the key.
    unsigned int writable = 0, reboot = 0, stack = 0;
    for (const auto& [key, bits] : table) {
        writable += (bits & 2) ? 1 : 0;
        reboot += (bits & 4) ? 1 : 0;
        // Counts the keys without bit 8, which are the ones stored with the stack's parameters:
        // ChargePointIdentifier, ConnectionUrl and FirmwareVersion.
        stack += (bits & 8) ? 0 : 1;
    }
    EXPECT_EQ(reboot, 3u);
    EXPECT_EQ(stack, 3u);
    EXPECT_EQ(writable, 36u);
}

class OcppConfigDocument : public ::testing::Test {
protected:
    // Every call in a test uses the same settings file, so calling make again after the first
    // object is gone acts as a restart of the station.
    ChargePointDemoConfig make(const json& ocpp = {{"server_url", "ws://cs/"}}) {
        return ChargePointDemoConfig(kesl::buildIniFromJson(ocpp, true, station()), dir.path() / "cp-settings.json");
    }
    testdir::ScratchDir dir;
};

// All rows run against one configuration in the order given, so a refused value has to leave
// behind what an earlier row stored.
TEST_F(OcppConfigDocument, ChangeConfiguration) {
    struct Case {
        const char* key;
        const char* value;
        ConfigurationStatus status;
        const char* stored;  // read back from the key's section; nullptr: unchanged
    };
    // A name in the wrong case is an unknown key, and a read-only key is refused whatever its
    // value. Numbers must be plain digits: a leading space, a sign or an empty text is refused.
    // Seconds stop at 2147483647, but BlinkRepeat takes the full 4294967295. The ping interval is
    // doubled, so 32767 gives 65534 and fits in 16 bits, while 32768 gives 65536 and does not.
    // Booleans are accepted only in lower case, and a line break in a text is refused.
    const std::vector<Case> cases = {
        {"heartbeatinterval", "10", ConfigurationStatus::NotSupported, nullptr},
        {"NumberOfConnectors", "4", ConfigurationStatus::Rejected, nullptr},
        {"FirmwareVersion", "9.9.9", ConfigurationStatus::Rejected, nullptr},
        {"HeartbeatInterval", "-10", ConfigurationStatus::Rejected, nullptr},
        {"HeartbeatInterval", "abc", ConfigurationStatus::Rejected, nullptr},
        {"HeartbeatInterval", "", ConfigurationStatus::Rejected, nullptr},
        {"HeartbeatInterval", "4294967296", ConfigurationStatus::Rejected, nullptr},
        {"HeartbeatInterval", " 60", ConfigurationStatus::Rejected, nullptr},
        // Seconds are OCPP integers; the ping interval is kept doubled in 16 bits
        {"HeartbeatInterval", "4294967295", ConfigurationStatus::Rejected, nullptr},
        {"HeartbeatInterval", "2147483648", ConfigurationStatus::Rejected, nullptr},
        {"MeterValueSampleInterval", "2147483648", ConfigurationStatus::Rejected, nullptr},
        {"ClockAlignedDataInterval", "3000000000", ConfigurationStatus::Rejected, nullptr},
        {"HeartbeatInterval", "2147483647", ConfigurationStatus::Accepted, "2147483647"},
        {"WebSocketPingInterval", "32768", ConfigurationStatus::Rejected, nullptr},
        {"WebSocketPingInterval", "65536", ConfigurationStatus::Rejected, nullptr},
        {"WebSocketPingInterval", "32767", ConfigurationStatus::RebootRequired, "32767"},
        {"BlinkRepeat", "4294967295", ConfigurationStatus::Accepted, "4294967295"},
        {"HeartbeatInterval", "60", ConfigurationStatus::Accepted, "60"},
        {"LocalPreAuthorize", "True", ConfigurationStatus::Rejected, nullptr},
        {"LocalPreAuthorize", "1", ConfigurationStatus::Rejected, nullptr},
        {"LocalPreAuthorize", "true", ConfigurationStatus::Accepted, "true"},
        {"WebSocketPingInterval", "30", ConfigurationStatus::RebootRequired, "30"},
        {"ConnectionUrl", "wss://other/", ConfigurationStatus::RebootRequired, "wss://other/"},
        {"CpoName", "a-b", ConfigurationStatus::Accepted, "a-b"},
        {"CpoName", "two\nlines", ConfigurationStatus::Rejected, nullptr},
        {"AuthorizationKey", "00112233445566778899", ConfigurationStatus::Accepted, "00112233445566778899"},
    };
    auto config = make();
    for (const Case& c : cases) {
        // A key missing from the table has no bits, so 8 stands in and the lookup goes to the OCPP
        // section, where it must find nothing new.
        const auto bits = kesl::CONFIGURATION_VALUES.count(c.key) ? kesl::CONFIGURATION_VALUES.at(c.key) : 8u;
        const char* section = (bits & 8) ? kesl::OCPP_PARAMS : kesl::STACK_PARAMS;
        // The value is read before the change so that a refused row can be compared with what was
        // really there, not with a fixed default.
        const std::string before = config.document().get(section, c.key);
        EXPECT_EQ(config.ocppConfig().setConfiguration(c.key, c.value), c.status) << c.key << "=" << c.value;
        // A change answered with RebootRequired is stored at once as well; the answer only tells
        // the caller when it takes effect.
        EXPECT_EQ(config.document().get(section, c.key), c.stored ? std::string(c.stored) : before) << c.key;
    }
    // The typed getters must see the last accepted rows, which shows that they read the same
    // document the changes were written to.
    EXPECT_EQ(config.ocppConfig().webSocketPingInterval(), std::chrono::seconds(30));
    EXPECT_EQ(config.stackConfig().connexionUrl(), "wss://other/");
    EXPECT_TRUE(config.ocppConfig().localPreAuthorize());
}

TEST_F(OcppConfigDocument, GetConfiguration) {
    auto config = make();
    std::vector<ocpp::types::ocpp16::KeyValue> values;
    std::vector<ocpp::types::CiStringType<50>> unknown;
    // An empty list of keys asks for everything, so all 58 entries of the table come back and
    // nothing is unknown.
    config.ocppConfig().getConfiguration({}, values, unknown);
    ASSERT_EQ(values.size(), 58u);
    EXPECT_TRUE(unknown.empty());
    EXPECT_EQ(values.front().key.str(), "AdditionalRootCertificateCheck");
    EXPECT_EQ(values.back().key.str(), "WebSocketPingInterval");

    // The result vector is emptied between the calls so that the counts below belong to the second
    // request alone.
    values.clear();
    std::vector<ocpp::types::CiStringType<50>> keys(3);
    keys[0].assign("AuthorizationKey");
    keys[1].assign("HeartbeatInterval");
    keys[2].assign("NoSuchKey");
    config.ocppConfig().getConfiguration(keys, values, unknown);
    ASSERT_EQ(values.size(), 2u);
    // The authorization key is reported as existing and writable but without a value, because its
    // entry lacks the read bit. An unknown name goes to the other list and doesn't fail the
    // request.
    EXPECT_FALSE(values[0].readonly);
    EXPECT_FALSE(values[0].value.isSet());
    EXPECT_EQ(values[1].value.value().str(), "300");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].str(), "NoSuchKey");
}

TEST_F(OcppConfigDocument, StackSettingsView) {
    auto plain = make();
    // The view is held by reference and never fetched again. The later checks through it pass only
    // if each getter reads the document at the time of the call.
    const auto& cp = plain.stackConfig();
    EXPECT_EQ(cp.iccid(), "");
    EXPECT_EQ(cp.EvCertPath(), "");
    EXPECT_EQ(cp.tlsClientCertificatePrivateKeyPassphrase(), "");
    EXPECT_FLOAT_EQ(cp.operatingVoltage(), 230.0f);
    EXPECT_EQ(cp.connectionTimeout(), std::chrono::milliseconds(2000));
    EXPECT_EQ(cp.retryInterval(), std::chrono::milliseconds(1000));
    EXPECT_FALSE(cp.tlsAllowSelfSignedCertificates());
    // The change is made in the document behind the view, as text, and the getter has to turn it
    // into a number again.
    plain.document().set(kesl::STACK_PARAMS, "OperatingVoltage", "230.5");
    EXPECT_FLOAT_EQ(cp.operatingVoltage(), 230.5f);
    plain.stackConfig().setConfigValue("TlsClientCertificate", "/x/cp.pem");
    EXPECT_EQ(cp.tlsClientCertificate(), "/x/cp.pem");

    // The relaxations (development mode only) follow the security profile at each call
    zyl::setDevelopmentMode(true);
    // The relaxations are written while the document is built. Development mode can be switched
    // off straight afterwards and they still apply to this object.
    auto insecure = make({{"insecure_skip_verify", true}});
    zyl::setDevelopmentMode(false);
    auto& view = insecure.stackConfig();
    // Reads all four settings again on every call, so that one comparison shows whether they move
    // together.
    auto all = [&view] {
        return std::vector<bool>{view.tlsAllowSelfSignedCertificates(), view.tlsAllowExpiredCertificates(),
                                 view.tlsAcceptNonTrustedCertificates(), view.tlsSkipServerNameCheck()};
    };
    EXPECT_EQ(all(), std::vector<bool>(4, true));
    // Profiles 2 and 3 use TLS, and there the getters answer false whatever the document says.
    for (const char* profile : {"2", "3"}) {
        ASSERT_EQ(insecure.ocppConfig().setConfiguration("SecurityProfile", profile), ConfigurationStatus::Accepted);
        EXPECT_EQ(all(), std::vector<bool>(4, false)) << profile;
    }
    // Going back to profile 1 brings the relaxations back, so the stored values were only masked
    // and not overwritten.
    ASSERT_EQ(insecure.ocppConfig().setConfiguration("SecurityProfile", "1"), ConfigurationStatus::Accepted);
    EXPECT_EQ(all(), std::vector<bool>(4, true));
}

TEST_F(OcppConfigDocument, ChangesSurviveARebuildUntilTheOperatorChangesTheValue) {
    // This first configuration is used again at the end, where it must give its own values and not
    // the ones changed at run time.
    const json ocpp = {{"server_url", "ws://a/"}, {"heartbeat_interval", 60}};
    {
        // The inner block ends the object's life before the next one reads the file, as a restart
        // would.
        auto config = make(ocpp);
        ASSERT_EQ(config.ocppConfig().setConfiguration("HeartbeatInterval", "120"), ConfigurationStatus::Accepted);
        ASSERT_EQ(config.ocppConfig().setConfiguration("ConnectionUrl", "ws://b/"),
                  ConfigurationStatus::RebootRequired);
        ASSERT_EQ(config.ocppConfig().setConfiguration("AuthorizationKey", "0011223344556677"),
                  ConfigurationStatus::Accepted);
        config.stackConfig().setConfigValue("TlsClientCertificate", "/certs/cp.pem");
        // Not kept: the boot answer gives it again
        config.ocppConfig().heartbeatInterval(std::chrono::seconds(900));
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "cp-settings.json").c_str(), &info), 0);
    // The file holds the authorization key, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
        // The same JSON is used again, so the run-time values win: 120 and not the configured 60.
        // It is not 900 either, because the interval set through heartbeatInterval is never
        // written to the file.
        auto config = make(ocpp);
        EXPECT_EQ(config.ocppConfig().heartbeatInterval(), std::chrono::seconds(120));
        EXPECT_EQ(config.stackConfig().connexionUrl(), "ws://b/");
        EXPECT_EQ(config.ocppConfig().authorizationKey(), "0011223344556677");
        EXPECT_EQ(config.stackConfig().tlsClientCertificate(), "/certs/cp.pem");
    }
    // The operator changes the URL and the interval: their run-time values are dropped, the others stay
    const json changed = {{"server_url", "ws://c/"}, {"heartbeat_interval", 30}};
    {
        // A run-time value gives way only when the configured value beneath it has changed. The
        // URL and the interval therefore follow the new JSON, while the key and the certificate
        // path, which the JSON never mentioned, are kept.
        auto config = make(changed);
        EXPECT_EQ(config.stackConfig().connexionUrl(), "ws://c/");
        EXPECT_EQ(config.ocppConfig().heartbeatInterval(), std::chrono::seconds(30));
        EXPECT_EQ(config.ocppConfig().authorizationKey(), "0011223344556677");
        EXPECT_EQ(config.stackConfig().tlsClientCertificate(), "/certs/cp.pem");
    }
    {
        // Dropped for good: going back to the first configuration does not bring them back
        auto config = make(ocpp);
        EXPECT_EQ(config.stackConfig().connexionUrl(), "ws://a/");
        // 60 and not 120: the third start removed the old change from the file and didn't just
        // hide it.
        EXPECT_EQ(config.ocppConfig().heartbeatInterval(), std::chrono::seconds(60));
    }
}

// Four writers and four readers share one configuration through both views and the document
// itself. The checks look for torn or missing values; a thread sanitizer would also report
// unguarded access.
TEST_F(OcppConfigDocument, ConcurrentReadersAndWritersOnBothViews) {
    auto config = make();
    // The threads wait for this flag, so the early ones don't finish before the last one has been
    // started.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 40; ++i) {
                // Each writer has its own range of numbers, as in thread 2 at step 5 giving 2005,
                // so two writers never produce the same text.
                const std::string v = std::to_string(t * 1000 + i);
                config.ocppConfig().setConfiguration("CpoName", "operator-" + v);
                config.ocppConfig().heartbeatInterval(std::chrono::seconds(i + 1));
                config.stackConfig().setConfigValue("TlsServerCertificateCa", "/ca/" + v + ".pem");
                // Each round adds a new key, so the section grows while others read it. That is
                // harder on the locking than replacing a value.
                config.document().set(kesl::STACK_PARAMS, "Key" + v, v);
            }
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                const std::string name = config.ocppConfig().cpoName();
                // A reader may see the default or any complete value from a writer, but never a
                // mixture or an empty text.
                EXPECT_TRUE(name.rfind("operator-", 0) == 0 || name == "VIDUvera") << name;
                (void)config.ocppConfig().heartbeatInterval();
                (void)config.stackConfig().tlsServerCertificateCa();
                (void)config.stackConfig().tlsSkipServerNameCheck();
                std::vector<ocpp::types::ocpp16::KeyValue> values;
                std::vector<ocpp::types::CiStringType<50>> unknown;
                config.ocppConfig().getConfiguration({}, values, unknown);
                // The number of entries comes from the fixed table, so the keys the writers add to
                // the document must not show up here.
                EXPECT_EQ(values.size(), 58u);
            }
        });
    }
    go = true;
    // The threads use config and go by reference, so all of them must have ended before these
    // leave scope.
    for (auto& thread : threads) thread.join();
}

}  // namespace
