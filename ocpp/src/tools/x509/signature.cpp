/*
 * Signs and verifies data from a buffer or a file with an OpenSSL key. Each call sets up its own
 * digest context, feeds it the whole buffer or successive file pieces, and then finishes it, so no
 * state lasts between calls. Both sources hash the same byte stream: a signature made over a
 * buffer verifies against a file with equal contents. Signing reports failure as an empty vector,
 * verification as false. Keys are borrowed from the caller and not freed here.
 */
#include "tools/x509/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "tools/x509/openssl_utils.h"

namespace ocpp::x509 {

namespace {

// SHA256 is handled by the default branch.
const EVP_MD* signatureDigest(Sha2::Type sha) {
    switch (sha) {
        case Sha2::Type::SHA384:
            return EVP_sha384();
        case Sha2::Type::SHA512:
            return EVP_sha512();
        default:
            return EVP_sha256();
    }
}

/** Feeds a regular file to the consumer in pieces of 1024 bytes; false when the file
 *  cannot be opened or read or the consumer fails */
bool feedFile(const std::string& filepath, const std::function<bool(const void*, size_t)>& consume) {
    int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    // The type is checked on the open descriptor, so the file tested is the file read. Directories
    // and devices are refused.
    struct stat st;
    bool ok = (::fstat(fd, &st) == 0) && S_ISREG(st.st_mode);
    char buffer[1024];
    // A file of 2500 bytes reaches the consumer as 1024, 1024 and 452 bytes. An empty file never
    // calls it and still succeeds, which signs or verifies the empty message. An interrupted read
    // is simply repeated.
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            ok = consume(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

std::vector<uint8_t> finishSign(EVP_MD_CTX* ctx, EVP_PKEY* key) {
    // This is an upper bound for the key. An RSA signature fills it, while a DER-encoded ECDSA
    // signature varies in length and is often shorter, so the vector is cut to the reported length
    // afterwards.
    int max_size = EVP_PKEY_get_size(key);
    if (max_size <= 0) {
        return std::vector<uint8_t>();
    }
    std::vector<uint8_t> signature(static_cast<size_t>(max_size));
    size_t length = signature.size();
    if (EVP_DigestSignFinal(ctx, signature.data(), &length) != 1) {
        return std::vector<uint8_t>();
    }
    signature.resize(length);
    return signature;
}

}  // namespace

std::vector<uint8_t> sign(const void* data, size_t size, Sha2::Type sha, EVP_PKEY* key) {
    // A null buffer is refused even with size 0; to sign an empty message, pass a non-null
    // pointer.
    if ((data == nullptr) || (key == nullptr)) {
        return std::vector<uint8_t>();
    }
    detail::ErrorStackGuard errors;
    detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || (EVP_DigestSignInit(ctx.get(), nullptr, signatureDigest(sha), nullptr, key) != 1) ||
        (EVP_DigestSignUpdate(ctx.get(), data, size) != 1)) {
        return std::vector<uint8_t>();
    }
    return finishSign(ctx.get(), key);
}

std::vector<uint8_t> sign(const std::string& filepath, Sha2::Type sha, EVP_PKEY* key) {
    if (key == nullptr) {
        return std::vector<uint8_t>();
    }
    detail::ErrorStackGuard errors;
    detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || (EVP_DigestSignInit(ctx.get(), nullptr, signatureDigest(sha), nullptr, key) != 1)) {
        return std::vector<uint8_t>();
    }
    // Capturing the context by reference is fine because feedFile() calls the consumer only before
    // it returns.
    bool fed = feedFile(filepath, [&ctx](const void* piece, size_t size) {
        return EVP_DigestSignUpdate(ctx.get(), piece, size) == 1;
    });
    // A read error part way must not lead to a signature over only the first part of the file.
    return fed ? finishSign(ctx.get(), key) : std::vector<uint8_t>();
}

bool verify(const std::vector<uint8_t>& signature, const void* data, size_t size, Sha2::Type sha,
            EVP_PKEY* key) {
    if (signature.empty() || (data == nullptr) || (key == nullptr)) {
        return false;
    }
    detail::ErrorStackGuard errors;
    detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // OpenSSL returns 0 for a signature that does not match and may return a negative value for
    // other errors; comparing with 1 turns both into false.
    return ctx && (EVP_DigestVerifyInit(ctx.get(), nullptr, signatureDigest(sha), nullptr, key) == 1) &&
           (EVP_DigestVerifyUpdate(ctx.get(), data, size) == 1) &&
           (EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1);
}

bool verify(const std::vector<uint8_t>& signature, const std::string& filepath, Sha2::Type sha,
            EVP_PKEY* key) {
    if (signature.empty() || (key == nullptr)) {
        return false;
    }
    detail::ErrorStackGuard errors;
    detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || (EVP_DigestVerifyInit(ctx.get(), nullptr, signatureDigest(sha), nullptr, key) != 1)) {
        return false;
    }
    bool fed = feedFile(filepath, [&ctx](const void* piece, size_t size) {
        return EVP_DigestVerifyUpdate(ctx.get(), piece, size) == 1;
    });
    // The signature is checked only after the complete file was fed, so an unreadable file gives
    // the same false as a mismatch.
    return fed && (EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1);
}

}  // namespace ocpp::x509
