#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"

namespace fs = std::filesystem;
using ocpp::database::Database;
using ocpp::log::ExtLogger;
using ocpp::log::Logger;

namespace {

struct Row {
    int id;
    std::int64_t timestamp;
    unsigned int level;
    std::string file;
    std::string message;
};

class LogTable : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("ocpp_log_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        ASSERT_TRUE(m_db.open((m_dir / "stack.db").string()));
    }
    void TearDown() override {
        Logger::unregisterDefaultLogger();
        m_db.close();
        fs::remove_all(m_dir);
    }

    std::vector<Row> rows(const std::string& table = "Logs") {
        std::vector<Row> result;
        auto q = m_db.query("SELECT id, timestamp, level, file, message FROM " + table + " ORDER BY id;");
        if (q && q->exec() && q->hasRows()) {
            do {
                result.push_back(
                    Row{q->getInt32(0), q->getInt64(1), q->getUInt32(2), q->getString(3), q->getString(4)});
            } while (q->next());
        }
        return result;
    }

    std::vector<std::string> messages(const std::string& table = "Logs") {
        std::vector<std::string> result;
        for (const auto& r : rows(table)) {
            result.push_back(r.message);
        }
        return result;
    }

    fs::path m_dir;
    Database m_db;
};

}  // namespace

TEST_F(LogTable, LineFormatOnStandardOutput) {
    testing::internal::CaptureStdout();
    OCPP_LOG_INFO << "value " << 42 << " flag " << true;
    const int line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();

    const std::string tag = "\x1b[30m[ INFO  ]\x1b[0m - [";
    ASSERT_EQ(out.compare(0, tag.size(), tag), 0) << out;
    // "YYYY-MM-DDTHH:MM:SS"
    std::string stamp = out.substr(tag.size(), 19);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[16], ':');
    EXPECT_EQ(out.substr(tag.size() + 19),
              "] - test_logger.cpp:" + std::to_string(line) + " - value 42 flag true\n");
    EXPECT_TRUE(rows().empty()) << "no table registered: stored nowhere";
}

TEST_F(LogTable, TableKeepsTheNewestRows) {
    Logger::registerDefaultLogger(m_db, 3);
    for (int i = 1; i <= 5; i++) {
        OCPP_LOG_WARNING << "line " << i;
    }
    auto r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].id, 3);
    EXPECT_EQ(r[2].id, 5);
    EXPECT_EQ(messages(), std::vector<std::string>({"line 3", "line 4", "line 5"}));
    EXPECT_EQ(r[0].level, 3u);
    EXPECT_EQ(r[0].file.rfind("test_logger.cpp:", 0), 0u) << r[0].file;
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(r[0].timestamp, now);
    EXPECT_GT(r[0].timestamp, now - 60);

    // A second registration keeps the first table and its bound
    Logger::registerDefaultLogger(m_db, 100);
    for (int i = 6; i <= 8; i++) {
        OCPP_LOG_ERROR << "line " << i;
    }
    EXPECT_EQ(messages(), std::vector<std::string>({"line 6", "line 7", "line 8"}));

    // A new bound on the same database takes effect: wider keeps every row, narrower trims the oldest
    Logger::unregisterDefaultLogger();
    Logger::registerDefaultLogger(m_db, 100);
    OCPP_LOG_COM << "line 9";
    EXPECT_EQ(messages(), std::vector<std::string>({"line 6", "line 7", "line 8", "line 9"}));
    EXPECT_EQ(rows().back().level, 1u);
    Logger::unregisterDefaultLogger();
    Logger::registerDefaultLogger(m_db, 2);
    EXPECT_EQ(messages(), std::vector<std::string>({"line 8", "line 9"}));
    OCPP_LOG_ERROR << "line 10";
    EXPECT_EQ(messages(), std::vector<std::string>({"line 9", "line 10"}));
}

TEST_F(LogTable, UnregisteredTableIsNoLongerWritten) {
    Logger::registerDefaultLogger(m_db, 10);
    OCPP_LOG_INFO << "stored";
    {
        // A line started before the table goes away must not use it
        auto pending = std::make_unique<Logger>(OCPP_LOG_TAG_INFO, 2u, "file.cpp", "1");
        *pending << "pending";
        Logger::unregisterDefaultLogger();
        testing::internal::CaptureStdout();
        pending.reset();
        EXPECT_NE(testing::internal::GetCapturedStdout().find("pending"), std::string::npos);
    }
    testing::internal::CaptureStdout();
    OCPP_LOG_INFO << "printed only";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("printed only"), std::string::npos);
    EXPECT_EQ(messages(), std::vector<std::string>({"stored"}));
}

