// Internal helpers shared by the x509 toolbox sources; not part of its interface.
#ifndef OCPP_X509_OPENSSL_UTILS_H
#define OCPP_X509_OPENSSL_UTILS_H

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ocpp::x509::detail {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY, X509_PUBKEY_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME, GENERAL_NAME_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;

/** Drops the errors OpenSSL queues on this thread's error stack within the scope,
 *  so that a failed parse leaves no stale errors for unrelated callers. */
class ErrorStackGuard {
public:
    ErrorStackGuard() { ERR_set_mark(); }
    ~ErrorStackGuard() { ERR_pop_to_mark(); }
    ErrorStackGuard(const ErrorStackGuard&) = delete;
    ErrorStackGuard& operator=(const ErrorStackGuard&) = delete;
};

/** Read-only memory BIO over a text; null when the text is too large for a BIO. */
BioPtr memoryBio(const std::string& text);

/** Contents of a memory BIO as text. */
std::string bioToString(BIO* bio);

/** OpenSSL short name of a NID, empty when OpenSSL has none. */
std::string shortName(int nid);

/** OpenSSL long name of a NID, empty when OpenSSL has none. */
std::string longName(int nid);

/** Lowercase hexadecimal digits of the bytes, joined by the separator (which may be empty). */
std::string toHex(const uint8_t* data, size_t size, const char* separator);

/** Message digest of a SHA-2 type value: 0 SHA-256, 1 SHA-384, anything else SHA-512. */
const EVP_MD* sha2Digest(int type);

/** Reads a whole regular file; false when it cannot be opened or read. */
bool readWholeFile(const std::filesystem::path& path, std::string& contents);

}  // namespace ocpp::x509::detail

#endif  // OCPP_X509_OPENSSL_UTILS_H
