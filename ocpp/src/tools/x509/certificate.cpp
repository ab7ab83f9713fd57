#include "tools/x509/certificate.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "tools/x509/certificate_request.h"
#include "tools/x509/openssl_utils.h"
#include "tools/x509/private_key.h"
#include "tools/x509/signature.h"

namespace ocpp::x509 {

namespace {

using X509Stack = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

// The stack borrows its certificates
void freeBorrowedStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

using ExtensionStack = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

void freeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

/** Adds an issuer alternative name extension carrying the names of a subject alternative name extension */
bool addIssuerAltNameFrom(X509* certificate, X509_EXTENSION* subject_alt_name) {
    detail::X509ExtPtr issuer_alt_name(X509_EXTENSION_create_by_NID(
        nullptr, NID_issuer_alt_name, X509_EXTENSION_get_critical(subject_alt_name),
        X509_EXTENSION_get_data(subject_alt_name)));
    return issuer_alt_name && (X509_add_ext(certificate, issuer_alt_name.get(), -1) == 1);
}

/** 20 random bytes as a positive serial number of exactly 20 octets */
bool setRandomSerial(X509* certificate) {
    unsigned char bytes[20];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return false;
    }
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    std::unique_ptr<BIGNUM, detail::Deleter<BIGNUM, BN_free>> number(
        BN_bin2bn(bytes, sizeof(bytes), nullptr));
    return number && (BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr);
}

}  // namespace

Certificate::Certificate(const std::filesystem::path& path)
    : X509Document(path),
      m_pem_chain(),
      m_certificate_chain(),
      m_serial_number(),
      m_serial_number_string(),
      m_serial_number_hex_string(),
      m_validity_from(0),
      m_validity_to(0),
      m_issuer(),
      m_issuer_string(),
      m_issuer_der(),
      m_is_self_signed(false) {
    extractPemChain();
}

Certificate::Certificate(const std::string& pem)
    : X509Document(pem),
      m_pem_chain(),
      m_certificate_chain(),
      m_serial_number(),
      m_serial_number_string(),
      m_serial_number_hex_string(),
      m_validity_from(0),
      m_validity_to(0),
      m_issuer(),
      m_issuer_string(),
      m_issuer_der(),
      m_is_self_signed(false) {
    extractPemChain();
}

Certificate::Certificate(const CertificateRequest& certificate_request, const Certificate& issuer,
                         const PrivateKey& issuer_private_key, Sha2::Type sha, unsigned int days)
    : Certificate(std::string()) {
    if (issuer.object() != nullptr) {
        convertCertificateRequest(certificate_request.object(), issuer.object(), issuer_private_key.object(),
                                  sha, days);
    }
}

Certificate::Certificate(const CertificateRequest& certificate_request, const PrivateKey& private_key,
                         Sha2::Type sha, unsigned int days)
    : Certificate(std::string()) {
    convertCertificateRequest(certificate_request.object(), nullptr, private_key.object(), sha, days);
}

Certificate::Certificate(const Certificate& copy)
    : X509Document(copy),
      m_pem_chain(copy.m_pem_chain),
      m_certificate_chain(copy.m_certificate_chain),
      m_serial_number(copy.m_serial_number),
      m_serial_number_string(copy.m_serial_number_string),
      m_serial_number_hex_string(copy.m_serial_number_hex_string),
      m_validity_from(copy.m_validity_from),
      m_validity_to(copy.m_validity_to),
      m_issuer(copy.m_issuer),
      m_issuer_string(copy.m_issuer_string),
      m_issuer_der(copy.m_issuer_der),
      m_is_self_signed(copy.m_is_self_signed) {
    detail::ErrorStackGuard errors;
    m_openssl_object = copy.m_openssl_object ? X509_dup(static_cast<X509*>(copy.m_openssl_object)) : nullptr;
}

Certificate::Certificate(Certificate&& other) noexcept : Certificate(std::string()) { swap(other); }

Certificate& Certificate::operator=(const Certificate& copy) {
    if (this != &copy) {
        Certificate tmp(copy);
        swap(tmp);
    }
    return *this;
}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
    if (this != &other) {
        swap(other);
    }
    return *this;
}

Certificate::~Certificate() { X509_free(static_cast<X509*>(m_openssl_object)); }

void Certificate::swap(Certificate& other) noexcept {
    using std::swap;
    swapDocument(other);
    swap(m_pem_chain, other.m_pem_chain);
    swap(m_certificate_chain, other.m_certificate_chain);
    swap(m_serial_number, other.m_serial_number);
    swap(m_serial_number_string, other.m_serial_number_string);
    swap(m_serial_number_hex_string, other.m_serial_number_hex_string);
    swap(m_validity_from, other.m_validity_from);
    swap(m_validity_to, other.m_validity_to);
    swap(m_issuer, other.m_issuer);
    swap(m_issuer_string, other.m_issuer_string);
    swap(m_issuer_der, other.m_issuer_der);
    swap(m_is_self_signed, other.m_is_self_signed);
}