TEST_F(LogTable, MultiLineMessageIsOneRow) {
    Logger::registerDefaultLogger(m_db, 10);
    testing::internal::CaptureStdout();
    OCPP_LOG_INFO << "first\nsecond";
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - first\nsecond\n"), std::string::npos);
    EXPECT_EQ(messages(), std::vector<std::string>({"first\nsecond"}));
}

TEST_F(LogTable, NamedTables) {
    // A named table cannot be unregistered: its database lives as long as the process
    struct SharedFile {
        fs::path path = fs::temp_directory_path() / ("ocpp_log_named_" + std::to_string(::getpid()) + ".db");
        ~SharedFile() { fs::remove(path); }
    };
    static SharedFile file;
    static Database* shared = [] {
        auto* db = new Database();
        db->open(file.path.string());
        return db;
    }();
    Logger::registerLogger(*shared, "SecurityLogs", 2);
    Logger::registerLogger(*shared, "SecurityLogs", 50);  // kept as first registered
    auto clear = shared->query("DELETE FROM SecurityLogs;");
    ASSERT_TRUE(clear && clear->exec());
    for (int i = 0; i < 3; i++) {
        Logger("SecurityLogs", OCPP_LOG_TAG_INFO, 2u, "security.cpp", "10") << "event " << i;
    }
    std::vector<std::string> stored;
    auto q = shared->query("SELECT file, message FROM SecurityLogs ORDER BY id;");
    ASSERT_TRUE(q && q->exec());
    while (q->hasRows()) {
        EXPECT_EQ(q->getString(0), "security.cpp:10");
        stored.push_back(q->getString(1));
        if (!q->next()) {
            break;
        }
    }
    EXPECT_EQ(stored, std::vector<std::string>({"event 1", "event 2"}));

    testing::internal::CaptureStdout();
    Logger("Unknown", OCPP_LOG_TAG_INFO, 2u, "x.cpp", "1") << "printed";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("x.cpp:1 - printed"), std::string::npos);
    EXPECT_TRUE(rows("Unknown").empty());

    // A name that is no plain identifier creates nothing
    Logger::registerLogger(*shared, "Bad; DROP TABLE SecurityLogs", 2);
    Logger("Bad; DROP TABLE SecurityLogs", OCPP_LOG_TAG_INFO, 2u, "x.cpp", "1") << "not stored";
    auto count = shared->query("SELECT count(*) FROM SecurityLogs;");
    ASSERT_TRUE(count && count->exec());
    EXPECT_EQ(count->getInt32(0), 2);

    EXPECT_THROW(Logger(static_cast<const char*>(nullptr), OCPP_LOG_TAG_INFO, 2u, "x.cpp", "1"),
                 std::logic_error);
}

TEST_F(LogTable, SecretsInFramesAreMaskedInOutputAndTable) {
    Logger::registerDefaultLogger(m_db, 10);
    testing::internal::CaptureStdout();
    OCPP_LOG_COM << "RX : "
                 << R"([2,"7","ChangeConfiguration",{"key":"AuthorizationKey","value":"0011AABBCCDDEEFF"}])";
    OCPP_LOG_COM
        << "TX : "
        << R"([3,"8",{"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"300"},)"
        << R"({"key":"BasicAuthPassword","readonly":false,"value":"s3cr\"et"}],"unknownKey":[]}])";
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.find("0011AABBCCDDEEFF"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"key":"AuthorizationKey","value":"********"})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"key":"HeartbeatInterval","readonly":false,"value":"300"})"), std::string::npos)
        << out;

    EXPECT_EQ(
        messages(),
        std::vector<std::string>(
            {R"(RX : [2,"7","ChangeConfiguration",{"key":"AuthorizationKey","value":"********"}])",
             R"(TX : [3,"8",{"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"300"},)"
             R"({"key":"BasicAuthPassword","readonly":false,"value":"********"}],"unknownKey":[]}])"}));
}

