// Schema registry of the OCPP 1.6 actions, on scratch copies of the installed schemas.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "messages/ocpp16/messages_validator.h"
#include "scratch_dir.h"
#include "tools/json/json_validator.h"
#include "tools/log/logger.h"

namespace fs = std::filesystem;
using ocpp::log::Logger;
using ocpp::messages::ocpp16::MessagesValidator;

namespace {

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

class SchemaRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_db.open((m_log_dir / "stack.db").string()));
        Logger::registerDefaultLogger(m_db, 1000u);
    }
    void TearDown() override {
        Logger::unregisterDefaultLogger();
        m_db.close();
    }

    /** @brief A copy of the installed schemas in a folder of the given name */
    fs::path copySchemas(const std::string& name) {
        const fs::path folder = m_scratch / name;
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(KESL_SOURCE_DIR "/schemas/ocpp16")) {
            fs::copy_file(entry.path(), folder / entry.path().filename());
        }
        return folder;
    }

    std::vector<std::string> errorLines() {
        std::vector<std::string> lines;
        auto query = m_db.query("SELECT message FROM Logs WHERE level = 4 ORDER BY id;");
        if (query && query->exec() && query->hasRows()) {
            do {
                lines.push_back(query->getString(0));
            } while (query->next());
        }
        return lines;
    }

    static std::string line(const std::string& action, const std::string& quoted_path) {
        return "[" + action + "] Unable to load validator : \"" + quoted_path + "\"";
    }

    testdir::ScratchDir m_scratch;
    testdir::ScratchDir m_log_dir;
    ocpp::database::Database m_db;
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
            EXPECT_EQ(validators.getValidator(action, request), validator);
            EXPECT_NE(validators.getValidator(action, !request), validator);
        }
    }
    for (const std::string& other : {"Iso15118Authorize", "Get15118EVCertificate", "authorize", "", "Authorize "}) {
        EXPECT_EQ(validators.getValidator(other, true), nullptr) << other;
        EXPECT_EQ(validators.getValidator(other, false), nullptr) << other;
    }
}

TEST_F(SchemaRegistry, MissingFilesAreEachReportedAndTheRestLoaded) {
    struct Case {
        std::vector<std::string> removed;  // action, request or "Response"
        bool trailing_separator;
    };
    const Case cases[] = {{{"AuthorizeResponse"}, false},
                          {{"AuthorizeResponse"}, true},
                          {{"Heartbeat", "UpdateFirmwareResponse"}, false}};
    int index = 0;
    for (const Case& c : cases) {
        const fs::path folder = copySchemas("set" + std::to_string(index++));
        std::vector<std::string> expected;
        for (const std::string& file : c.removed) {
            ASSERT_TRUE(fs::remove(folder / (file + ".json")));
            const std::string action = file.substr(0, file.find("Response"));
            expected.push_back(line(action, (folder / (file + ".json")).string()));
        }
        Logger::unregisterDefaultLogger();
        m_db.query("DELETE FROM Logs;")->exec();
        Logger::registerDefaultLogger(m_db, 1000u);

        MessagesValidator validators;
        EXPECT_FALSE(validators.load(folder.string() + (c.trailing_separator ? "/" : "")));
        EXPECT_EQ(errorLines(), expected);
        for (const std::string& file : c.removed) {
            const bool request = file.find("Response") == std::string::npos;
            const std::string action = file.substr(0, file.find("Response"));
            EXPECT_EQ(validators.getValidator(action, request), nullptr) << file;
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
    std::string escaped;
    for (const char c : (folder / "ResetResponse.json").string()) {
        if ((c == '"') || (c == '\\')) {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    EXPECT_EQ(errorLines(), std::vector<std::string>{line("Reset", escaped)});
    EXPECT_NE(escaped.find("odd \\\"name\\\\/ResetResponse.json"), std::string::npos);
}

TEST_F(SchemaRegistry, ReloadForgetsWhatWasRemoved) {
    const fs::path folder = copySchemas("schemas");
    MessagesValidator validators;
    ASSERT_TRUE(validators.load(folder.string()));
    ASSERT_TRUE(fs::remove(folder / "GetLog.json"));
    EXPECT_FALSE(validators.load(folder.string()));
    EXPECT_EQ(validators.getValidator("GetLog", true), nullptr);
    EXPECT_NE(validators.getValidator("GetLog", false), nullptr);

    // A folder that is not there: every file is tried
    MessagesValidator none;
    EXPECT_FALSE(none.load((m_scratch / "absent").string()));
    EXPECT_EQ(errorLines().size(), 1u + 2u * ACTIONS.size());
}

TEST_F(SchemaRegistry, EmptyFolderMeansTheWorkingDirectory) {
    const fs::path folder = copySchemas("schemas");
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    MessagesValidator validators;
    const bool loaded = validators.load("");
    fs::current_path(before);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(errorLines().empty());
}

}  // namespace
