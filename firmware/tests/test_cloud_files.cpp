// The cloud's file commands and "execute" against a scratch root with planted links: nothing
// outside the roots or in the certificate and key folders is read, listed or written.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "kesl/security/audit_logger.h"
#include "support/cloud_station.h"

namespace {

using cloudtest::Answer;
using cloudtest::CloudStationTest;
using nlohmann::json;
namespace fs = std::filesystem;

std::string base64(const std::string& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(n >> k) & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

class CloudFilesTest : public CloudStationTest {
protected:
    void SetUp() override {
        CloudStationTest::SetUp();
        const fs::path r = root();
        fs::create_directories(r / "data/files/deep");
        fs::create_directories(r / "etc");
        fs::create_directories(r / "database");
        fs::create_directories(r / "outside");
        testdir::writeFile(r / "data/files/a.txt", "hello");
        testdir::writeFile(r / "data/files/deep/b.txt", "b");
        testdir::writeFile(r / "etc/passwd", "root:x:0:0\n");
        testdir::writeFile(r / "outside/victim", "keep");
        std::error_code ignored;
        fs::remove(r / "data/link_etc", ignored);
        fs::remove(r / "data/link_keys", ignored);
        fs::remove(r / "data/target_link", ignored);
        fs::create_directory_symlink(r / "etc", r / "data/link_etc");
        fs::create_directory_symlink(r / "data/cert/client", r / "data/link_keys");
        fs::create_symlink(r / "outside/victim", r / "data/target_link");
        start();
    }
    void expect(const char* name, const json& request, uint32_t status, const json& doc, const std::string& binary = "") {
        const Answer answer = ask(request, binary.empty() ? "" : base64(binary));
        ASSERT_TRUE(answer.arrived) << name;
        EXPECT_EQ(answer.status, status) << name << ": " << answer.doc.dump();
        if (!doc.is_null()) { EXPECT_EQ(answer.doc, doc) << name; }
    }
    static json cmd(const char* name, json args) { return {{"cmd", name}, {"args", std::move(args)}}; }
};

class CloudExecuteTest : public CloudStationTest {
protected:
    json extraSettings() const override {
        return {{"allow_execute", true},
                {"execute_allowlist", {{"echo", "hi"}, {"/bin/sh", "-c", "exit 3"}, {"sleep", "5"}}}};
    }
};

const json kNotAllowed = {{"error", "Path not allowed"}};

}  // namespace

TEST_F(CloudFilesTest, DownloadsStayInsideTheRootsAndAwayFromTheKeys) {
    expect("a file", cmd("file_download", {{"path", "/data/files/a.txt"}}), 0, json());
    const Answer file = ask(cmd("file_download", {{"path", "/data/files/a.txt"}, {"max_size", 3}}));
    EXPECT_TRUE(file.file);
    EXPECT_EQ(file.size, 3u);
    struct Case {
        const char* name;
        const char* path;
        json doc;
    };
    const Case refused[] = {
        {"dot-dot out of the roots", "/data/../etc/passwd", kNotAllowed},
        {"a link to /etc", "/data/link_etc/passwd", kNotAllowed},
        {"the key through a link", "/data/link_keys/device.key", kNotAllowed},
        {"the key", "/data/cert/client/device.key", kNotAllowed},
        {"the CA chain", "/data/cert/ca/server-ca-chain.cert.pem", kNotAllowed},
        {"a root's look-alike", "/database", kNotAllowed},
        {"a missing file", "/data/files/none.txt", {{"error", "Invalid path"}}},
        {"a folder", "/data/files", {{"error", "Failed to open file"}}},
    };
    for (const Case& c : refused) expect(c.name, cmd("file_download", {{"path", c.path}}), 47, c.doc);
    expect("no path", cmd("file_download", json::object()), 48, {{"error", "Missing parameter file_download/args.path"}});
    expect("max_size of the wrong kind", cmd("file_download", {{"path", "/data/files/a.txt"}, {"max_size", -1}}), 7,
           {{"error", "Invalid arguments"}, {"status", "invalid_arguments"}});
    EXPECT_EQ(peer.count("connected"), 1);
}

TEST_F(CloudFilesTest, ListingsDoNotLeaveTheRootsOrShowTheKeys) {
    const Answer listing = ask(cmd("file_list", {{"path", "/data"}, {"max_depth", 5}}));
    ASSERT_EQ(listing.status, 1u) << listing.doc.dump();
    std::set<std::string> paths;
    for (const json& entry : listing.doc["data"]["file_list"]) paths.insert(entry["path"].get<std::string>());
    EXPECT_EQ(paths.count("/data/files/a.txt"), 1u);
    EXPECT_EQ(paths.count("/data/files/deep/b.txt"), 1u);
    EXPECT_EQ(paths.count("/data/link_etc"), 1u);  // listed, not entered
    for (const std::string& path : paths) {
        EXPECT_EQ(path.find("/data/link_etc/"), std::string::npos) << path;
        EXPECT_EQ(path.find("/data/cert/client"), std::string::npos) << path;
        EXPECT_EQ(path.find("/data/link_keys/"), std::string::npos) << path;
    }
    struct Case {
        const char* name;
        json args;
        uint32_t status;
        json doc;
    };
    const Case cases[] = {
        {"dot-dot", {{"path", "/data/../etc"}, {"max_depth", 1}}, 47, kNotAllowed},
        {"a link to /etc", {{"path", "/data/link_etc"}, {"max_depth", 1}}, 47, kNotAllowed},
        {"the key folder", {{"path", "/data/link_keys"}, {"max_depth", 1}}, 47, kNotAllowed},
        {"a look-alike", {{"path", "/database"}, {"max_depth", 1}}, 47, kNotAllowed},
        {"missing", {{"path", "/data/none"}, {"max_depth", 1}}, 47, {{"error", "Invalid path"}}},
        {"no depth", {{"path", "/data"}}, 48, {{"error", "Missing parameter file_list/args.max_depth"}}},
        {"negative depth", {{"path", "/data"}, {"max_depth", -1}}, 7,
         {{"error", "Invalid arguments"}, {"status", "invalid_arguments"}}},
    };
    for (const Case& c : cases) expect(c.name, cmd("file_list", c.args), c.status, c.doc);
}

TEST_F(CloudFilesTest, UploadsReplaceLinksAndNeverReachTheServiceFiles) {
    const fs::path r = root();
    expect("a new file", cmd("file_upload", {{"path", "/data/files/new.bin"}, {"size", 4}}), 1,
           {{"data", {{"path", "/data/files/new.bin"}, {"size", 4}}}}, std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(testdir::readFile(r / "data/files/new.bin"), std::string("\x01\x02\x00\x03", 4));
    expect("a shorter replacement", cmd("file_upload", {{"filename", "/data/files/a.txt"}}), 1, json(), "hi");
    EXPECT_EQ(testdir::readFile(r / "data/files/a.txt"), "hi");
    // The target is a link out of the roots: the link is replaced, the file behind it kept.
    expect("a link as target", cmd("file_upload", {{"path", "/data/target_link"}}), 1, json(), "new");
    EXPECT_FALSE(fs::is_symlink(r / "data/target_link"));
    EXPECT_EQ(testdir::readFile(r / "data/target_link"), "new");
    EXPECT_EQ(testdir::readFile(r / "outside/victim"), "keep");
    struct Case {
        const char* name;
        const char* path;
        json doc;
    };
    const Case refused[] = {
        {"into the key folder through a link", "/data/link_keys/device.key", kNotAllowed},
        {"over the key", "/data/cert/client/device.key", kNotAllowed},
        {"over the service's configuration", "/data/config.json", kNotAllowed},
        {"beside it as its backup", "/data/config.json.bak", kNotAllowed},
        {"dot-dot out of the roots", "/data/../etc/passwd", kNotAllowed},
        {"through a link to /etc", "/data/link_etc/passwd", kNotAllowed},
        {"into a missing folder", "/data/none/x", {{"error", "Parent directory does not exist"}}},
    };
    const std::string key = testdir::readFile(r / "data/cert/client/device.key");
    for (const Case& c : refused) expect(c.name, cmd("file_upload", {{"path", c.path}}), 47, c.doc, "evil");
    EXPECT_EQ(testdir::readFile(r / "data/cert/client/device.key"), key);
    EXPECT_EQ(testdir::readFile(r / "etc/passwd"), "root:x:0:0\n");
    EXPECT_NE(testdir::readFile(r / "data/config.json").find("cloud_stream"), std::string::npos);
    expect("no data", cmd("file_upload", {{"path", "/data/files/x"}}), 48, {{"error", "No file data received"}});
    expect("no path", cmd("file_upload", json::object()), 48, {{"error", "Missing parameter file_upload/args.path"}});
    for (const auto& entry : fs::directory_iterator(r / "data/files")) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary file left: " << entry.path();
    }
}

// The station's secrets at their real places under /data, and links to them from a shared folder.
TEST_F(CloudFilesTest, NoSecretIsReadListedOrReplaced) {
    const fs::path r = root();
    fs::create_directories(r / "data/db");
    ASSERT_EQ(dbtest::openAt(r / "data/db/kesl.db"), zyl::ErrorE::Ok);
    fs::create_directories(r / "data/coordination");
    fs::create_directories(r / "data/cert/ocpp");
    fs::create_directories(r / "data/logs/audit");
    const std::map<std::string, std::string> secrets = {
        {"data/config.json.backup", "{}"},          {"data/db/kesl.db-wal", "wal"},
        {"data/coordination/station_key", "seed"}, {"data/cert/ocpp/cp.key", "ocpp key"},
        {"data/logs/audit/audit.log", "audit"},     {"data/logs/audit/audit.1.log", "older audit"},
    };
    for (const auto& [path, text] : secrets) testdir::writeFile(r / path, text);
    {
        auto protocols = kesl::ConfigManager::instance().section("protocols");
        (*protocols)["ocpp"]["ocpp20"]["client_key"] = "/data/cert/ocpp/cp.key";
    }
    std::error_code ignored;
    for (const char* link : {"config_link", "db_link", "keys_link", "audit_link"}) fs::remove(r / "data/files" / link, ignored);
    fs::create_symlink(r / "data/config.json", r / "data/files/config_link");
    fs::create_symlink(r / "data/db/kesl.db", r / "data/files/db_link");
    fs::create_directory_symlink(r / "data/coordination", r / "data/files/keys_link");
    fs::create_directory_symlink(r / "data/logs/audit", r / "data/files/audit_link");
    std::map<std::string, std::string> before;
    for (const char* path : {"data/config.json", "data/db/kesl.db"}) before[path] = testdir::readFile(r / path);
    for (const auto& [path, text] : secrets) before[path] = text;

    struct Case {
        const char* name;
        const char* path;
        bool upload;  // a link as the target is replaced, not followed: nothing to refuse
    };
    const Case files[] = {
        {"config.json", "/data/config.json", true},
        {"its backup", "/data/config.json.backup", true},
        {"the database", "/data/db/kesl.db", true},
        {"its journal", "/data/db/kesl.db-wal", true},
        {"the station key", "/data/coordination/station_key", true},
        {"the OCPP key", "/data/cert/ocpp/cp.key", true},
        {"the audit log", "/data/logs/audit/audit.log", true},
        {"a rotated audit log", "/data/logs/audit/audit.1.log", true},
        {"config.json through a link", "/data/files/config_link", false},
        {"the database through a link", "/data/files/db_link", false},
        {"the station key through a folder link", "/data/files/keys_link/station_key", true},
        {"the audit log through a folder link", "/data/files/audit_link/audit.log", true},
    };
    for (const Case& c : files) {
        expect(c.name, cmd("file_download", {{"path", c.path}}), 47, kNotAllowed);
        if (c.upload) expect(c.name, cmd("file_upload", {{"path", c.path}}), 47, kNotAllowed, "evil");
    }
    for (const char* folder : {"/data/coordination", "/data/cert/ocpp", "/data/logs/audit", "/data/files/keys_link",
                               "/data/files/audit_link"}) {
        expect(folder, cmd("file_list", {{"path", folder}, {"max_depth", 2}}), 47, kNotAllowed);
    }
    const Answer listing = ask(cmd("file_list", {{"path", "/data"}, {"max_depth", 5}}));
    ASSERT_EQ(listing.status, 1u) << listing.doc.dump();
    std::set<std::string> listed;
    for (const json& entry : listing.doc["data"]["file_list"]) listed.insert(entry["path"].get<std::string>());
    EXPECT_EQ(listed.count("/data/files/a.txt"), 1u);
    for (const auto& [path, text] : before) EXPECT_EQ(listed.count("/" + path), 0u) << path;
    for (const auto& [path, text] : before) EXPECT_EQ(testdir::readFile(r / path), text) << path;
    // Other files beside the secrets stay reachable.
    expect("a file beside config.json", cmd("file_upload", {{"path", "/data/notes.txt"}}), 1, json(), "n");
    expect("and read back", cmd("file_download", {{"path", "/data/notes.txt"}}), 0, json());
}

TEST_F(CloudFilesTest, ExecuteIsOffByDefault) {
    expect("disabled", cmd("execute", {{"command", "echo hi"}}), 45,
           {{"error", "Command execution disabled"}, {"status", "request_denied"}});
}

TEST_F(CloudExecuteTest, OnlyListedArgvRunsAndEveryAttemptIsAudited) {
    ASSERT_TRUE(kesl::security::AuditLogger::instance().init("/data/logs/audit", 1 << 20, 2));
    start();
    const Answer echo = ask("execute", {{"command", "echo hi"}});
    EXPECT_EQ(echo.status, 1u);
    EXPECT_EQ(echo.doc["data"]["stdout"], "hi\n");
    EXPECT_EQ(echo.doc["data"]["exit_code"], 0);
    const Answer three = ask("execute", {{"command", {"/bin/sh", "-c", "exit 3"}}});
    EXPECT_EQ(three.status, 1u);
    EXPECT_EQ(three.doc["data"]["exit_code"], 3);
    const Answer late = ask("execute", {{"command", "sleep 5"}, {"timeout_ms", 200}});  // raised to 1 s
    EXPECT_EQ(late.status, static_cast<uint32_t>(zyl::ErrorE::OperationTimedOut));
    EXPECT_EQ(late.doc["error"], "Failed to execute command");
    EXPECT_EQ(late.doc["data"]["exit_code"], -1);
    const Answer shell = ask("execute", {{"command", "echo hi; id"}});
    EXPECT_EQ(shell.status, 45u);
    EXPECT_EQ(shell.doc, json({{"error", "Command not allowed"}, {"status", "request_denied"}}));
    const Answer missing = ask("execute", json::object());
    EXPECT_EQ(missing.doc, json({{"error", "Missing parameter execute/args/command"}}));

    const std::string audit = testdir::readFile(root() / "data/logs/audit/audit.log");
    EXPECT_NE(audit.find(R"(cloud execute argv=["echo","hi"] result=ok exit_code=0)"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"(cloud execute argv=["/bin/sh","-c","exit 3"] result=ok exit_code=3)"), std::string::npos);
    EXPECT_NE(audit.find(R"(cloud execute argv=["sleep","5"] result=)"), std::string::npos);
    EXPECT_NE(audit.find(R"(cloud execute refused (not listed) argv=["echo","hi;","id"])"), std::string::npos);
}
