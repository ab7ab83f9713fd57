/*
 * Runs a real broker and its command-line tools as child processes, so a test can exercise MQTT
 * against them. The constructor only writes the password file and the configuration; start()
 * launches the broker on them, and publish() runs one short-lived client per message. Both files
 * stay in the directory, so kill() followed by start() brings the broker back on the same port
 * with the same login. For TLS, makeCertificates() must have filled a BrokerTls before the broker
 * is constructed.
 */
#pragma once

// Test helper: a mosquitto broker on 127.0.0.1 started from a written configuration
// (no anonymous clients, a password file made by mosquitto_passwd, optionally TLS), and
// mosquitto_pub as the publisher. Ready means the broker said it runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "service_process.h"

namespace brokertest {

struct BrokerTls {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

class MosquittoBroker {
public:
    // `tls` is copied, so it only has to outlive the constructor; null gives a plain listener.
    MosquittoBroker(const std::filesystem::path& dir, uint16_t port, std::string user, std::string password,
                    const BrokerTls* tls = nullptr)
        : m_dir(dir), m_port(port), m_user(std::move(user)), m_password(std::move(password)) {
        const std::string passwords = (m_dir / "passwords").string();
        // -c creates the file afresh and -b takes the password from the arguments instead of
        // prompting. It has to finish before start(), as the broker loads this file when it
        // starts.
        testproc::ServiceProcess make("/usr/bin/mosquitto_passwd", m_dir,
                                      {"-b", "-c", passwords, m_user, m_password}, m_dir);
        EXPECT_EQ(make.wait(), 0) << make.err();
        // Without persistence, retained messages and sessions are gone after kill(). Logging to
        // stderr is what start() and log() depend on.
        std::string conf = "per_listener_settings false\nallow_anonymous false\npassword_file " + passwords +
                           "\npersistence false\nlog_dest stderr\nlog_type all\n";
        // Started as root, mosquitto would otherwise switch to an unprivileged account, which may
        // be unable to read the test's files.
        if (::geteuid() == 0) conf += "user root\n";
        conf += "listener " + std::to_string(m_port) + " 127.0.0.1\n";
        // These options apply to the listener named before them, so they must follow the listener
        // line.
        if (tls != nullptr) {
            m_tls = std::make_unique<BrokerTls>(*tls);
            conf +=
                "cafile " + tls->caFile + "\ncertfile " + tls->certFile + "\nkeyfile " + tls->keyFile + "\n";
        }
        testdir::writeFile(m_dir / "mosquitto.conf", conf);
    }
    ~MosquittoBroker() { kill(); }

    uint16_t port() const { return m_port; }

    // Starts the broker and waits until it runs.
    bool start() {
        // A broker still running would hold the port.
        kill();
        m_process = std::make_unique<testproc::ServiceProcess>(
            "/usr/sbin/mosquitto", m_dir, std::vector<std::string>{"-c", (m_dir / "mosquitto.conf").string()},
            m_dir);
        const bool ready = m_process->waitForStderr(" running");
        EXPECT_TRUE(ready) << m_process->out() << m_process->err();
        return ready;
    }

    // Ends the broker at once, without a goodbye to its clients.
    void kill() {
        if (!m_process) return;
        m_process->signal(SIGKILL);
        // Reaps the child, so the old process is gone before start() launches another on the port.
        m_process->wait();
        m_process.reset();
    }

    // Empty once kill() has dropped the process, so read it before.
    std::string log() const { return m_process ? m_process->err() : std::string(); }

    // Publishes one MQTT 5 message with QoS 1; true when mosquitto_pub succeeded.
    bool publish(const std::string& topic, const std::string& payload, bool retained = false) {
        // With QoS 1 the client waits for the broker's acknowledgement before it exits
        // successfully.
        std::vector<std::string> args = {"-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(m_port),
                                         "-u", m_user,   "-P", m_password,  "-q", "1",
                                         "-t", topic,    "-m", payload};
        if (m_tls) args.insert(args.end(), {"--cafile", m_tls->caFile});
        if (retained) args.push_back("-r");
        testproc::ServiceProcess pub("/usr/bin/mosquitto_pub", m_dir, args, m_dir);
        const int code = pub.wait();
        EXPECT_EQ(code, 0) << pub.err();
        return code == 0;
    }

private:
    std::filesystem::path m_dir;
    uint16_t m_port;
    std::string m_user;
    std::string m_password;
    std::unique_ptr<BrokerTls> m_tls;
    std::unique_ptr<testproc::ServiceProcess> m_process;
};

// A CA and a server certificate for 127.0.0.1 and localhost, made by the openssl tool.
inline bool makeCertificates(const std::filesystem::path& dir, const std::string& caName, BrokerTls& out) {
    // A failing step also fails the running test and shows the tool's stderr.
    auto run = [&](std::vector<std::string> args) {
        testproc::ServiceProcess openssl("/usr/bin/openssl", dir, std::move(args), dir);
        const int code = openssl.wait();
        EXPECT_EQ(code, 0) << openssl.err();
        return code == 0;
    };
    // The prefix keeps several CAs apart in one directory: "ca" gives ca.crt and ca-server.crt.
    const std::string ca = (dir / (caName + ".crt")).string();
    const std::string caKey = (dir / (caName + ".key")).string();
    const std::string key = (dir / (caName + "-server.key")).string();
    const std::string csr = (dir / (caName + "-server.csr")).string();
    const std::string cert = (dir / (caName + "-server.crt")).string();
    const std::string ext = (dir / (caName + "-server.ext")).string();
    testdir::writeFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Each step reads files the earlier ones wrote, so the chain stops at the first failure.
    // -nodes leaves the keys unencrypted, so no passphrase is asked for.
    const bool ok =
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             caKey, "-out", ca, "-days", "2", "-subj", "/CN=" + caName, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
        run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
             "-out", csr, "-subj", "/CN=localhost"}) &&
        run({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert, "-days",
             "2", "-extfile", ext});
    // Filled even on failure, so check the result before using the paths.
    out = BrokerTls{ca, cert, key};
    return ok;
}

}  // namespace brokertest