// Card identifiers keep their last four characters in every frame that carries one; the rest
// of the frame stays as it is.
TEST(IdTokenMask, FramesShowCardIdentifiersMasked) {
    const struct {
        const char* frame;
        const char* masked;
    } cases[] = {
        {R"([2,"1","Authorize",{"idTag":"04AABBCCDD"}])", R"([2,"1","Authorize",{"idTag":"******CCDD"}])"},
        {R"([3,"1",{"idTagInfo":{"status":"Accepted","parentIdTag": "GROUP-0042"}}])",
         R"([3,"1",{"idTagInfo":{"status":"Accepted","parentIdTag": "******0042"}}])"},
        {R"([2,"2","StartTransaction",{"connectorId":1,"idTag":"AB","meterStart":0}])",
         R"([2,"2","StartTransaction",{"connectorId":1,"idTag":"**","meterStart":0}])"},
        {R"([2,"3","Authorize",{"idToken":{"idToken":"04AABBCCDD","type":"ISO14443"}}])",
         R"([2,"3","Authorize",{"idToken":{"idToken":"******CCDD","type":"ISO14443"}}])"},
        {R"({"idTag":"a\"bcdef"})", R"({"idTag":"********"})"},
        {R"([2,"4","Heartbeat",{}])", R"([2,"4","Heartbeat",{}])"},
        {"idTag [04AABBCCDD] in a sentence", "idTag [04AABBCCDD] in a sentence"},
        // Characters, not bytes: a UTF-8 sequence is shown whole or becomes one '*'
        {"{\"idTag\":\"\xC3\xA9" "123\"}", R"({"idTag":"****"})"},
        {"{\"idTag\":\"AB\xC3\xA9" "123\",\"x\":1}", "{\"idTag\":\"**\xC3\xA9" "123\",\"x\":1}"},
        {"{\"idToken\":\"\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x94\x91" "abcd\"}", R"({"idToken":"***abcd"})"},
    };
    for (const auto& c : cases) {
        std::string text = c.frame;
        EXPECT_EQ(ocpp::log::maskIdTokens(text), std::string(c.frame) != c.masked) << c.frame;
        EXPECT_EQ(text, c.masked);
    }
    EXPECT_EQ(ocpp::log::maskedIdToken("04AABBCCDD"), "******CCDD");
    EXPECT_EQ(ocpp::log::maskedIdToken("ABCD"), "****");
    EXPECT_EQ(ocpp::log::maskedIdToken("\xC3\xA9" "123"), "****");
    EXPECT_EQ(ocpp::log::maskedIdToken("0\xC3\xA9" "123"), "*\xC3\xA9" "123");
    EXPECT_EQ(ocpp::log::maskedIdToken("\xF0\x9F\x94\x91\xF0\x9F\x94\x91" "ABCD"), "**ABCD");
}

TEST_F(LogTable, CardIdentifiersInFramesAreMaskedInOutputAndTable) {
    Logger::registerDefaultLogger(m_db, 10);
    testing::internal::CaptureStdout();
    OCPP_LOG_COM << "TX : " << R"([2,"5","Authorize",{"idTag":"04AABBCCDD"}])";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("04AABBCCDD"), std::string::npos) << out;
    EXPECT_EQ(messages(), std::vector<std::string>({R"(TX : [2,"5","Authorize",{"idTag":"******CCDD"}])"}));
}

