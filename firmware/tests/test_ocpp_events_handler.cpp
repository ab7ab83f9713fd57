#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "../../ocpp/tests/node_peer.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp/default_events_handler.h"
#include "kesl/ocpp/ocpp_ini_builder.h"
#include "scratch_dir.h"
#include "zyl/command.h"

namespace {

namespace fs = std::filesystem;
using namespace ocpp::types::ocpp16;
using ocpp::types::DateTime;
using ocpp::types::Optional;
using nlohmann::json;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned int modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0xffff;
}

// The handler over a fresh document, with console lines and program runs recorded.
class HandlerTest : public ::testing::Test {
protected:
    void make(const json& ocpp) {
        handler.reset();
        config = std::make_unique<kesl::ChargePointDemoConfig>(
            kesl::buildIniFromJson(ocpp, true, {"Op", "VIDU", "SN-7", "1.0.0", 2}), fs::path());
        handler = std::make_unique<kesl::DefaultChargePointEventsHandler>(*config, wd.path());
        handler->setConsole([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        });
        handler->setProgramRunner([this](const std::vector<std::string>& argv, unsigned limit, const std::string& in) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                runs.push_back(argv);
                inputs.push_back(in);
            }
            return fake ? fakeStatus : zyl::system::runProgram(argv, limit, in);
        });
    }
    void SetUp() override { make(json::object()); }

    std::string console() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    }

    testdir::ScratchDir wd;
    std::unique_ptr<kesl::ChargePointDemoConfig> config;
    std::unique_ptr<kesl::DefaultChargePointEventsHandler> handler;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> inputs;
    bool fake = false;
    int fakeStatus = 0;
};

TEST_F(HandlerTest, FixedAnswers) {
    EXPECT_EQ(handler->unlockConnectorRequested(1), UnlockStatus::NotSupported);
    std::string response;
    EXPECT_EQ(handler->dataTransferRequested("vendor_test", "message_test", "a", response), DataTransferStatus::Accepted);
    EXPECT_EQ(response, "Hop!");
    EXPECT_EQ(handler->dataTransferRequested("vendor_test", "message_test", "", response), DataTransferStatus::Rejected);
    EXPECT_EQ(handler->dataTransferRequested("vendor_test", "other", "a", response),
              DataTransferStatus::UnknownMessageId);
    EXPECT_EQ(handler->dataTransferRequested("other", "message_test", "a", response),
              DataTransferStatus::UnknownVendorId);
    EXPECT_FALSE(handler->remoteStartTransactionRequested(0, "X"));
    EXPECT_TRUE(handler->remoteStartTransactionRequested(2, "X"));
    EXPECT_FALSE(handler->remoteStartTransactionRequested(3, "X"));
    const unsigned int first = handler->getTxStartStopMeterValue(1);
    EXPECT_EQ(handler->getTxStartStopMeterValue(2), first + 100);
}

