#include "tools/x509/certificate_request.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <climits>
#include <utility>

#include "tools/x509/openssl_utils.h"

namespace ocpp::x509 {

namespace {

bool addNameEntry(X509_NAME* name, int nid, const std::string& value) {
    if (value.empty()) {
        return true;
    }
    if (value.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    // An e-mail address is an IA5String (ASCII only), as CAs require; every other value a UTF8String
    return X509_NAME_add_entry_by_NID(name, nid, (nid == NID_pkcs9_emailAddress) ? MBSTRING_UTF8 : V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

/** General name for a text: e-mail when it holds "@", else IPv4, else IPv6, else DNS name */
GENERAL_NAME* generalNameOf(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    detail::GeneralNamePtr name(GENERAL_NAME_new());
    if (!name) {
        return nullptr;
    }
    unsigned char address[16];
    if (text.find('@') != std::string::npos) {
        ASN1_IA5STRING* email = ASN1_IA5STRING_new();
        if ((email == nullptr) || (ASN1_STRING_set(email, text.data(), static_cast<int>(text.size())) != 1)) {
            ASN1_IA5STRING_free(email);
            return nullptr;
        }
        GENERAL_NAME_set0_value(name.get(), GEN_EMAIL, email);
    } else if ((inet_pton(AF_INET, text.c_str(), address) == 1) ||
               (inet_pton(AF_INET6, text.c_str(), address) == 1)) {
        int size = (inet_pton(AF_INET, text.c_str(), address) == 1) ? 4 : 16;
        ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
        if ((ip == nullptr) || (ASN1_OCTET_STRING_set(ip, address, size) != 1)) {
            ASN1_OCTET_STRING_free(ip);
            return nullptr;
        }
        GENERAL_NAME_set0_value(name.get(), GEN_IPADD, ip);
    } else {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        if ((dns == nullptr) || (ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1)) {
            ASN1_IA5STRING_free(dns);
            return nullptr;
        }
        GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns);
    }
    return name.release();
}

using ExtensionStack = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

void freeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

/** Basic constraints and subject alternative names as request extensions; false on failure */
bool buildExtensions(const X509Document::Extensions& extensions, STACK_OF(X509_EXTENSION) * stack) {
    if (extensions.basicConstraints.present) {
        detail::BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
        if (!constraints) {
            return false;
        }
        if (extensions.basicConstraints.isCa) {
            constraints->ca = 0xFF;
            constraints->pathlen = ASN1_INTEGER_new();
            if ((constraints->pathlen == nullptr) ||
                (ASN1_INTEGER_set_uint64(constraints->pathlen, extensions.basicConstraints.pathLength) !=
                 1)) {
                return false;
            }
        }
        detail::X509ExtPtr extension(X509V3_EXT_i2d(NID_basic_constraints, 0, constraints.get()));
        if (!extension || (sk_X509_EXTENSION_push(stack, extension.get()) <= 0)) {
            return false;
        }
        extension.release();
    }
    if (!extensions.subjectAltNames.empty()) {
        detail::GeneralNamesPtr names(GENERAL_NAMES_new());
        if (!names) {
            return false;
        }
        for (const auto& text : extensions.subjectAltNames) {
            detail::GeneralNamePtr name(generalNameOf(text));
            if (!name || (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0)) {
                return false;
            }
            name.release();
        }
        detail::X509ExtPtr extension(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
        if (!extension || (sk_X509_EXTENSION_push(stack, extension.get()) <= 0)) {
            return false;
        }
        extension.release();
    }
    return true;
}

}  // namespace

CertificateRequest::CertificateRequest(const std::filesystem::path& path) : X509Document(path) {
    readInfos();
}

CertificateRequest::CertificateRequest(const std::string& pem) : X509Document(pem) { readInfos(); }

CertificateRequest::CertificateRequest(const Subject& subject, const Extensions& extensions,
                                       const PrivateKey& private_key, Sha2::Type sha)
    : X509Document(std::string()) {
    create(subject, extensions, private_key, sha);
}

CertificateRequest::CertificateRequest(const Subject& subject, const PrivateKey& private_key, Sha2::Type sha)
    : CertificateRequest(subject, Extensions(), private_key, sha) {}

CertificateRequest::CertificateRequest(const CertificateRequest& copy) : X509Document(copy) {
    detail::ErrorStackGuard errors;
    m_openssl_object =
        copy.m_openssl_object ? X509_REQ_dup(static_cast<X509_REQ*>(copy.m_openssl_object)) : nullptr;
}

CertificateRequest::CertificateRequest(CertificateRequest&& other) noexcept : X509Document(std::string()) {
    swapDocument(other);
}

CertificateRequest& CertificateRequest::operator=(const CertificateRequest& copy) {
    if (this != &copy) {
        CertificateRequest tmp(copy);
        swapDocument(tmp);
    }
    return *this;
}

CertificateRequest& CertificateRequest::operator=(CertificateRequest&& other) noexcept {
    if (this != &other) {
        swapDocument(other);
    }
    return *this;
}

CertificateRequest::~CertificateRequest() { X509_REQ_free(static_cast<X509_REQ*>(m_openssl_object)); }

void CertificateRequest::readInfos() {
    detail::ErrorStackGuard errors;
    detail::BioPtr bio = detail::memoryBio(m_pem);
    if (!bio) {
        return;
    }
    detail::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!request) {
        return;
    }
    m_is_valid = true;

    const X509_NAME* name = X509_REQ_get_subject_name(request.get());
    m_subject_string = convertX509Name(name);
    parseSubjectString(name, m_subject);

    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(request.get(), nullptr, &algorithm);
    const ASN1_OBJECT* object = nullptr;
    if (algorithm != nullptr) {
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    }
    m_signature_hash = object ? detail::shortName(OBJ_obj2nid(object)) : std::string();
    m_signature_algo = detail::shortName(X509_REQ_get_signature_nid(request.get()));

    parsePublicKey(X509_REQ_get0_pubkey(request.get()));

    m_openssl_object = request.release();
}

void CertificateRequest::create(const Subject& subject, const Extensions& extensions,
                                const PrivateKey& private_key, Sha2::Type sha) {
    if (!private_key.isValid() || (private_key.object() == nullptr)) {
        return;
    }
    detail::ErrorStackGuard errors;
    EVP_PKEY* key = private_key.object();

    detail::X509ReqPtr request(X509_REQ_new());
    detail::X509NamePtr name(X509_NAME_new());
    if (!request || !name || (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1)) {
        return;
    }
    if (!addNameEntry(name.get(), NID_countryName, subject.country) ||
        !addNameEntry(name.get(), NID_stateOrProvinceName, subject.state) ||
        !addNameEntry(name.get(), NID_localityName, subject.locality) ||
        !addNameEntry(name.get(), NID_organizationName, subject.organization) ||
        !addNameEntry(name.get(), NID_organizationalUnitName, subject.organizationUnit) ||
        !addNameEntry(name.get(), NID_commonName, subject.commonName) ||
        !addNameEntry(name.get(), NID_pkcs9_emailAddress, subject.emailAddress) ||
        (X509_REQ_set_subject_name(request.get(), name.get()) != 1) ||
        (X509_REQ_set_pubkey(request.get(), key) != 1)) {
        return;
    }

    ExtensionStack stack(sk_X509_EXTENSION_new_null(), freeExtensions);
    if (!stack || !buildExtensions(extensions, stack.get())) {
        return;
    }
    if ((sk_X509_EXTENSION_num(stack.get()) > 0) &&
        (X509_REQ_add_extensions(request.get(), stack.get()) != 1)) {
        return;
    }

    if (X509_REQ_sign(request.get(), key, detail::sha2Digest(static_cast<int>(sha))) <= 0) {
        return;
    }
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || (PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1)) {
        return;
    }
    m_pem = detail::bioToString(bio.get());
    readInfos();
}

}  // namespace ocpp::x509
