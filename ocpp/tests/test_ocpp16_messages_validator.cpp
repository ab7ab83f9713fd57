// Schema registry of the OCPP 1.6 actions, on scratch copies of the installed schemas.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "messages/ocpp16/messages_validator.h"
#include "schema_registry_fixture.h"
#include "tools/json/json_validator.h"

namespace fs = std::filesystem;
using ocpp::messages::ocpp16::MessagesValidator;

namespace {

// Checks how MessagesValidator loads a folder of schema files and hands out validators by action
// and direction. The tests copy the schemas into a scratch folder, remove files or vary how the
// folder is named, then call load() and look at its result, at getValidator() and at the error
// lines collected by the fixture. Those lines add up across loads until forgetLines() is called,
// so their number depends on the order of calls. ACTIONS holds the 39 actions expected to have
// both a request and a Response file.
const std::vector<std::string> ACTIONS = {
    "Authorize", "BootNotification", "CancelReservation", "CertificateSigned", "ChangeAvailability",
    "ChangeConfiguration", "ClearCache", "ClearChargingProfile", "DataTransfer", "DeleteCertificate",
    "DiagnosticsStatusNotification", "ExtendedTriggerMessage", "FirmwareStatusNotification",
    "GetCompositeSchedule", "GetConfiguration", "GetDiagnostics", "GetInstalledCertificateIds",
    "GetLocalListVersion", "GetLog", "Heartbeat", "InstallCertificate", "LogStatusNotification", "MeterValues",
    "RemoteStartTransaction", "RemoteStopTransaction", "ReserveNow", "Reset", "SecurityEventNotification",
    "SendLocalList", "SetChargingProfile", "SignCertificate", "SignedFirmwareStatusNotification",
    "SignedUpdateFirmware", "StartTransaction", "StatusNotification", "StopTransaction", "TriggerMessage",
    "UnlockConnector", "UpdateFirmware"};

class SchemaRegistry : public SchemaRegistryFixture {
protected:
    SchemaRegistry() : SchemaRegistryFixture("ocpp16") {}
};

TEST_F(SchemaRegistry, LoadsEveryActionOfTheTable) {
    const fs::path folder = copySchemas("schemas");
    MessagesValidator validators;
    ASSERT_TRUE(validators.load(folder.string()));
    EXPECT_TRUE(errorLines().empty());
    for (const std::string& action : ACTIONS) {
        for (const bool request : {true, false}) {
            ocpp::json::JsonValidator* validator = validators.getValidator(action, request);
            ASSERT_NE(validator, nullptr) << action << request;
            // A repeated lookup must return the same object, and the opposite direction a
            // different one, so the request and response schemas of an action stay apart.
            EXPECT_EQ(validators.getValidator(action, request), validator);
            EXPECT_NE(validators.getValidator(action, !request), validator);
        }
    }
    // Lookup takes the exact name: a lower-case first letter or a trailing blank is enough to
    // miss.
    for (const std::string other : {"Iso15118Authorize", "Get15118EVCertificate", "authorize", "", "Authorize "}) {
        EXPECT_EQ(validators.getValidator(other, true), nullptr) << other;
        EXPECT_EQ(validators.getValidator(other, false), nullptr) << other;
    }
}

TEST_F(SchemaRegistry, MissingFilesAreEachReportedAndTheRestLoaded) {
    struct Case {
        std::vector<std::string> removed;  // action, request or "Response"
        bool trailing_separator;
    };
    // The second case repeats the first with a slash after the folder and expects the same line,
    // so the reported path must not gain a double separator. In the third, Heartbeat stands before
    // UpdateFirmwareResponse because the lines are compared in order.
    const Case cases[] = {{{"AuthorizeResponse"}, false},
                          {{"AuthorizeResponse"}, true},
                          {{"Heartbeat", "UpdateFirmwareResponse"}, false}};
    int index = 0;
    for (const Case& c : cases) {
        const fs::path folder = copySchemas("set" + std::to_string(index++));
        std::vector<std::string> expected;
        for (const std::string& file : c.removed) {
            ASSERT_TRUE(fs::remove(folder / (file + ".json")));
            // UpdateFirmwareResponse gives UpdateFirmware. For Heartbeat, find() returns npos and
            // substr() keeps the whole name.
            const std::string action = file.substr(0, file.find("Response"));
            expected.push_back(line(action, folder / (file + ".json")));
        }
        // Drops what earlier cases logged, so the comparison below sees this load alone.
        forgetLines();

        MessagesValidator validators;
        EXPECT_FALSE(validators.load(folder.string() + (c.trailing_separator ? "/" : "")));
        EXPECT_EQ(errorLines(), expected);
        for (const std::string& file : c.removed) {
            const bool request = file.find("Response") == std::string::npos;
            const std::string action = file.substr(0, file.find("Response"));
            EXPECT_EQ(validators.getValidator(action, request), nullptr) << file;
            // Losing one file must not cost the action its other direction.
            EXPECT_NE(validators.getValidator(action, !request), nullptr) << file;
        }
        EXPECT_NE(validators.getValidator("UnlockConnector", false), nullptr);
    }
}

TEST_F(SchemaRegistry, PathIsQuotedWithItsQuotesAndBackslashesEscaped) {
    const fs::path folder = copySchemas("odd \"name\\");
    ASSERT_TRUE(fs::remove(folder / "ResetResponse.json"));
    MessagesValidator validators;
    EXPECT_FALSE(validators.load(folder.string()));
    const std::vector<std::string> lines = errorLines();
    EXPECT_EQ(lines, std::vector<std::string>{line("Reset", folder / "ResetResponse.json")});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("odd \\\"name\\\\/ResetResponse.json\""), std::string::npos) << lines[0];
}

TEST_F(SchemaRegistry, ReloadForgetsWhatWasRemoved) {
    const fs::path folder = copySchemas("schemas");
    MessagesValidator validators;
    ASSERT_TRUE(validators.load(folder.string()));
    ASSERT_TRUE(fs::remove(folder / "GetLog.json"));
    // Loading again into the same object must drop the GetLog request validator of the first load,
    // not keep it.
    EXPECT_FALSE(validators.load(folder.string()));
    EXPECT_EQ(validators.getValidator("GetLog", true), nullptr);
    EXPECT_NE(validators.getValidator("GetLog", false), nullptr);

    // A folder that is not there: every file is tried
    MessagesValidator none;
    EXPECT_FALSE(none.load((m_scratch / "absent").string()));
    // One line is left from the failed reload above, and the absent folder adds one per request
    // and response file: 1 + 2 * 39 = 79.
    EXPECT_EQ(errorLines().size(), 1u + 2u * ACTIONS.size());
}

TEST_F(SchemaRegistry, EmptyFolderMeansTheWorkingDirectory) {
    const fs::path folder = copySchemas("schemas");
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    MessagesValidator validators;
    const bool loaded = validators.load("");
    // Restored before the checks, since the working directory belongs to the whole process and
    // would carry over into later tests.
    fs::current_path(before);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(errorLines().empty());
}

}  // namespace