TEST_F(HandlerTest, RefusedLocationsNeverReachTheRunner) {
    make({{"allow_plain_file_transfer", true}});
    const std::vector<std::string> refused = {
        "sftp://host/file", "file:///etc/passwd", "http://host/a b", "http://host/a\"b", "http://host/a'b",
        "http://host/a\\b", "http://host/a\tb",   "http://host/\x01", "https://host/x`id`", "",
        "HTTP://host/file"};
    const fs::path target = wd / "out";
    for (const std::string& location : refused) {
        EXPECT_FALSE(handler->downloadFile(location, target.string())) << location;
        EXPECT_FALSE(handler->uploadFile(target.string(), location)) << location;
    }
    make(json::object());  // plain transfers not allowed by default
    for (const char* location : {"http://host/file", "ftp://host/file"}) {
        EXPECT_FALSE(handler->downloadFile(location, target.string())) << location;
    }
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(HandlerTest, FtpArgumentsAndThePasswordOnStandardInput) {
    make({{"allow_plain_file_transfer", true}});
    fake = true;
    const fs::path file = wd / "diag.zip";
    writeFile(file, "x");
    struct Case {
        const char* location;
        bool tls;
        const char* url;
        const char* input;
    };
    const std::vector<Case> cases = {
        {"ftps://user:pa%3Ass@host:2121/dir/f", true, "ftp://host:2121/dir/f", "user = \"user:pa:ss\"\n"},
        {"ftp://host/f", false, "ftp://host/f", ""},
        {"ftp://anonymous@host/f", false, "ftp://anonymous@host/f", ""},
    };
    for (const Case& c : cases) {
        runs.clear();
        inputs.clear();
        EXPECT_TRUE(handler->uploadFile(file.string(), c.location)) << c.location;
        ASSERT_EQ(runs.size(), 1u);
        const auto& argv = runs[0];
        auto has = [&argv](const std::string& a) { return std::find(argv.begin(), argv.end(), a) != argv.end(); };
        EXPECT_EQ(argv.front(), "curl");
        EXPECT_EQ(argv.back(), c.url);
        EXPECT_TRUE(has("--fail") && has("=ftp") && has("--proto-redir") && has("--max-time"));
        EXPECT_EQ(has("--ssl-reqd"), c.tls) << c.location;
        EXPECT_EQ(has("-K"), std::string(c.input).size() > 0);
        EXPECT_EQ(inputs[0], c.input);
        for (const auto& arg : argv) {
            EXPECT_EQ(arg.find("pa%3Ass"), std::string::npos) << arg;
            EXPECT_EQ(arg.find("pa:ss"), std::string::npos) << arg;
        }
    }
    EXPECT_EQ(console().find("pa%3Ass"), std::string::npos);
    EXPECT_EQ(console().find("pa:ss"), std::string::npos);
    fakeStatus = 7;
    EXPECT_FALSE(handler->uploadFile(file.string(), "ftp://host/f"));
}

class HandlerTransferTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        fs::create_directories(served.path());
        ASSERT_TRUE(peer.startProgram("node", {std::string(KESL_SOURCE_DIR) + "/firmware/tests/peers/http_files.js",
                                               served.path().string()}));
        base = "http://127.0.0.1:" + std::to_string(peer.port());
    }
    std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".part") != std::string::npos) names.push_back(name);
        }
        return names;
    }

    testdir::ScratchDir served;
    peertest::NodePeer peer;
    std::string base;
};

