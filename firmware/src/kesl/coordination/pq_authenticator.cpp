/*
 * Holds the station's signing key and does the byte work around it: signing, checking, base64,
 * nonces, challenges and fingerprints. A key is made fresh or from a seed, and signing needs one
 * of the two first. Coordination messages are signed through signData with the lock taken by the
 * caller, while signChallenge takes the lock itself. Checking is static and uses the public key
 * handed in, so it touches neither the lock nor the station's key.
 */
#include "kesl/coordination/pq_authenticator.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "log/logging.h"

namespace kesl::coordination {

PQAuthenticator::PQAuthenticator() { LOG_INFO("[PQAuth] {} available", PQ_SIG_ALGORITHM); }

bool PQAuthenticator::generateKeyPair() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // The old pair is cleared before the new one is made, so a failed attempt leaves no earlier
    // key to sign with.
    cleanup();
    if (!m_signer.generate()) {
        LOG_ERROR("[PQAuth] Failed to generate {} key pair", PQ_SIG_ALGORITHM);
        return false;
    }
    LOG_INFO("[PQAuth] Generated {} key pair", PQ_SIG_ALGORITHM);
    return true;
}

bool PQAuthenticator::loadKeyPair(uint8_t const* seed, size_t length) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    cleanup();
    if (!m_signer.fromSeed(seed, length)) {
        LOG_ERROR("[PQAuth] Failed to generate {} key pair", PQ_SIG_ALGORITHM);
        return false;
    }
    return true;
}

void PQAuthenticator::cleanup() { m_signer.clear(); }

bool PQAuthenticator::hasKey() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_signer.hasKey();
}

zyl::String PQAuthenticator::publicKeyBase64() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (!m_signer.hasKey()) return zyl::String();
    return base64Encode(m_signer.publicKey().data(), m_signer.publicKey().size());
}

// Returns a copy made under the lock, so the caller's bytes stay unchanged when the key is
// replaced.
std::vector<uint8_t> PQAuthenticator::publicKey() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_signer.publicKey();
}

bool PQAuthenticator::signData(uint8_t const* data, size_t length, std::vector<uint8_t>& signature) const {
    return m_signer.sign(data, length, signature);
}

bool PQAuthenticator::verifyData(std::vector<uint8_t> const& publicKey, uint8_t const* data, size_t length,
                                 std::vector<uint8_t> const& signature) {
    return MlDsaSigner::verify(publicKey, data, length, signature);
}

zyl::String PQAuthenticator::base64Encode(uint8_t const* data, size_t length) {
    if (length == 0) return zyl::String();
    // Each started group of 3 bytes gives 4 characters, and the encoder adds a closing NUL: 32
    // bytes need 4 * 11 + 1 = 45, and the 44 characters without the NUL are returned.
    std::vector<unsigned char> out(4 * ((length + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(out.data(), data, static_cast<int>(length));
    if (written < 0) return zyl::String();
    return zyl::String(reinterpret_cast<char const*>(out.data()), static_cast<size_t>(written));
}

std::vector<uint8_t> PQAuthenticator::base64Decode(zyl::String const& text) {
    const size_t n = text.length();
    if (n == 0 || n % 4 != 0) return {};
    std::vector<uint8_t> out(n / 4 * 3);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(text.c_str()), static_cast<int>(n));
    if (written < 0) return {};
    // The block decoder counts the bytes of the "=" padding too.
    size_t padding = 0;
    if (text[n - 1] == '=') ++padding;
    if (n >= 2 && text[n - 2] == '=') ++padding;
    // For 44 characters ending in one "=" the decoder reports 33 bytes, and 33 - 1 = 32 remain.
    // The comparison that follows refuses sloppy spellings: "QR==" gives the byte 0x41, which
    // encodes to "QQ==".
    out.resize(static_cast<size_t>(written) - padding);
    // Only the canonical form decodes: it must encode back to the same text.
    if (base64Encode(out.data(), out.size()) != text) return {};
    return out;
}

zyl::String PQAuthenticator::generateNonce() {
    uint8_t bytes[16];
    if (!MlDsaSigner::randomBytes(bytes, sizeof(bytes))) return zyl::String();
    static const char* digits = "0123456789abcdef";
    char out[32];
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return zyl::String(out, sizeof(out));
}

zyl::String PQAuthenticator::generateChallenge() {
    uint8_t bytes[32];
    if (!MlDsaSigner::randomBytes(bytes, sizeof(bytes))) {
        LOG_ERROR("[PQAuth] Failed to generate random challenge");
        return zyl::String();
    }
    return base64Encode(bytes, sizeof(bytes));
}

zyl::String PQAuthenticator::fingerprint(std::vector<uint8_t> const& publicKey) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(publicKey.data(), publicKey.size(), digest);
    static const char* digits = "0123456789abcdef";
    char out[16];
    // Takes 8 of the 32 digest bytes, which fills the 16 characters of out.
    for (size_t i = 0; i < 8; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    return zyl::String(out, sizeof(out));
}

// Signs the decoded bytes, not the base64 text; verifyResponse decodes in the same way, so both
// sides work on the same bytes.
zyl::String PQAuthenticator::signChallenge(zyl::String const& challenge) const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (!m_signer.hasKey()) return zyl::String();
    const std::vector<uint8_t> bytes = base64Decode(challenge);
    if (bytes.empty()) return zyl::String();
    std::vector<uint8_t> signature;
    if (!m_signer.sign(bytes.data(), bytes.size(), signature)) return zyl::String();
    return base64Encode(signature.data(), signature.size());
}

bool PQAuthenticator::verifyResponse(zyl::String const& challenge, zyl::String const& signature,
                                     std::vector<uint8_t> const& publicKey) {
    const std::vector<uint8_t> bytes = base64Decode(challenge);
    const std::vector<uint8_t> sig = base64Decode(signature);
    // Text that does not decode counts as a failed answer, so an empty challenge or signature does
    // not reach the check.
    if (bytes.empty() || sig.empty()) return false;
    return verifyData(publicKey, bytes.data(), bytes.size(), sig);
}

}  // namespace kesl::coordination