bool Certificate::verify(const std::vector<Certificate>& ca_list) const {
    return m_is_valid && verify(*this, ca_list, nullptr);
}

bool Certificate::verify(const std::vector<Certificate>& ca_list, std::time_t at) const {
    return m_is_valid && verify(*this, ca_list, &at);
}

bool Certificate::verify(const std::vector<uint8_t>& signature, const void* buffer, size_t size,
                         Sha2::Type sha) const {
    return ocpp::x509::verify(signature, buffer, size, sha,
                              X509_get0_pubkey(static_cast<const X509*>(m_openssl_object)));
}

bool Certificate::verify(const std::vector<uint8_t>& signature, const std::string& filepath,
                         Sha2::Type sha) const {
    return ocpp::x509::verify(signature, filepath, sha,
                              X509_get0_pubkey(static_cast<const X509*>(m_openssl_object)));
}

void* Certificate::loadX509(const std::string& pem) const {
    detail::BioPtr bio = detail::memoryBio(pem);
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

void Certificate::extractPemChain() {
    static const std::string MARKER = "-----";
    const std::string& pem = m_pem;
    size_t pos = 0;
    for (;;) {
        size_t begin_open = pem.find(MARKER, pos);
        if (begin_open == std::string::npos) {
            break;
        }
        size_t begin_close = pem.find(MARKER, begin_open + MARKER.size());
        if (begin_close == std::string::npos) {
            break;
        }
        size_t end_open = pem.find(MARKER, begin_close + MARKER.size());
        if (end_open == std::string::npos) {
            break;
        }
        size_t end_close = pem.find(MARKER, end_open + MARKER.size());
        if (end_close == std::string::npos) {
            break;
        }
        pos = end_close + MARKER.size();
        m_pem_chain.push_back(pem.substr(begin_open, pos - begin_open));
    }
    if (m_pem_chain.empty()) {
        return;
    }

    readInfos();

    if (m_pem_chain.size() > 1) {
        m_certificate_chain.reserve(m_pem_chain.size());
        for (const auto& block : m_pem_chain) {
            m_certificate_chain.emplace_back(block);
        }
    } else {
        m_certificate_chain.push_back(*this);
    }
}

void Certificate::readInfos() {
    detail::ErrorStackGuard errors;
    detail::X509Ptr certificate(static_cast<X509*>(loadX509(m_pem)));
    if (!certificate) {
        return;
    }
    X509* x509 = certificate.get();
    m_is_valid = true;

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
    if (serial != nullptr) {
        const unsigned char* data = ASN1_STRING_get0_data(serial);
        int size = ASN1_STRING_length(serial);
        if ((data != nullptr) && (size > 0)) {
            m_serial_number.assign(data, data + size);
        }
    }
    m_serial_number_string = detail::toHex(m_serial_number.data(), m_serial_number.size(), ":");
    m_serial_number_hex_string = detail::toHex(m_serial_number.data(), m_serial_number.size(), "");

    m_validity_from = convertAsn1Time(X509_get0_notBefore(x509));
    m_validity_to = convertAsn1Time(X509_get0_notAfter(x509));

    const X509_NAME* issuer_name = X509_get_issuer_name(x509);
    m_issuer_string = convertX509Name(issuer_name);
    parseSubjectString(issuer_name, m_issuer);
    const unsigned char* der = nullptr;
    size_t der_size = 0;
    if ((X509_NAME_get0_der(issuer_name, &der, &der_size) == 1) && (der != nullptr)) {
        m_issuer_der.assign(der, der + der_size);
    }

    const X509_NAME* subject_name = X509_get_subject_name(x509);
    m_subject_string = convertX509Name(subject_name);
    parseSubjectString(subject_name, m_subject);

    // Issuer name, key identifiers and the signature made with the certificate's own key
    m_is_self_signed = (X509_self_signed(x509, 1) == 1);

    int digest_nid = NID_undef;
    if (X509_get_signature_info(x509, &digest_nid, nullptr, nullptr, nullptr) == 1) {
        m_signature_hash = detail::shortName(digest_nid);
    }
    m_signature_algo = detail::shortName(X509_get_signature_nid(x509));

    parsePublicKey(X509_get0_pubkey(x509));

    int extension_count = X509_get_ext_count(x509);
    for (int i = 0; i < extension_count; i++) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        if (extension == nullptr) {
            continue;
        }
        int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
        m_extension_names.push_back(detail::longName(nid));
        switch (nid) {
            case NID_issuer_alt_name:
                m_extensions.issuerAltNames =
                    convertGeneralNames(X509_get_ext_d2i(x509, NID_issuer_alt_name, nullptr, nullptr));
                break;
            case NID_subject_alt_name:
                m_extensions.subjectAltNames =
                    convertGeneralNames(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
                break;
            case NID_basic_constraints: {
                detail::BasicConstraintsPtr constraints(
                    static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(extension)));
                if (constraints) {
                    m_extensions.basicConstraints.present = true;
                    if (constraints->ca) {
                        m_extensions.basicConstraints.isCa = true;
                        if (constraints->pathlen != nullptr) {
                            long length = ASN1_INTEGER_get(constraints->pathlen);
                            m_extensions.basicConstraints.pathLength =
                                (length > 0) ? static_cast<unsigned int>(std::min<long>(length, UINT_MAX))
                                             : 0;
                        }
                    }
                }
                break;
            }
            default:
                break;
        }
    }

    m_openssl_object = certificate.release();
}

