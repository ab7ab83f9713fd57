#pragma once

#include "zyl/error.h"
#include "zyl/unique_ptr.h"

struct ssl_st;
struct x509_store_ctx_st;

namespace network {

// OpenSSL start-up for the whole process: Ok or SSLInitError. Harmless to repeat.
zyl::ErrorE init();
zyl::ErrorE initSecurityLayer();
// Counterpart of init; does nothing.
zyl::ErrorE deinit();

// Base class of TLS sockets; owns one pointer-sized TLS object, empty after construction.
class SSLSocketBase {
public:
    struct SSLObject {
        ssl_st* ssl = nullptr;
    };

    SSLSocketBase() = default;
    SSLSocketBase(SSLSocketBase&&) noexcept = default;
    SSLSocketBase& operator=(SSLSocketBase&&) noexcept = default;
    virtual ~SSLSocketBase() = default;

protected:
    zyl::UniquePtr<SSLObject> m_ssl;
};

}  // namespace network

// OpenSSL callbacks, with the signatures OpenSSL expects.

// SSL_CTX_set_default_passwd_cb: copies the zero-terminated pass phrase in `userdata`.
// Returns its length, or 0 without user data or when it does not fit.
int SSL_pkPassCB(char* buffer, int size, int rwflag, void* userdata);
// SSL_CTX_set_cert_verify_callback: the standard verification, logging a failure.
int SSL_certVerifyCB(x509_store_ctx_st* ctx, void* arg);
// SSL_CTX_set_info_callback: logs loop, alert and exit events.
void SSL_CTX_infoCb(const ssl_st* ssl, int where, int ret);
// SSL_CTX_set_msg_callback: one line per protocol message to standard error.
void SSL_msgCb(int writeP, int version, int contentType, const void* buf, unsigned long len, ssl_st* ssl,
               void* arg);
// Name of a TLS record/handshake message type; handshakeType -1 for none.
const char* SSL_msgType(int contentType, int handshakeType);
// ERR_print_errors_cb: logs one error-queue line at debug level; returns 1.
int SSL_testErrPrint(const char* str, unsigned long len, void* u);
// SSL_set_allow_early_data_cb: early data is always refused (0).
int SSL_allowEarlyDataCb(ssl_st* ssl, void* arg);
