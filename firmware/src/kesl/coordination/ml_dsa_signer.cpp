/*
 * Wraps PQClean's ML-DSA-65 functions and supplies the random bytes they ask for.
 * PQCLEAN_randombytes has no context argument, so the class passes its input through the
 * thread-local t_feed: fromSeed points it at the seed for one key derivation, and
 * DeterministicScope switches it to zeros. Failures come back through the same record. sign needs
 * a key from fromSeed or generate, while verify works on its arguments alone.
 */
#include "kesl/coordination/ml_dsa_signer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

extern "C" {
#include "api.h"
}

namespace {

// What PQCLEAN_randombytes hands out on this thread: the seed during key derivation, zeros in
// the deterministic test mode, otherwise OpenSSL's randomness.
struct RandomFeed {
    // Set only while fromSeed runs; points into m_seed and advances as bytes are handed out.
    uint8_t const* seed = nullptr;
    size_t seedLeft = 0;
    // A count and not a flag, so nested scopes on one thread end with the outermost one.
    int deterministic = 0;
    bool failed = false;
};
// Per thread, so a derivation here cannot feed its seed to a signature being made on another
// thread.
thread_local RandomFeed t_feed;

}  // namespace

// The randomness of the ML-DSA code (its own declaration is in PQClean's randombytes.h).
extern "C" int PQCLEAN_randombytes(uint8_t* output, size_t n) {
    RandomFeed& feed = t_feed;
    // The seed is tested before the deterministic mode, so a key derived inside a
    // DeterministicScope still comes from its seed.
    if (feed.seed != nullptr) {
        if (n > feed.seedLeft) {
            std::memset(output, 0, n);
            feed.failed = true;
            return -1;
        }
        std::memcpy(output, feed.seed, n);
        feed.seed += n;
        feed.seedLeft -= n;
        return 0;
    }
    if (feed.deterministic > 0) {
        std::memset(output, 0, n);
        return 0;
    }
    if (!kesl::coordination::MlDsaSigner::randomBytes(output, n)) {
        // The code ignores the result: zeros keep the signature valid (the deterministic
        // variant); the caller reports the failure.
        std::memset(output, 0, n);
        feed.failed = true;
        return -1;
    }
    return 0;
}

namespace kesl::coordination {

MlDsaSigner::~MlDsaSigner() { clear(); }

void MlDsaSigner::clear() {
    OPENSSL_cleanse(m_seed.data(), m_seed.size());
    // Wiped before the vector is cleared, because clear() only drops the size and leaves the bytes
    // in the buffer.
    if (!m_secretKey.empty()) OPENSSL_cleanse(m_secretKey.data(), m_secretKey.size());
    m_secretKey.clear();
    m_publicKey.clear();
    m_hasKey = false;
}

bool MlDsaSigner::fromSeed(uint8_t const* seed, size_t length) {
    // The old key goes first, so a refused seed also leaves the signer without one. `seed` must
    // not point at this object's own seed(), which is zeroed before the copy.
    clear();
    if (seed == nullptr || length != SEED_BYTES) return false;
    std::memcpy(m_seed.data(), seed, SEED_BYTES);
    m_publicKey.resize(PUBLIC_KEY_BYTES);
    m_secretKey.resize(SECRET_KEY_BYTES);
    RandomFeed& feed = t_feed;
    feed.seed = m_seed.data();
    feed.seedLeft = SEED_BYTES;
    feed.failed = false;
    const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(m_publicKey.data(), m_secretKey.data());
    // Leftover seed bytes count as failure too: the key pair must have consumed all 32.
    const bool ok = rc == 0 && !feed.failed && feed.seedLeft == 0;
    // Without this reset a later sign() on this thread would draw from the spent seed instead of
    // fresh randomness.
    feed.seed = nullptr;
    feed.seedLeft = 0;
    feed.failed = false;
    if (!ok) {
        clear();
        return false;
    }
    m_hasKey = true;
    return true;
}

bool MlDsaSigner::generate() {
    std::array<uint8_t, SEED_BYTES> seed{};
    const bool ok = randomBytes(seed.data(), seed.size()) && fromSeed(seed.data(), seed.size());
    OPENSSL_cleanse(seed.data(), seed.size());
    return ok;
}

bool MlDsaSigner::sign(uint8_t const* data, size_t length, std::vector<uint8_t>& signature) const {
    if (!m_hasKey || (data == nullptr && length > 0)) return false;
    // Gives the library a valid address when an empty message is passed as null.
    static const uint8_t kEmpty = 0;
    signature.resize(SIGNATURE_BYTES);
    size_t written = 0;
    RandomFeed& feed = t_feed;
    feed.failed = false;
    const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(signature.data(), &written,
                                                               data != nullptr ? data : &kEmpty, length,
                                                               m_secretKey.data());
    const bool ok = rc == 0 && !feed.failed && written == SIGNATURE_BYTES;
    feed.failed = false;
    if (!ok) {
        signature.clear();
        return false;
    }
    return true;
}

bool MlDsaSigner::verify(std::vector<uint8_t> const& publicKey, uint8_t const* data, size_t length,
                         std::vector<uint8_t> const& signature) {
    if (publicKey.size() != PUBLIC_KEY_BYTES || signature.size() != SIGNATURE_BYTES) return false;
    if (data == nullptr && length > 0) return false;
    static const uint8_t kEmpty = 0;
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(signature.data(), signature.size(),
                                                    data != nullptr ? data : &kEmpty, length,
                                                    publicKey.data()) == 0;
}

bool MlDsaSigner::randomBytes(uint8_t* out, size_t length) {
    if (length == 0) return true;
    // RAND_bytes takes an int, so a longer request is refused rather than narrowed.
    if (out == nullptr || length > static_cast<size_t>(INT32_MAX)) return false;
    return RAND_bytes(out, static_cast<int>(length)) == 1;
}

MlDsaSigner::DeterministicScope::DeterministicScope() { ++t_feed.deterministic; }
MlDsaSigner::DeterministicScope::~DeterministicScope() { --t_feed.deterministic; }

}  // namespace kesl::coordination
