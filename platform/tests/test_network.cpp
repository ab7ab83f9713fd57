/*
 * Calls the network start-up functions and the OpenSSL callbacks directly with hand-made
 * arguments, without a handshake, and compares return values, log lines and standard error text
 * with fixed expectations. A log capture is created shortly before the call under test, so the
 * line counts cover that call alone. The fixture supplies an unconnected SSL object whose address
 * and state text make up the expected log lines. Certificate checking runs against a certificate
 * made on the spot, once with it in the trust store and once without. The last test hands the
 * callbacks to OpenSSL itself.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fd_capture.h"
#include "log_capture.h"
#include "network/network.h"

namespace {

using zyl::ErrorE;

// The second init comes with no deinit between, so a repeated start must also report Ok, and one
// deinit after two inits must succeed.
TEST(NetworkInit, StartsOpenSslRepeatably) {
    EXPECT_EQ(network::init(), ErrorE::Ok);
    EXPECT_EQ(network::init(), ErrorE::Ok);
    EXPECT_EQ(network::deinit(), ErrorE::Ok);
}

// The terminating zero has to fit too: "abcd" needs 5 bytes, so size 5 returns length 4, while
// size 4 returns 0 and logs an error.
TEST(TlsCallbacks, PassPhraseCopiedOnlyWhenItFits) {
    char pass[] = "abcd";
    const struct {
        void* userdata;
        int size;
        int result;
        const char* logged;
    } cases[] = {
        {pass, 5, 4, nullptr},
        {pass, 64, 4, nullptr},
        {pass, 4, 0, "[SSL] Password too long for buffer"},
        {nullptr, 64, 0, "[SSL] Private key password callback called without userdata"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // The fill byte makes it visible how far the callback writes.
        std::memset(buffer, 'x', sizeof buffer);
        testlog::LogCapture capture;
        EXPECT_EQ(SSL_pkPassCB(buffer, c.size, 0, c.userdata), c.result);
        if (c.result > 0) {
            // Five bytes are compared so that the terminating zero is checked along with the text;
            // the byte after it must keep its fill even when the size given is 64.
            EXPECT_EQ(std::memcmp(buffer, "abcd", 5), 0);
            EXPECT_EQ(buffer[5], 'x');
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_TRUE(capture.contains(spdlog::level::err, c.logged));
            // The password itself must not leak into the error message.
            EXPECT_FALSE(capture.contains("abcd"));
        }
    }
}

// The handshake type counts for content type 22 alone: {21, 7} is still "Alert", and {0, 22} stays
// "Unknown" because 22 stands in the wrong argument. Type -1 means no handshake type is known,
// which under 22 gives "OtherHandshake".
TEST(TlsCallbacks, MessageNames) {
    const struct {
        int content;
        int handshake;
        const char* name;
    } cases[] = {
        {20, -1, "ChangeCipherSpec"}, {21, 7, "Alert"},          {22, 1, "ClientHello"},
        {22, 2, "ServerHello"},       {22, 4, "NewSessionTicket"}, {22, 8, "EncryptedExtensions"},
        {22, 11, "Certificate"},      {22, 13, "CertificateRequest"}, {22, 15, "CertificateVerify"},
        {22, 20, "Finished"},         {22, 3, "OtherHandshake"},  {22, -1, "OtherHandshake"},
        {23, 1, "ApplicationData"},   {24, -1, "Unknown"},        {0, 22, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(SSL_msgType(c.content, c.handshake), c.name) << c.content << "/" << c.handshake;
    }
}

TEST(TlsCallbacks, MessageTraceGoesToStandardError) {
    const unsigned char handshake[] = {11, 0, 0, 0};
    const unsigned char data[] = {1};
    // Descriptor 2 is standard error; the trace is written there and not through the logger.
    testfd::FdCapture err(2);
    // The first argument is the direction: 0 is received and prints "<<<", 1 is sent and prints
    // ">>>". The handshake type is the first byte of the message, here 11 for Certificate.
    SSL_msgCb(0, TLS1_3_VERSION, 22, handshake, sizeof handshake, nullptr, nullptr);
    // The array holds one byte while the length says 1234, so the callback may print the length
    // but must not read that many bytes.
    SSL_msgCb(1, TLS1_3_VERSION, 23, data, 1234, nullptr, nullptr);
    // With length 0 the first byte must not be used: the buffer still starts with 11, yet the
    // expected name is "OtherHandshake".
    SSL_msgCb(1, TLS1_3_VERSION, 22, handshake, 0, nullptr, nullptr);
    EXPECT_EQ(err.finish(),
              "[TLS] <<< Certificate (ContentType: 22, Length: 4)\n"
              "[TLS] >>> ApplicationData (ContentType: 23, Length: 1234)\n"
              "[TLS] >>> OtherHandshake (ContentType: 22, Length: 0)\n");
}

class TlsConnection : public testing::Test {
protected:
    void SetUp() override {
        ctx = SSL_CTX_new(TLS_method());
        ssl = SSL_new(ctx);
        // SSL_new returns null for a null context, so this one check covers both allocations.
        // TearDown also runs after a failure here, and both free functions accept null.
        ASSERT_NE(ssl, nullptr);
        // The callback prefixes its lines with the address of the SSL object as a decimal number,
        // which tells connections apart in the log.
        id = std::to_string(reinterpret_cast<uintptr_t>(ssl));
        // Nothing advances the handshake, so this text stays valid for the whole test.
        state = SSL_state_string_long(ssl);
    }
    void TearDown() override {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string id;
    std::string state;
};

// For alerts, ret carries the level in the high byte and the description in the low byte: 0x0230
// is level 2, description 0x30 = 48. For EXIT, 0 reads "failed", a negative value "error" and 1
// "ok". Flags combined in one call give one line per flag, LOOP before EXIT, and a handshake start
// logs nothing.
TEST_F(TlsConnection, InfoCallbackLogsEventsInOrder) {
    const struct {
        int where;
        int ret;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    } cases[] = {
        {SSL_CB_EXIT, 0, {{spdlog::level::err, "EXIT - " + state + " - failed"}}},
        {SSL_CB_EXIT, -1, {{spdlog::level::err, "EXIT - " + state + " - error"}}},
        {SSL_CB_ALERT | SSL_CB_READ, 0x0230,
         {{spdlog::level::err, "ALERT - Dir: READ Level: 2 Msg: " + std::string(SSL_alert_desc_string_long(48))}}},
        {SSL_CB_ALERT | SSL_CB_WRITE, 0x0100 | 250, {{spdlog::level::err, "ALERT - Dir: WRITE Level: 1 Msg: "}}},
        {SSL_CB_LOOP | SSL_CB_EXIT, 1,
         {{spdlog::level::info, "LOOP - " + state}, {spdlog::level::info, "EXIT - " + state + " - ok"}}},
        {SSL_CB_HANDSHAKE_START, 1, {}},
    };
    for (const auto& c : cases) {
        testlog::LogCapture capture;
        SSL_CTX_infoCb(ssl, c.where, c.ret);
        // Must be fatal, because the loop below indexes the captured lines by the expected count.
        ASSERT_EQ(capture.lines().size(), c.lines.size()) << c.where;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(capture.lines()[i].level, c.lines[i].first);
            // rfind with position 0 is a starts-with test, so text after the expected part is
            // accepted. The case with description 250 relies on this: whatever follows "Msg: " is
            // left open.
            EXPECT_EQ(capture.lines()[i].text.rfind("[" + id + "] " + c.lines[i].second, 0), 0u)
                << capture.lines()[i].text;
        }
    }
}

// A self-signed certificate with the subject CN=kesl-test.
struct SelfSigned {
    // Valid from a minute ago until an hour ahead, so the check passes at the time of the run. The
    // order matters: the subject is edited in place and then copied as issuer, so the name entry
    // must be added first, and signing comes last because the signature covers the other fields.
    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kesl-test"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    // The certificate holds its own reference to the key, so both are released here.
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TEST(TlsCallbacks, CertificateVerificationReportsFailures) {
    SelfSigned self;
    for (const bool trusted : {true, false}) {
        X509_STORE* store = X509_STORE_new();
        // The store takes its own reference, so freeing it later leaves self.cert usable for the
        // next round.
        if (trusted) X509_STORE_add_cert(store, self.cert);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, self.cert, nullptr), 1);
        testlog::LogCapture capture;
        const int result = SSL_certVerifyCB(ctx, nullptr);
        if (trusted) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(capture.lines().empty());
        } else {
            // Without the certificate in the store the leaf itself is the untrusted one, hence
            // depth 0 and the self-signed error in the message.
            EXPECT_EQ(result, 0);
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0].level, spdlog::level::err);
            EXPECT_EQ(capture.lines()[0].text,
                      std::string("[SSL] Certificate verification failed at depth 0: ") +
                          X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) +
                          " (/CN=kesl-test)");
        }
        // The context refers to the store without owning it, so it goes first.
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
}

TEST(TlsCallbacks, ErrorQueueLinesAndEarlyData) {
    testlog::LogCapture capture;
    const char text[] = "line one\nline two";
    // Length 8 covers exactly "line one"; the rest of the text must not be logged. The result 1
    // tells OpenSSL to go on with the next queued error.
    EXPECT_EQ(SSL_testErrPrint(text, 8, nullptr), 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "line one");
    EXPECT_EQ(capture.lines()[0].level, spdlog::level::debug);
    // 0 refuses early data, and the answer must not depend on the connection, which is null here.
    EXPECT_EQ(SSL_allowEarlyDataCb(nullptr, nullptr), 0);
}

// The callbacks fit OpenSSL's registration functions as they are.
TEST_F(TlsConnection, CallbacksRegisterWithOpenSsl) {
    // No casts are used, so a callback whose signature drifts from what OpenSSL expects breaks the
    // build here.
    SSL_CTX_set_default_passwd_cb(ctx, &SSL_pkPassCB);
    SSL_CTX_set_cert_verify_callback(ctx, &SSL_certVerifyCB, nullptr);
    SSL_CTX_set_info_callback(ctx, &SSL_CTX_infoCb);
    SSL_CTX_set_msg_callback(ctx, &SSL_msgCb);
    SSL_set_allow_early_data_cb(ssl, &SSL_allowEarlyDataCb, nullptr);
    ERR_print_errors_cb(&SSL_testErrPrint, nullptr);
    EXPECT_EQ(SSL_CTX_get_info_callback(ctx), &SSL_CTX_infoCb);
}

}  // namespace
