// Certificate uploads and deletes with curl -F of openssl-made files, and the command runner.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "http_test_support.h"
#include "kesl/http/http_service_impl.h"

namespace {

namespace fs = std::filesystem;
using httptest::HttpServiceTest;
using httptest::Reply;
using nlohmann::json;
using Impl = kesl::http::KESLHTTPService::KESLHTTPServiceImpl;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

int openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zyl::system::runProgram(argv, 60000);
}

class CertEndpointsTest : public HttpServiceTest {
protected:
    void SetUp() override {
        HttpServiceTest::SetUp();
        fs::create_directories(m_files);
        ASSERT_EQ(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", (m_files / "key.pem").string(), "-out", (m_files / "cert.pem").string(),
                           "-days", "2", "-subj", "/CN=station"}),
                  0);
        ASSERT_EQ(openssl({"pkey", "-in", (m_files / "key.pem").string(), "-aes256", "-passout", "pass:pw", "-out",
                           (m_files / "encrypted.pem").string()}),
                  0);
        testdir::writeFile(m_files / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
        testdir::writeFile(m_files / "big.pem", std::string(70 * 1024, 'A'));
    }

    Reply upload(const std::string& path, const std::string& file, std::vector<std::string> fields) {
        std::vector<std::string> args;
        if (!file.empty()) args = {"-F", "cert=@" + (m_files / file).string()};
        for (const std::string& f : fields) {
            args.push_back("-F");
            args.push_back(f);
        }
        return send("POST", path, args);
    }

    json stored() { return kesl::ConfigManager::instance().getSection("protocols"); }

    fs::path m_files = m_dir / "files";
};

TEST_F(CertEndpointsTest, UploadsAreCheckedThenStoredPrivately) {
    struct Case {
        std::string path, file;
        std::vector<std::string> fields;
        int status;
        std::string message;
        std::string stored;  // file written on success
        unsigned mode;
    };
    const std::string kInvalidType = "Invalid certificate type. Must be 'ca', 'client_cert', or 'client_key'";
    const Case cases[] = {
        {"/protocols/mqtt/cert-upload", "cert.pem", {"type=ca"}, 200, "Certificate uploaded successfully",
         "./certs/protocols/mqtt_ca.pem", 0644},
        {"/protocols/mqtt/cert-upload", "key.pem", {"type=client_key"}, 200, "Certificate uploaded successfully",
         "./certs/protocols/mqtt_client_key.pem", 0600},
        {"/protocols/ocpp/cert-upload", "cert.pem", {"version=20", "type=client_cert"}, 200,
         "Certificate uploaded successfully", "./certs/protocols/ocpp20_client_cert.pem", 0644},
        {"/protocols/ocpp/cert-upload", "key.pem", {"version=16", "type=client_key"}, 200,
         "Certificate uploaded successfully", "./certs/protocols/ocpp16_client_key.pem", 0600},
        {"/protocols/mqtt/cert-upload", "encrypted.pem", {"type=client_key"}, 400, "Invalid private key file", "", 0},
        {"/protocols/mqtt/cert-upload", "cert.pem", {"type=client_key"}, 400, "Invalid private key file", "", 0},
        {"/protocols/mqtt/cert-upload", "garbage.pem", {"type=ca"}, 400, "Invalid certificate file", "", 0},
        {"/protocols/mqtt/cert-upload", "key.pem", {"type=client_cert"}, 400, "Invalid certificate file", "", 0},
        {"/protocols/mqtt/cert-upload", "big.pem", {"type=ca"}, 400,
         "Certificate file too large (at most 65536 bytes)", "", 0},
        {"/protocols/mqtt/cert-upload", "cert.pem", {"type=ca_cert"}, 400, kInvalidType, "", 0},
        {"/protocols/mqtt/cert-upload", "", {"type=ca"}, 400, "No certificate file provided", "", 0},
        {"/protocols/ocpp/cert-upload", "cert.pem", {"version=1.6", "type=bad"}, 400,
         "Invalid OCPP version. Must be '16' or '20'", "", 0},
        {"/protocols/ocpp/cert-upload", "", {"version=1.6"}, 400, "No certificate file provided", "", 0},
        {"/protocols/ocpp/cert-upload", "cert.pem", {"version=20", "type=key"}, 400, kInvalidType, "", 0},
    };
    for (const Case& c : cases) {
        const std::string what = c.path + " " + c.file + " " + (c.fields.empty() ? "" : c.fields.back());
        const Reply r = upload(c.path, c.file, c.fields);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.json().value("message", ""), c.message) << what;
        EXPECT_EQ(r.json().value("success", false), c.status == 200) << what;
        if (c.status == 200) {
            EXPECT_EQ(r.json().value("path", ""), c.stored) << what;
            EXPECT_EQ(modeOf(c.stored), c.mode) << what;
            const std::string source = c.file == "key.pem" ? "key.pem" : "cert.pem";
            EXPECT_EQ(testdir::readFile(c.stored), testdir::readFile(m_files / source)) << what;
        }
    }
    EXPECT_EQ(modeOf("./certs/protocols"), 0700u);
    // Refused uploads wrote nothing; no temporary file is left behind.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator("./certs/protocols")) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 4u);
    const json section = stored();
    EXPECT_EQ(section["mqtt"]["ca_cert"], "./certs/protocols/mqtt_ca.pem");
    EXPECT_EQ(section["mqtt"]["client_key"], "./certs/protocols/mqtt_client_key.pem");
    EXPECT_EQ(section["mqtt"]["client_cert"], "");
    EXPECT_EQ(section["ocpp"]["ocpp20"]["client_cert"], "./certs/protocols/ocpp20_client_cert.pem");
    EXPECT_EQ(section["ocpp"]["ocpp16"]["client_key"], "./certs/protocols/ocpp16_client_key.pem");
}

