#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesl::coordination {

// ML-DSA-65 (pure, empty context) keys and signatures. The key pair derives from a 32-byte
// seed, so the seed alone is the station's secret. Signing is hedged with fresh randomness
// from OpenSSL's RAND_bytes.
class MlDsaSigner {
public:
    static constexpr size_t SEED_BYTES = 32;
    static constexpr size_t PUBLIC_KEY_BYTES = 1952;
    static constexpr size_t SECRET_KEY_BYTES = 4032;
    static constexpr size_t SIGNATURE_BYTES = 3309;

    MlDsaSigner() = default;
    ~MlDsaSigner();
    MlDsaSigner(MlDsaSigner const&) = delete;
    MlDsaSigner& operator=(MlDsaSigner const&) = delete;

    // Derives the key pair from the seed; false (and no key) for a seed of another length.
    bool fromSeed(uint8_t const* seed, size_t length);
    // A fresh random seed and its key pair; false when the random source fails.
    bool generate();
    // Forgets the keys; the secret parts are wiped.
    void clear();

    bool hasKey() const { return m_hasKey; }
    std::vector<uint8_t> const& publicKey() const { return m_publicKey; }
    std::array<uint8_t, SEED_BYTES> const& seed() const { return m_seed; }

    // False without a key or when the random source fails.
    bool sign(uint8_t const* data, size_t length, std::vector<uint8_t>& signature) const;
    // True only for a valid signature of `data` under `publicKey`.
    static bool verify(std::vector<uint8_t> const& publicKey, uint8_t const* data, size_t length,
                       std::vector<uint8_t> const& signature);

    // Random bytes from OpenSSL; false when the source fails.
    static bool randomBytes(uint8_t* out, size_t length);

    // Test seam: while one lives, signatures made on its thread use zero randomness, which
    // makes them deterministic (the form other implementations reproduce byte for byte).
    class DeterministicScope {
    public:
        DeterministicScope();
        ~DeterministicScope();
        DeterministicScope(DeterministicScope const&) = delete;
        DeterministicScope& operator=(DeterministicScope const&) = delete;
    };

private:
    bool m_hasKey = false;
    std::array<uint8_t, SEED_BYTES> m_seed{};
    std::vector<uint8_t> m_publicKey;
    std::vector<uint8_t> m_secretKey;
};

}  // namespace kesl::coordination
