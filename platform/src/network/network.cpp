#include "network/network.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace network {

zyl::ErrorE initSecurityLayer() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        return zyl::ErrorE::SSLInitError;
    }
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return zyl::ErrorE::SSLInitError;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE init() { return initSecurityLayer(); }

zyl::ErrorE deinit() { return zyl::ErrorE::Ok; }

}  // namespace network