TEST_F(CertEndpointsTest, UploadReplacesALinkInsteadOfWritingThroughIt) {
    fs::create_directories("./certs/protocols");
    testdir::writeFile(m_files / "outside.txt", "keep me");
    fs::create_symlink(m_files / "outside.txt", "./certs/protocols/mqtt_ca.pem");
    EXPECT_EQ(upload("/protocols/mqtt/cert-upload", "cert.pem", {"type=ca"}).status, 200);
    EXPECT_EQ(testdir::readFile(m_files / "outside.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink("./certs/protocols/mqtt_ca.pem"));
    EXPECT_EQ(testdir::readFile("./certs/protocols/mqtt_ca.pem"), testdir::readFile(m_files / "cert.pem"));
}

TEST_F(CertEndpointsTest, DeletesRemoveTheFileAndClearTheKey) {
    ASSERT_EQ(upload("/protocols/mqtt/cert-upload", "cert.pem", {"type=ca"}).status, 200);
    ASSERT_EQ(upload("/protocols/ocpp/cert-upload", "key.pem", {"version=16", "type=client_key"}).status, 200);
    struct Case {
        std::string path;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"/protocols/mqtt/cert-delete?type=ca", 200, "Certificate deleted successfully"},
        {"/protocols/mqtt/cert-delete?type=client_cert", 200, "Certificate deleted successfully"},  // never uploaded
        {"/protocols/mqtt/cert-delete?type=../x", 400,
         "Invalid certificate type. Must be 'ca', 'client_cert', or 'client_key'"},
        {"/protocols/ocpp/cert-delete?version=16&type=client_key", 200, "Certificate deleted successfully"},
        {"/protocols/ocpp/cert-delete?version=21&type=ca", 400, "Invalid OCPP version. Must be '16' or '20'"},
    };
    for (const Case& c : cases) {
        const Reply r = send("POST", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.json().value("message", ""), c.message) << c.path;
    }
    EXPECT_FALSE(fs::exists("./certs/protocols/mqtt_ca.pem"));
    EXPECT_FALSE(fs::exists("./certs/protocols/ocpp16_client_key.pem"));
    EXPECT_EQ(stored()["mqtt"]["ca_cert"], "");
    EXPECT_EQ(stored()["mqtt"]["client_cert"], "");
    EXPECT_EQ(stored()["ocpp"]["ocpp16"]["client_key"], "");
    // A form-encoded parameter works as well as the query string.
    ASSERT_EQ(upload("/protocols/mqtt/cert-upload", "cert.pem", {"type=ca"}).status, 200);
    EXPECT_EQ(send("POST", "/protocols/mqtt/cert-delete", {"--data", "type=ca"}).status, 200);
    EXPECT_FALSE(fs::exists("./certs/protocols/mqtt_ca.pem"));
}

TEST(HttpRunCommand, JoinsOutputAndErrorWithoutAShell) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        int exitCode;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n\nerr\n", 3},
        {{"sh", "-c", "echo only-err >&2"}, "only-err\n", 0},
        {{"echo", "a;", "echo", "$HOME", "`id`"}, "a; echo $HOME `id`\n", 0},
    };
    for (const Case& c : cases) {
        int exitCode = 99;
        EXPECT_EQ(Impl::runCommand(c.argv, exitCode), c.output) << c.argv[0];
        EXPECT_EQ(exitCode, c.exitCode) << c.argv[0];
    }
    int exitCode = 0;
    Impl::runCommand({"no-such-program-here"}, exitCode);
    EXPECT_NE(exitCode, 0);
}

}  // namespace
