// Test helpers of the x509 tests: a temporary folder and a small PKI made with the openssl tool.
#ifndef OCPP_TESTS_X509_TEST_PKI_H
#define OCPP_TESTS_X509_TEST_PKI_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/x509/base64.h"

namespace x509test {

namespace fs = std::filesystem;

struct CommandResult {
    // Exit code of the command, or -1 when the pipe could not be opened or the shell did not exit
    // normally, for example after a signal.
    int status;
    std::string output;
};

/** Runs a shell command, standard error joined to the output */
inline CommandResult run(const std::string& command) {
    CommandResult result{-1, std::string()};
    // The redirection is appended to the text, so in a list or pipeline of commands it applies to
    // the last one.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n;
    // The output is drained up to its end before pclose, which then waits for the shell and
    // returns its status.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256, and
    // WEXITSTATUS turns it back into 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/** Runs a command that must succeed; returns its output */
inline std::string mustRun(const std::string& command) {
    CommandResult result = run(command);
    // EXPECT_EQ records the failure but does not leave the function, so the calling test continues
    // and may be handed the path of a file that was never made.
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

inline std::string readText(const fs::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // just like an empty file.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<uint8_t> readBytes(const fs::path& path) {
    std::string text = readText(path);
    // Each char is converted modulo 256, so bytes from 0x80 upwards keep their value even where
    // char is signed.
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline void writeBytes(const fs::path& path, const void* data, size_t size) {
    // An existing file is replaced as a whole; the stream is flushed and closed when it goes out
    // of scope.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void writeText(const fs::path& path, const std::string& text) {
    writeBytes(path, text.data(), text.size());
}

/** PEM text of DER bytes, in lines of 64 characters */
inline std::string pemOf(const std::vector<uint8_t>& der, const std::string& label) {
    std::string body = ocpp::x509::base64::encode(der.data(), der.size());
    std::string text = "-----BEGIN " + label + "-----\n";
    // substr stops at the end of the text, so the last line may be shorter: a body of 136
    // characters gives lines of 64, 64 and 8.
    for (size_t i = 0; i < body.size(); i += 64) {
        text += body.substr(i, 64) + "\n";
    }
    return text + "-----END " + label + "-----\n";
}

/** A private temporary folder (mode 0700), removed with its contents */
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "x509test.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer itself, so pattern holds the real folder name
        // afterwards.
        char* made = ::mkdtemp(&pattern[0]);
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken permissions away from the folder; the owner needs them back to
        // list and delete its contents. Both calls report through ec, so the destructor does not
        // throw.
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    // A copy would own the same folder, and the first of the two to be destroyed would delete it
    // under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

/** Keys, requests and certificates made by the openssl tool in a temporary folder */
class Pki {
public:
    Pki() {
        // openssl ca needs its database file and the newcerts folder to exist beforehand; it
        // stores a copy of each issued certificate in that folder.
        fs::create_directories(m_dir / "newcerts");
        writeText(m_dir / "index.txt", "");
        // unique_subject = no lets a test issue several certificates for one subject. The policy
        // demands only a common name, and req_dn can stay empty because subjects are passed with
        // -subj. The sections ca_ext and leaf_ext are the ones root and issue select by name.
        writeText(m_dir / "ca.cnf",
                  "[ ca ]\n"
                  "default_ca = ca_default\n"
                  "[ ca_default ]\n"
                  "dir = " +
                      m_dir.path().string() +
                      "\n"
                      "database = $dir/index.txt\n"
                      "new_certs_dir = $dir/newcerts\n"
                      "serial = $dir/serial\n"
                      "default_md = sha256\n"
                      "default_days = 365\n"
                      "policy = policy_any\n"
                      "unique_subject = no\n"
                      "email_in_dn = yes\n"
                      "[ policy_any ]\n"
                      "commonName = supplied\n"
                      "[ req ]\n"
                      "distinguished_name = req_dn\n"
                      "[ req_dn ]\n"
                      "[ ca_ext ]\n"
                      "basicConstraints = critical, CA:TRUE\n"
                      "keyUsage = critical, keyCertSign, cRLSign\n"
                      "subjectKeyIdentifier = hash\n"
                      "authorityKeyIdentifier = keyid\n"
                      "[ leaf_ext ]\n"
                      "basicConstraints = CA:FALSE\n"
                      "keyUsage = critical, digitalSignature\n");
    }

    const fs::path& dir() const { return m_dir.path(); }
    fs::path path(const std::string& name) const { return m_dir / name; }
    std::string config() const { return path("ca.cnf").string(); }

    /** Private key <name>.key; algorithm options of openssl genpkey */
    fs::path key(const std::string& name,
                 const std::string& algorithm = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256") {
        // A second call with the same name overwrites the key, so certificates made earlier for
        // that name no longer match the key file.
        fs::path file = path(name + ".key");
        mustRun("openssl genpkey " + algorithm + " -out " + file.string());
        return file;
    }

    /** Certificate request <name>.csr for a new key <name>.key */
    fs::path request(const std::string& name, const std::string& subject) {
        fs::path file = path(name + ".csr");
        // The key must be on disk before openssl req runs, since the request is signed with it.
        key(name);
        mustRun("openssl req -new -config " + config() + " -key " + path(name + ".key").string() +
                " -subj '" + subject + "' -out " + file.string());
        return file;
    }

    /** Self-signed CA certificate <name>.pem with a new key */
    fs::path root(const std::string& name, const std::string& subject) {
        fs::path file = path(name + ".pem");
        key(name);
        // The subject stands in single quotes so that the shell passes its spaces through
        // unchanged.
        mustRun("openssl req -x509 -new -config " + config() + " -extensions ca_ext -key " +
                path(name + ".key").string() + " -subj '" + subject + "' -days 3650 -out " + file.string());
        return file;
    }

    /** Certificate <name>.pem for a new key, issued by the CA <ca> (its .pem and .key) with
     *  the extension section of ca.cnf (or of extra_config when given) and optional dates
     *  (YYYYMMDDHHMMSSZ) and hexadecimal serial number */
    fs::path issue(const std::string& name, const std::string& subject, const std::string& ca,
                   const std::string& extensions = "leaf_ext", const std::string& start = "",
                   const std::string& end = "", const std::string& serial = "",
                   const std::string& extra_config = "") {
        // Makes a new key too, so issuing twice under one name replaces the key, the request and
        // the certificate.
        request(name, subject);
        // openssl ca takes the serial number from this file, so it is rewritten before each issue.
        // randomSerial already ends its text with a newline.
        writeText(path("serial"), serial.empty() ? randomSerial() : serial + "\n");
        fs::path file = path(name + ".pem");
        // Only the .pem and .key of the CA are used, so a certificate issued with "ca_ext" can act
        // as the CA of a further call, which gives a chain. -preserveDN keeps subject fields that
        // the policy does not list, and -batch suppresses the questions.
        std::string command = "openssl ca -batch -notext -preserveDN -config " + config() + " -cert " +
                              path(ca + ".pem").string() + " -keyfile " + path(ca + ".key").string() +
                              " -in " + path(name + ".csr").string() + " -out " + file.string() +
                              " -extensions " + extensions;
        if (!extra_config.empty()) {
            writeText(path(name + ".ext"), extra_config);
            // With -extfile, openssl looks up the extension section in this file instead of
            // ca.cnf, so extra_config must define the section named by extensions.
            command += " -extfile " + path(name + ".ext").string();
        }
        command += start.empty() ? std::string() : " -startdate " + start;
        // An explicit end date takes the place of the 365 days; without a start date the validity
        // begins at the time of issue.
        command += end.empty() ? std::string(" -days 365") : " -enddate " + end;
        mustRun(command);
        return file;
    }

    std::string pem(const std::string& name) const { return readText(path(name + ".pem")); }

private:
    std::string randomSerial() {
        char text[32];
        // The counter is raised first, so the first serial starts with 1001, followed by eight
        // random hexadecimal digits. The changing prefix keeps serials of one Pki apart even if
        // rand repeats a value.
        std::snprintf(text, sizeof(text), "%04X%08X\n", ++m_serial, static_cast<unsigned>(std::rand()));
        return text;
    }

    // Deleted together with the Pki, so the paths its methods return are valid only while the
    // object lives.
    TempDir m_dir;
    unsigned m_serial = 0x1000;
};

}  // namespace x509test

#endif  // OCPP_TESTS_X509_TEST_PKI_H