TEST_F(LogTable, SecretsOfNetworkProfilesAndVariablesAreMaskedInOutputAndTable) {
    Logger::registerDefaultLogger(m_db, 10);
    testing::internal::CaptureStdout();
    OCPP_LOG_COM
        << "RX : "
        << R"([2,"1","SetNetworkProfile",{"configurationSlot":1,"connectionData":{"apn":{"apn":"web",)"
        << R"("apnPassword":"apn-secret","simPin":4711,"apnAuthentication":"AUTO"},"ocppVersion":"OCPP20",)"
        << R"("ocppTransport":"JSON","ocppCsmsUrl":"wss://c/","messageTimeout":30,"securityProfile":1,)"
        << R"("ocppInterface":"Wired0","vpn":{"server":"v","user":"u","password":"vpn-secret",)"
        << R"("key":"vpn-key","type":"IKEv2"}}}])";
    OCPP_LOG_COM
        << "TX : "
        << R"([3,"2",{"getVariableResult":[{"attributeStatus":"Accepted","attributeValue":"pw-secret",)"
        << R"("component":{"name":"SecurityCtrlr"},"variable":{"name":"BasicAuthPassword"}}]}])";
    const std::string out = testing::internal::GetCapturedStdout();
    const std::vector<std::string> expected = {
        R"(RX : [2,"1","SetNetworkProfile",{"configurationSlot":1,"connectionData":{"apn":{"apn":"web",)"
        R"("apnPassword":"********","simPin":"********","apnAuthentication":"AUTO"},"ocppVersion":"OCPP20",)"
        R"("ocppTransport":"JSON","ocppCsmsUrl":"wss://c/","messageTimeout":30,"securityProfile":1,)"
        R"("ocppInterface":"Wired0","vpn":{"server":"v","user":"u","password":"********",)"
        R"("key":"********","type":"IKEv2"}}}])",
        R"(TX : [3,"2",{"getVariableResult":[{"attributeStatus":"Accepted","attributeValue":"********",)"
        R"("component":{"name":"SecurityCtrlr"},"variable":{"name":"BasicAuthPassword"}}]}])"};
    for (const char* secret : {"apn-secret", "4711", "vpn-secret", "vpn-key", "pw-secret"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
    for (const std::string& line : expected) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(messages(), expected);
}

TEST(SecretMask, MasksOnlyTheSecretsOfNetworkProfilesAndVariables) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        // a set item: the variable after or before the value, another variable, an instance
        {R"({"setVariableData":[{"attributeValue":"s","component":{"name":"SecurityCtrlr"},"variable":{"name":"BasicAuthPassword"}},)"
         R"({"attributeValue":"300","component":{"name":"OCPPCommCtrlr"},"variable":{"name":"HeartbeatInterval"}}]})",
         R"({"setVariableData":[{"attributeValue":"********","component":{"name":"SecurityCtrlr"},"variable":{"name":"BasicAuthPassword"}},)"
         R"({"attributeValue":"300","component":{"name":"OCPPCommCtrlr"},"variable":{"name":"HeartbeatInterval"}}]})"},
        {R"({"variable":{"name":"BasicAuthPassword","instance":"x"},"attributeValue":"s"})",
         R"({"variable":{"name":"BasicAuthPassword","instance":"x"},"attributeValue":"********"})"},
        // the name on the component, or as a value, is no secret
        {R"({"attributeValue":"s","component":{"name":"BasicAuthPassword"},"variable":{"name":"X"}})",
         R"({"attributeValue":"s","component":{"name":"BasicAuthPassword"},"variable":{"name":"X"}})"},
        {R"({"attributeValue":"BasicAuthPassword","variable":{"name":"Identity"}})",
         R"({"attributeValue":"BasicAuthPassword","variable":{"name":"Identity"}})"},
        // a password or key outside a vpn object, an empty password, a negative pin
        {R"({"password":"p","key":"k","vpn":{"password":"","key":"k2"}})",
         R"({"password":"p","key":"k","vpn":{"password":"","key":"********"}})"},
        {R"({"simPin" : -12,"apnPassword":""})", R"({"simPin" : "********","apnPassword":""})"},
        {R"({"simPins":[1],"apn":"simPin"})", R"({"simPins":[1],"apn":"simPin"})"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        const bool masked = ocpp::log::maskSecrets(text);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(masked, c.in != c.out) << c.in;
    }
}

TEST(SecretMask, MasksOnlySecretConfigurationValues) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        // value before key, spaces, other letter case
        {R"({ "value" : "abc", "key" : "authorizationkey" })",
         R"({ "value" : "********", "key" : "authorizationkey" })"},
        // the name alone, or in another member, is no secret
        {R"({"key":"HeartbeatInterval","value":"AuthorizationKey"})",
         R"({"key":"HeartbeatInterval","value":"AuthorizationKey"})"},
        {R"(GetConfiguration key=AuthorizationKey)", R"(GetConfiguration key=AuthorizationKey)"},
        {R"([2,"1","GetConfiguration",{"key":["AuthorizationKey","BasicAuthPassword"]}])",
         R"([2,"1","GetConfiguration",{"key":["AuthorizationKey","BasicAuthPassword"]}])"},
        // an empty or missing value
        {R"({"key":"AuthorizationKey","value":""})", R"({"key":"AuthorizationKey","value":""})"},
        {R"({"key":"AuthorizationKey","readonly":true})", R"({"key":"AuthorizationKey","readonly":true})"},
        // several entries, nested objects and escapes
        {R"([{"key":"BasicAuthPassword","value":"p\\w{\"}"},{"key":"X","value":"y","sub":{"key":"AuthorizationKey","value":"z"}}])",
         R"([{"key":"BasicAuthPassword","value":"********"},{"key":"X","value":"y","sub":{"key":"AuthorizationKey","value":"********"}}])"},
        // a broken frame is left alone
        {R"({"key":"AuthorizationKey","value":"unterminated)",
         R"({"key":"AuthorizationKey","value":"unterminated)"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        bool masked = ocpp::log::maskSecrets(text);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(masked, c.in != c.out) << c.in;
    }
}

