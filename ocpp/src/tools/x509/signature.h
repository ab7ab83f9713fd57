#ifndef OCPP_X509_SIGNATURE_H
#define OCPP_X509_SIGNATURE_H

#include <openssl/types.h>

#include <string>
#include <vector>

#include "tools/x509/sha2.h"

namespace ocpp::x509 {

/** Signature over a buffer (SHA-384 or SHA-512 when asked, SHA-256 otherwise); empty on failure */
std::vector<uint8_t> sign(const void* data, size_t size, Sha2::Type sha, EVP_PKEY* key);

/** Signature over a regular file's contents; empty on failure */
std::vector<uint8_t> sign(const std::string& filepath, Sha2::Type sha, EVP_PKEY* key);

/** Checks a signature over a buffer */
bool verify(const std::vector<uint8_t>& signature, const void* data, size_t size, Sha2::Type sha,
            EVP_PKEY* key);

/** Checks a signature over a regular file's contents */
bool verify(const std::vector<uint8_t>& signature, const std::string& filepath, Sha2::Type sha,
            EVP_PKEY* key);

}  // namespace ocpp::x509

#endif  // OCPP_X509_SIGNATURE_H
