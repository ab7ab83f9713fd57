#ifndef OCPP_X509_SHA2_H
#define OCPP_X509_SHA2_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ocpp::x509 {

/** SHA-256, SHA-384 or SHA-512 digest with a hexadecimal result */
class Sha2 {
public:
    enum class Type { SHA256 = 0, SHA384 = 1, SHA512 = 2 };

    explicit Sha2(Type type);
    virtual ~Sha2();

    Sha2(const Sha2&) = delete;
    Sha2& operator=(const Sha2&) = delete;

    /** Starts a new digest */
    bool init();
    /** Feeds bytes into the digest started by init() */
    bool update(const void* data, size_t size);
    /** Ends the digest and returns the result; without a started digest the previous result */
    std::vector<uint8_t> finalize();
    /** init(), update() with the whole buffer, finalize(); empty when the digest fails */
    std::vector<uint8_t> compute(const void* data, size_t size);

    /** Last result as lowercase hexadecimal, no separator */
    std::string resultString() const;

private:
    void* m_ctx;
    const void* m_md;
    bool m_started;
    std::vector<uint8_t> m_result;
};

}  // namespace ocpp::x509

#endif  // OCPP_X509_SHA2_H
