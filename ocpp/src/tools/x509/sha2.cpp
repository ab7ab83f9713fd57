/*
 * Computes SHA-2 digests in steps over one reusable OpenSSL context. init() opens a digest,
 * update() may follow many times, and finalize() closes it; m_started records whether one is open,
 * and m_result keeps the last finished value between runs.
 */
#include "tools/x509/sha2.h"

#include "tools/x509/openssl_utils.h"

namespace ocpp::x509 {

Sha2::Sha2(Type type)
    : m_ctx(EVP_MD_CTX_new()),
      m_md(detail::sha2Digest(static_cast<int>(type))),
      m_started(false),
      m_result() {
    // Fixes the result at 32, 48 or 64 bytes, the length finalize() checks against. Until a digest
    // finishes, the result is all zeros.
    m_result.resize(static_cast<size_t>(EVP_MD_get_size(static_cast<const EVP_MD*>(m_md))), 0);
}

Sha2::~Sha2() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

bool Sha2::init() {
    detail::ErrorStackGuard errors;
    m_started = (m_ctx != nullptr) && (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx),
                                                         static_cast<const EVP_MD*>(m_md), nullptr) == 1);
    return m_started;
}

bool Sha2::update(const void* data, size_t size) {
    // OpenSSL dereferences a null update function on a context without a digest
    if (!m_started || ((data == nullptr) && (size != 0))) {
        return false;
    }
    detail::ErrorStackGuard errors;
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size) == 1;
}

std::vector<uint8_t> Sha2::finalize() {
    // A second call without init() skips this block and returns the same result again.
    if (m_started) {
        detail::ErrorStackGuard errors;
        unsigned int size = 0;
        std::vector<uint8_t> result(m_result.size(), 0);
        if ((EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), result.data(), &size) == 1) &&
            (size == result.size())) {
            m_result = result;
        }
        m_started = false;
    }
    return m_result;
}

std::vector<uint8_t> Sha2::compute(const void* data, size_t size) {
    // A null pointer with size 0 is accepted and gives the digest of empty input.
    if (init() && update(data, size)) {
        return finalize();
    }
    // Closes a digest that failed part way, so a later finalize() does not finish it.
    m_started = false;
    return std::vector<uint8_t>();
}

std::string Sha2::resultString() const { return detail::toHex(m_result.data(), m_result.size(), ""); }

}  // namespace ocpp::x509