TEST(SecretMask, MasksUrlPasswords) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {R"([2,"3","GetDiagnostics",{"location":"ftp://user:pa55@10.0.0.1/diag/"}])",
         R"([2,"3","GetDiagnostics",{"location":"ftp://user:********@10.0.0.1/diag/"}])"},
        // an '@' or ':' in the password, a port, no path, two URLs in one text
        {"ftps://u:p@ss:w@host:21 and https://a:b@h", "ftps://u:********@host:21 and https://a:********@h"},
        {"sftp://me:x@h?q=1#f", "sftp://me:********@h?q=1#f"},
        // a '/' or '#' left unencoded in the password
        {R"({"location":"ftp://u:pa/ss@h/d"})", R"({"location":"ftp://u:********@h/d"})"},
        {"ftp://u:p#w@h", "ftp://u:********@h"},
        // no password, an empty one, a user alone, an '@' in the path only, no URL
        {"ftp://anonymous@host/file", "ftp://anonymous@host/file"},
        {"ftp://user:@host/file", "ftp://user:@host/file"},
        {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
        {"mail user:pw@host", "mail user:pw@host"},
        {"ws://", "ws://"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        bool masked = ocpp::log::maskSecrets(text);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(masked, c.in != c.out) << c.in;
    }
}

TEST_F(LogTable, LinesFromManyThreadsStayWhole) {
    Logger::registerDefaultLogger(m_db, 1000);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; i++) {
                OCPP_LOG_INFO << "thread " << t << " line " << i << " end";
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rows().size(), 200u);
    std::size_t lines = 0;
    std::size_t start = 0;
    for (std::size_t pos = out.find('\n'); pos != std::string::npos; pos = out.find('\n', start)) {
        std::string line = out.substr(start, pos - start);
        EXPECT_EQ(line.rfind("\x1b[30m[ INFO  ]", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
        lines++;
        start = pos + 1;
    }
    EXPECT_EQ(lines, 200u);
}

TEST(ExtLogger, HandsLinesToTheRegisteredFunction) {
    std::vector<std::pair<unsigned int, std::string>> received;
    ExtLogger::registerLogFunction(
        [&](unsigned int level, const std::string& line) { received.emplace_back(level, line); });
    ExtLogger(OCPP_LOG_TAG_ERROR, 4u, "ext.cpp", "12") << "failed " << false;
    ExtLogger("name", OCPP_LOG_TAG_COM, 1u, "ext.cpp", "13") << R"({"key":"AuthorizationKey","value":"k"})";
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], std::make_pair(4u, std::string("ext.cpp:12 - failed false")));
    EXPECT_EQ(
        received[1],
        std::make_pair(1u, std::string(R"(ext.cpp:13 - {"key":"AuthorizationKey","value":"********"})")));

    // A throwing function does not disturb the caller; an empty one silences lines
    ExtLogger::registerLogFunction(
        [](unsigned int, const std::string&) { throw std::runtime_error("sink down"); });
    EXPECT_NO_THROW(ExtLogger(OCPP_LOG_TAG_INFO, 2u, "ext.cpp", "14") << "dropped");
    ExtLogger::registerLogFunction(nullptr);
    testing::internal::CaptureStdout();
    ExtLogger(OCPP_LOG_TAG_INFO, 2u, "ext.cpp", "15") << "silent";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(received.size(), 2u);
}
