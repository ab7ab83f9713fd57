#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kesl/coordination/ml_dsa_signer.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace kesl::coordination {

inline constexpr char const* PQ_SIG_ALGORITHM = "ML-DSA-65";

// A station's ML-DSA-65 key pair with the random-value and base64 work of the coordination
// messages. Peers are checked with their own public keys (static operations); this object
// signs with the station's key.
//
// The lock guards the key for the operations that take it (load, generate, signChallenge,
// hasKey, publicKeyBase64); signData and cleanup take none: their callers hold it.
class PQAuthenticator {
public:
    PQAuthenticator();
    PQAuthenticator(PQAuthenticator const&) = delete;
    PQAuthenticator& operator=(PQAuthenticator const&) = delete;

    // A key pair from a fresh random seed (not stored).
    bool generateKeyPair();
    // The key pair of a stored 32-byte seed.
    bool loadKeyPair(uint8_t const* seed, size_t length);
    void cleanup();

    bool hasKey() const;
    // Base64 of the public key; empty without a key.
    zyl::String publicKeyBase64() const;
    std::vector<uint8_t> publicKey() const;

    // False without a key. Takes no lock.
    bool signData(uint8_t const* data, size_t length, std::vector<uint8_t>& signature) const;
    // True only for a valid signature under `publicKey`.
    static bool verifyData(std::vector<uint8_t> const& publicKey, uint8_t const* data, size_t length,
                           std::vector<uint8_t> const& signature);

    // Standard alphabet with "=" padding, one line.
    static zyl::String base64Encode(uint8_t const* data, size_t length);
    // Empty for text that is not canonical base64.
    static std::vector<uint8_t> base64Decode(zyl::String const& text);
    // 16 random bytes as 32 lowercase hex digits; empty when the random source fails.
    static zyl::String generateNonce();
    // 32 random bytes in base64 (44 characters); empty when the random source fails.
    static zyl::String generateChallenge();
    // Short fingerprint of a public key for log lines: the first 8 bytes of its SHA-256, hex.
    static zyl::String fingerprint(std::vector<uint8_t> const& publicKey);

    // Under the lock: base64 signature over the decoded challenge; empty without a key or for
    // a challenge that is not base64.
    zyl::String signChallenge(zyl::String const& challenge) const;
    // The challenge answer checked with the answering station's public key.
    static bool verifyResponse(zyl::String const& challenge, zyl::String const& signature,
                               std::vector<uint8_t> const& publicKey);

    zyl::Mutex& lock() const { return m_lock; }

private:
    mutable zyl::Mutex m_lock;
    MlDsaSigner m_signer;
};

}  // namespace kesl::coordination