TEST_F(HandlerTransferTest, AgainstAnHttpServer) {
    make({{"allow_plain_file_transfer", true}});
    writeFile(served / "fw.bin", std::string(100000, 'f'));
    const std::string target = handler->updateFirmwareRequested();
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(fs::path(target).parent_path(), wd / "ocpp_private");

    EXPECT_TRUE(handler->downloadFile(base + "/fw.bin", target));
    EXPECT_EQ(readFile(target), std::string(100000, 'f'));
    ASSERT_TRUE(peer.waitFor("request"));

    // A 404 fails and leaves neither the target nor a part file
    fs::remove(target);
    EXPECT_FALSE(handler->downloadFile(base + "/missing.bin", target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(leftovers(fs::path(target).parent_path()).empty());

    // A redirect is followed within the scheme only
    EXPECT_FALSE(handler->downloadFile(base + "/redirect-ftp", target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(handler->downloadFile(base + "/redirect-same", target));
    EXPECT_EQ(readFile(target), std::string(100000, 'f'));
    fs::remove(target);

    // Upload by PUT
    const fs::path upload = wd / "diag.txt";
    writeFile(upload, "diagnostics");
    EXPECT_TRUE(handler->uploadFile(upload.string(), base + "/diag.txt"));
    EXPECT_EQ(readFile(served / "diag.txt.uploaded"), "diagnostics");

    // Credentials reach the server, not the command line or the console
    runs.clear();
    EXPECT_TRUE(handler->downloadFile("http://op:p%40ss@127.0.0.1:" + std::to_string(peer.port()) + "/fw.bin", target));
    const auto request = peer.waitFor("request", [](const rapidjson::Document& d) {
        return std::string(d["authorization"].GetString()).size() > 0;
    });
    ASSERT_TRUE(request);
    EXPECT_EQ(std::string((*request)["authorization"].GetString()), "Basic b3A6cEBzcw==");  // op:p@ss
    for (const auto& arg : runs.at(0)) EXPECT_EQ(arg.find("p%40ss"), std::string::npos);
    EXPECT_EQ(console().find("p%40ss"), std::string::npos);

    // Plain HTTP without the setting: nothing runs
    make(json::object());
    runs.clear();
    EXPECT_FALSE(handler->downloadFile(base + "/fw.bin", target + ".2"));
    EXPECT_TRUE(runs.empty());
}

// A stack database with the masked log table and a table holding a private key.
void makeStackDatabase(const fs::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE Logs ([id] INTEGER,[timestamp] BIGINT,[level] INT UNSIGNED,[file] VARCHAR(64),"
        "[message] VARCHAR(1024),PRIMARY KEY([id] AUTOINCREMENT));"
        "INSERT INTO Logs VALUES (NULL, 1000, 2, 'a.cpp', 'too early');"
        "INSERT INTO Logs VALUES (NULL, 2000, 2, 'b.cpp', 'in range ftp://u:hidden@host/x');"
        "INSERT INTO Logs VALUES (NULL, 3000, 2, 'c.cpp', 'too late');"
        "CREATE TABLE CpCertificates (id INTEGER, private_key TEXT);"
        "INSERT INTO CpCertificates VALUES (1, '-----BEGIN PRIVATE KEY-----SECRETKEYDATA');";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_close(db);
}

std::string run(const std::string& command) {
    std::string out, err;
    int code = -1;
    zyl::system::executeWithOutput(command, 20000, out, err, code);
    return out;
}

TEST_F(HandlerTest, DiagnosticsHoldOnlyTheMaskedLogExport) {
    const fs::path database = wd / "stack.db";
    makeStackDatabase(database);
    config->document().set(kesl::STACK_PARAMS, "DatabasePath", database.string());

    const std::string first = handler->getDiagnostics(DateTime(1500), DateTime(2500));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(fs::path(first).parent_path(), wd / "ocpp_private");
    EXPECT_EQ(modeOf(fs::path(first).parent_path()), 0700u);
    const std::string listing = run("unzip -Z1 '" + first + "'");
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
    EXPECT_NE(listing.find(".txt"), std::string::npos);
    const std::string text = run("unzip -p '" + first + "'");
    EXPECT_NE(text.find("in range"), std::string::npos);
    EXPECT_EQ(text.find("too early"), std::string::npos);
    EXPECT_EQ(text.find("too late"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("SECRETKEYDATA"), std::string::npos);
    EXPECT_EQ(text.find("SQLite format"), std::string::npos);

    // A new archive each time; the older one is removed; the whole table without a range
    const std::string second = handler->getLog(LogEnumType::DiagnosticsLog, {}, {});
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(first));
    const std::string all = run("unzip -p '" + second + "'");
    EXPECT_NE(all.find("too early"), std::string::npos);
    EXPECT_NE(all.find("too late"), std::string::npos);
}

TEST_F(HandlerTest, NoZipGivesNoArchive) {
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", (wd / "empty").c_str(), 1);
    const std::string result = handler->getDiagnostics({}, {});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, "");
    for (const auto& entry : fs::directory_iterator(wd / "ocpp_private")) ADD_FAILURE() << entry.path();
}

TEST_F(HandlerTest, SecurityLogFolders) {
    const std::string first = handler->getLog(LogEnumType::SecurityLog, {}, {});
    const std::string second = handler->getLog(LogEnumType::SecurityLog, {}, {});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '/');
    EXPECT_NE(first, second);
    EXPECT_EQ(modeOf(second), 0700u);
    EXPECT_EQ(fs::path(second).parent_path().parent_path(), wd / "ocpp_private");
    config->document().set(kesl::STACK_PARAMS, "SecurityLogMaxEntriesCount", "0");
    EXPECT_EQ(handler->getLog(LogEnumType::SecurityLog, {}, {}), "");
}

TEST_F(HandlerTest, APlantedLinkOrAnOpenFolderIsNotUsed) {
    const fs::path elsewhere = wd / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, wd / "ocpp_private");
    std::string csr;
    EXPECT_EQ(handler->getDiagnostics({}, {}), "");
    EXPECT_EQ(handler->updateFirmwareRequested(), "");
    EXPECT_EQ(handler->getLog(LogEnumType::SecurityLog, {}, {}), "");
    handler->generateCsr(csr);
    EXPECT_EQ(csr, "");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    fs::remove(wd / "ocpp_private");
    fs::create_directory(wd / "ocpp_private");
    fs::permissions(wd / "ocpp_private", fs::perms::owner_all | fs::perms::others_write);
    EXPECT_EQ(handler->updateFirmwareRequested(), "");
    EXPECT_TRUE(fs::is_empty(wd / "ocpp_private"));
}

}  // namespace
