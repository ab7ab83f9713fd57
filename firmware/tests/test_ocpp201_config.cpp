// The OCPP 2.0.1 settings over the document the INI builder makes of the "ocpp" object.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesl/ocpp201/ocpp201_config.h"
#include "kesl/ocpp/ocpp_ini_builder.h"
#include "scratch_dir.h"
#include "zyl/development.h"

namespace {

using kesl::Ocpp201Config;
using nlohmann::json;

// Goes through the INI builder as the other tests here do, but passes no path for a kept file, so
// a value set on the result is gone with that object.
Ocpp201Config settings(const json& ocpp) {
    // The order of the braced values matters: the getters below read them back as vendor, model,
    // serial number and firmware version.
    return Ocpp201Config(kesl::buildIniFromJson(ocpp, false, {"Operator", "VIDU_PRO", "SN-1", "1.2.3", 2}));
}

TEST(Ocpp201Config, BuiltDocumentAnswersEveryGetter) {
    // The four keys are chosen to agree with one another: profile 2 gets both a password and a wss
    // URL, which the check for no connection problem at the end relies on. The space in the
    // station id has to come back unchanged.
    const Ocpp201Config c = settings({{"server_url", "wss://cs.example/ocpp"},
                                      {"station_id", "st 1"},
                                      {"security_profile", 2},
                                      {"basic_auth_password", "s3cret"}});
    EXPECT_EQ(c.databasePath(), "./ocpp/ocpp201.db");
    EXPECT_EQ(c.jsonSchemasPath(), "./schemas/ocpp20/");
    EXPECT_EQ(c.connexionUrl(), "wss://cs.example/ocpp");
    EXPECT_EQ(c.chargePointIdentifier(), "st 1");
    EXPECT_EQ(c.securityProfile(), 2u);
    EXPECT_EQ(c.basicAuthPassword(), "s3cret");
    EXPECT_EQ(c.webSocketPingInterval(), std::chrono::seconds(10)) << "read with the OCPP keys";
    // The object names no timeout, so this value, like the ping and sample intervals, is what an
    // installation gets when it leaves the key out.
    EXPECT_EQ(c.callRequestTimeout(), std::chrono::milliseconds(2000));
    EXPECT_EQ(c.chargePointVendor(), "Operator");
    EXPECT_EQ(c.chargePointModel(), "VIDU_PRO");
    EXPECT_EQ(c.chargePointSerialNumber(), "SN-1");
    EXPECT_EQ(c.firmwareVersion(), "1.2.3");
    EXPECT_EQ(c.meterValueSampleIntervalSec(), 5u);
    EXPECT_EQ(c.iccid(), "");
    EXPECT_EQ(c.tlsClientCertificatePrivateKeyPassphrase(), "");
    EXPECT_EQ(c.connectionProblem(), "");
}

TEST(Ocpp201Config, TheEVConnectionTimeOutTheCentralSystemSetIsKeptForTheNextStart) {
    testdir::ScratchDir dir;
    const std::filesystem::path kept = dir / "ocpp" / "ocpp201-settings.json";
    // Stands for a restart: a new document from the same empty object, so a changed value can come
    // back through the kept file alone.
    auto build = [&] {
        return Ocpp201Config(kesl::buildIniFromJson(json::object(), false, {"Operator", "VIDU_PRO", "SN-1", "1.2.3", 2}),
                             kept);
    };
    Ocpp201Config first = build();
    EXPECT_EQ(first.evConnectionTimeOut(), std::chrono::seconds(30)) << "unset";
    ASSERT_TRUE(first.setEvConnectionTimeOut(std::chrono::seconds(8)));
    EXPECT_EQ(first.evConnectionTimeOut(), std::chrono::seconds(8));
    // Read while the first object still exists, so the setter must have written the file itself
    // rather than left it to a destructor.
    EXPECT_EQ(build().evConnectionTimeOut(), std::chrono::seconds(8));
    // Without a kept file nothing outlives the document
    Ocpp201Config bare = settings(json::object());
    // The setter succeeds without a file too; the next object is back at 30 seconds, not 5.
    ASSERT_TRUE(bare.setEvConnectionTimeOut(std::chrono::seconds(5)));
    EXPECT_EQ(settings(json::object()).evConnectionTimeOut(), std::chrono::seconds(30));
}

// What the central system sets outlives a restart until config.json gives another value.
TEST(Ocpp201Config, TheTransactionEventAttemptsTheCentralSystemSetAreKeptUntilTheConfigurationChanges) {
    testdir::ScratchDir dir;
    const std::filesystem::path kept = dir / "ocpp" / "ocpp201-settings.json";
    auto build = [&](const json& ocpp) {
        return Ocpp201Config(kesl::buildIniFromJson(ocpp, false, {"Operator", "VIDU_PRO", "SN-1", "1.2.3", 2}), kept);
    };
    const json configured = {{"transaction_message_attempts", 1}, {"transaction_message_retry_interval", 9}};
    Ocpp201Config first = build(configured);
    EXPECT_EQ(first.transactionMessageAttempts(), 1u);
    ASSERT_TRUE(first.setTransactionMessageAttempts(4));
    ASSERT_TRUE(first.setTransactionMessageRetryIntervalSec(2));
    // Same configuration as before, so the kept 4 and 2 win over the configured 1 and 9.
    Ocpp201Config again = build(configured);
    EXPECT_EQ(again.transactionMessageAttempts(), 4u);
    EXPECT_EQ(again.transactionMessageRetryIntervalSec(), 2u);
    // The installer changed them: theirs hold
    const json changed = {{"transaction_message_attempts", 6}, {"transaction_message_retry_interval", 30}};
    // 6 and 30 differ from the 1 and 9 in force when 4 and 2 were kept, so the kept pair gives
    // way.
    Ocpp201Config later = build(changed);
    EXPECT_EQ(later.transactionMessageAttempts(), 6u);
    EXPECT_EQ(later.transactionMessageRetryIntervalSec(), 30u);
}

TEST(Ocpp201Config, RelaxationsHoldOnlyBelowProfileTwo) {
    for (unsigned int profile = 0; profile <= 3; ++profile) {
        zyl::setDevelopmentMode(true);
        const Ocpp201Config c = settings({{"insecure_skip_verify", true},
                                          {"security_profile", profile},
                                          {"basic_auth_password", "pw"}});
        // Switched off before the checks, so a failure cannot leave the mode on for later tests.
        // The getters are therefore read with the mode off: the relaxations must have been settled
        // while the object was built.
        zyl::setDevelopmentMode(false);
        const bool relaxed = profile < 2;
        EXPECT_EQ(c.tlsAllowSelfSignedCertificates(), relaxed) << profile;
        EXPECT_EQ(c.tlsAllowExpiredCertificates(), relaxed) << profile;
        EXPECT_EQ(c.tlsAcceptNonTrustedCertificates(), relaxed) << profile;
        EXPECT_EQ(c.tlsSkipServerNameCheck(), relaxed) << profile;
    }
}

TEST(Ocpp201Config, ProfilePasswordAndSchemeDecideWhetherToConnect) {
    struct Case {
        // Held as JSON rather than a number so that the table can also carry the text "2" and -1.
        json profile;
        const char* password;
        const char* url;
        bool connects;
    };
    // Profile 0 connects over either scheme without a password, 1 needs a password, 2 needs a
    // password and wss, and 3 needs wss but no password. The last three rows have a good password
    // and URL, so the profile value alone must stop them.
    const Case cases[] = {
        {0, "", "ws://cs/ocpp", true},       {0, "", "wss://cs/ocpp", true},
        {1, "", "ws://cs/ocpp", false},      {1, "pw", "ws://cs/ocpp", true},
        {2, "", "wss://cs/ocpp", false},     {2, "pw", "ws://cs/ocpp", false},
        {2, "pw", "wss://cs/ocpp", true},    {3, "", "wss://cs/ocpp", true},
        {3, "", "ws://cs/ocpp", false},      {7, "pw", "wss://cs/ocpp", false},
        {"2", "pw", "wss://cs/ocpp", false}, {-1, "pw", "wss://cs/ocpp", false},
    };
    for (const Case& c : cases) {
        json ocpp = {{"server_url", c.url}, {"security_profile", c.profile}};
        // An empty password leaves the key out altogether, so those rows test a missing setting,
        // not a blank one.
        if (*c.password != 0) ocpp["basic_auth_password"] = c.password;
        // Compares just whether a problem is reported, so its wording can change freely.
        EXPECT_EQ(settings(ocpp).connectionProblem().empty(), c.connects)
            << "profile " << c.profile.dump() << " password '" << c.password << "' " << c.url;
    }
}

}  // namespace
