// Certificates, certificate requests and keys from PEM text, DER bytes wrapped as PEM, and
// base64. The first byte picks the reader; the rest is its input. A document that reads
// reads again from the PEM it keeps; base64 decodes, encodes and decodes to the same bytes.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/x509/base64.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "tools/x509/private_key.h"

namespace {

// Wraps raw DER bytes in the PEM armour of label, so the PEM readers can be fed binary input. The
// base64 body is cut into lines of 64 characters, the last one shorter: 100 bytes of DER give 136
// characters, so lines of 64, 64 and 8.
std::string pemOf(const std::string& der, const char* label) {
    std::string pem = std::string("-----BEGIN ") + label + "-----\n";
    const std::string body = ocpp::x509::base64::encode(der.data(), der.size());
    for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    return pem + "-----END " + label + "-----\n";
}

template <typename Document>
void readBack(const std::string& pem) {
    const Document document(pem);
    // Refusing the input is a normal outcome; only a document that was accepted has to survive the
    // round trip.
    if (!document.isValid()) return;
    const Document back(document.pem());
    // Subjects are compared, not PEM texts, so the kept PEM may differ in layout from the input.
    kesl::fuzz::check(back.isValid() && back.subjectString() == document.subjectString(),
                      "document does not read back from its PEM");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no reader to pick.
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A byte of 13 gives 1, a certificate from DER; a remainder of 5 falls to the base64 case.
    switch (data[0] % 6) {
        case 0:
            readBack<ocpp::x509::Certificate>(input);
            break;
        case 1:
            readBack<ocpp::x509::Certificate>(pemOf(input, "CERTIFICATE"));
            break;
        case 2:
            readBack<ocpp::x509::CertificateRequest>(input);
            break;
        case 3:
            readBack<ocpp::x509::CertificateRequest>(pemOf(input, "CERTIFICATE REQUEST"));
            break;
        case 4: {
            const ocpp::x509::PrivateKey key(input, "");
            if (key.isValid()) {
                const ocpp::x509::PrivateKey back(key.privatePemUnencrypted(), "");
                // The public halves stand for the keys here: the same public PEM means the same
                // key pair.
                kesl::fuzz::check(back.isValid() && back.publicPem() == key.publicPem(),
                                  "private key does not read back");
            }
            break;
        }
        default: {
            const std::vector<uint8_t> bytes = ocpp::x509::base64::decode(input);
            const std::string encoded = ocpp::x509::base64::encode(bytes.data(), bytes.size());
            // Bytes are compared, not texts, as the input need not be spelled the way encode
            // writes it.
            kesl::fuzz::check(ocpp::x509::base64::decode(encoded) == bytes, "base64 does not read back:", encoded);
            break;
        }
    }
    return 0;
}