void Certificate::convertCertificateRequest(const void* request, const void* issuer, const void* key,
                                            Sha2::Type sha, unsigned int days) {
    // OpenSSL reads these objects through non-const pointers without changing them
    auto* x509_request = const_cast<X509_REQ*>(static_cast<const X509_REQ*>(request));
    auto* issuer_x509 = const_cast<X509*>(static_cast<const X509*>(issuer));
    auto* signing_key = const_cast<EVP_PKEY*>(static_cast<const EVP_PKEY*>(key));
    if ((x509_request == nullptr) || (signing_key == nullptr)) {
        return;
    }
    detail::ErrorStackGuard errors;

    detail::X509Ptr certificate(X509_new());
    X509* x509 = certificate.get();
    EVP_PKEY* public_key = X509_REQ_get0_pubkey(x509_request);
    if (!x509 || (public_key == nullptr) || (X509_set_version(x509, X509_VERSION_3) != 1) ||
        (X509_gmtime_adj(X509_getm_notBefore(x509), 0) == nullptr) ||
        (X509_gmtime_adj(X509_getm_notAfter(x509), static_cast<long>(days) * 86400L) == nullptr) ||
        !setRandomSerial(x509)) {
        return;
    }
    const X509_NAME* issuer_name =
        issuer_x509 ? X509_get_subject_name(issuer_x509) : X509_REQ_get_subject_name(x509_request);
    if ((X509_set_issuer_name(x509, issuer_name) != 1) ||
        (X509_set_subject_name(x509, X509_REQ_get_subject_name(x509_request)) != 1) ||
        (X509_set_pubkey(x509, public_key) != 1)) {
        return;
    }

    ExtensionStack extensions(X509_REQ_get_extensions(x509_request), freeExtensions);
    int count = extensions ? sk_X509_EXTENSION_num(extensions.get()) : 0;
    for (int i = 0; i < count; i++) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
        if (X509_add_ext(x509, extension, -1) != 1) {
            return;
        }
        if ((issuer_x509 == nullptr) &&
            (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_subject_alt_name) &&
            !addIssuerAltNameFrom(x509, extension)) {
            return;
        }
    }
    if (issuer_x509 != nullptr) {
        int index = X509_get_ext_by_NID(issuer_x509, NID_subject_alt_name, -1);
        if ((index >= 0) && !addIssuerAltNameFrom(x509, X509_get_ext(issuer_x509, index))) {
            return;
        }
    }

    if (X509_sign(x509, signing_key, detail::sha2Digest(static_cast<int>(sha))) <= 0) {
        return;
    }
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || (PEM_write_bio_X509(bio.get(), x509) != 1)) {
        return;
    }
    m_pem = detail::bioToString(bio.get());
    extractPemChain();
}

bool Certificate::verify(const Certificate& certificate, const std::vector<Certificate>& ca_list,
                         const std::time_t* at) {
    auto* target = const_cast<X509*>(static_cast<const X509*>(certificate.object()));
    if (target == nullptr) {
        return false;
    }
    detail::ErrorStackGuard errors;
    detail::X509StorePtr store(X509_STORE_new());
    X509Stack untrusted(sk_X509_new_null(), freeBorrowedStack);
    if (!store || !untrusted) {
        return false;
    }
    for (const auto& ca : ca_list) {
        auto* x509 = const_cast<X509*>(static_cast<const X509*>(ca.object()));
        if (x509 == nullptr) {
            continue;
        }
        bool added = ca.isSelfSigned() ? (X509_STORE_add_cert(store.get(), x509) == 1)
                                       : (sk_X509_push(untrusted.get(), x509) > 0);
        if (!added) {
            return false;
        }
    }
    // The rest of the certificate's own text may only supply intermediates, never trust
    const auto& chain = certificate.certificateChain();
    for (size_t i = 1; i < chain.size(); i++) {
        auto* x509 = const_cast<X509*>(static_cast<const X509*>(chain[i].object()));
        if ((x509 != nullptr) && (sk_X509_push(untrusted.get(), x509) <= 0)) {
            return false;
        }
    }

    detail::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || (X509_STORE_CTX_init(ctx.get(), store.get(), target, untrusted.get()) != 1)) {
        return false;
    }
    if (at != nullptr) {
        X509_STORE_CTX_set_time(ctx.get(), 0, *at);
    }
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace ocpp::x509
