/*
 * Callbacks with the signatures OpenSSL expects for key passwords, certificate checks, state and
 * message tracing, error printing and early data. They keep no state of their own, so what they
 * need arrives through their arguments. Their return values steer OpenSSL, while the tracing ones
 * just write out what they are told.
 */
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log/logging.h"
#include "network/network.h"

int SSL_pkPassCB(char* buffer, int size, int /*rwflag*/, void* userdata) {
    if (userdata == nullptr) {
        LOG_ERROR(
            "[SSL] Private key password callback called without userdata - password must be provided via "
            "SSL_CTX_set_default_passwd_cb_userdata");
        return 0;
    }
    const char* pass = static_cast<const char*>(userdata);
    const size_t length = std::strlen(pass);
    // The terminator needs room too: with a size of 8, a password of 7 characters fits and one of
    // 8 is refused. The test for size <= 0 must come before the cast, which would turn a negative
    // size into a huge one.
    if (buffer == nullptr || size <= 0 || length >= static_cast<size_t>(size)) {
        LOG_ERROR("[SSL] Password too long for buffer");
        return 0;
    }
    std::memcpy(buffer, pass, length + 1);
    // OpenSSL expects the length without the terminator, and takes 0 as a failure.
    return static_cast<int>(length);
}

// Runs OpenSSL's standard chain check and adds a log entry on failure. The result is returned
// unchanged, so logging never alters the verdict.
int SSL_certVerifyCB(x509_store_ctx_st* ctx, void* /*arg*/) {
    const int result = X509_verify_cert(ctx);
    if (result == 1) return result;
    const int error = X509_STORE_CTX_get_error(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    char subject[257] = {0};
    // Some failures have no current certificate; the zeroed buffer then yields an empty subject.
    if (cert != nullptr) X509_NAME_oneline(X509_get_subject_name(cert), subject, 256);
    const char* text = X509_verify_cert_error_string(error);
    LOG_ERROR("[SSL] Certificate verification failed at depth {}: {} ({})", depth, text != nullptr ? text : "",
              subject);
    return result;
}

void SSL_CTX_infoCb(const ssl_st* ssl, int where, int ret) {
    // The pointer value serves as a label that ties together the log lines of one connection.
    const uintptr_t id = reinterpret_cast<uintptr_t>(ssl);
    const char* state = ssl != nullptr ? SSL_state_string_long(ssl) : "";
    if (state == nullptr) state = "";
    if (where & SSL_CB_LOOP) LOG_INFO("[{}] LOOP - {}", id, state);
    if (where & SSL_CB_ALERT) {
        // For alerts ret packs two numbers: the level in the high byte and the description in the
        // low one. 0x0228 gives level 2 (fatal) and description 40 (handshake failure).
        const char* desc = SSL_alert_desc_string_long(ret & 0xFF);
        LOG_ERROR("[{}] ALERT - Dir: {} Level: {} Msg: {}", id, (where & SSL_CB_READ) ? "READ" : "WRITE", ret >> 8,
                  desc != nullptr ? desc : "unknown");
    }
    if (where & SSL_CB_EXIT) {
        if (ret == 0) {
            LOG_ERROR("[{}] EXIT - {} - failed", id, state);
        } else if (ret < 0) {
            LOG_ERROR("[{}] EXIT - {} - error", id, state);
        } else {
            LOG_INFO("[{}] EXIT - {} - ok", id, state);
        }
    }
}

// Maps TLS record and handshake numbers to names. The second argument counts for content type 22
// alone.
const char* SSL_msgType(int contentType, int handshakeType) {
    switch (contentType) {
        case 20: return "ChangeCipherSpec";
        case 21: return "Alert";
        case 23: return "ApplicationData";
        case 22:
            switch (handshakeType) {
                case 1: return "ClientHello";
                case 2: return "ServerHello";
                case 4: return "NewSessionTicket";
                case 8: return "EncryptedExtensions";
                case 11: return "Certificate";
                case 13: return "CertificateRequest";
                case 15: return "CertificateVerify";
                case 20: return "Finished";
                default: return "OtherHandshake";
            }
        default: return "Unknown";
    }
}

void SSL_msgCb(int writeP, int /*version*/, int contentType, const void* buf, unsigned long len, ssl_st* /*ssl*/,
               void* /*arg*/) {
    // The first byte of a handshake message is its type, so it is read only when at least one byte
    // is there. An empty handshake message passes -1 and is shown as "OtherHandshake".
    const char* name = (contentType == 22 && len >= 1 && buf != nullptr)
                           ? SSL_msgType(22, static_cast<const unsigned char*>(buf)[0])
                           : SSL_msgType(contentType, -1);
    std::fprintf(stderr, "[TLS] %s %s (ContentType: %d, Length: %zu)\n", writeP != 0 ? ">>>" : "<<<", name,
                 contentType, static_cast<size_t>(len));
}

int SSL_testErrPrint(const char* str, unsigned long len, void* /*u*/) {
    // The length is given explicitly, so the text need not end in a null character.
    if (str != nullptr) LOG_DEBUG("{}", fmt::string_view(str, len));
    // A positive value tells OpenSSL to go on with the next queued error; 0 would end the printing
    // early.
    return 1;
}

// Returning 0 rejects early data, which could be replayed. The handshake itself carries on without
// it.
int SSL_allowEarlyDataCb(ssl_st* /*ssl*/, void* /*arg*/) { return 0; }
