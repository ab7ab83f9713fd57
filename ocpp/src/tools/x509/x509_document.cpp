/*
 * Turns OpenSSL X.509 values into plain C++ text, numbers and records for the document classes
 * built on this base. The constructors only store or read the PEM text and leave the document
 * marked invalid. A subclass does the parsing, calling the static converters and parsePublicKey to
 * fill the shared fields. The OpenSSL object is held as an untyped pointer that is neither
 * duplicated nor freed here, so its lifetime rests with the subclass. The converters signal
 * trouble through an empty or zero result.
 */
#include "tools/x509/x509_document.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "tools/x509/openssl_utils.h"

namespace ocpp::x509 {

namespace {

// convertX509Name prints with these flags, so a different value could change the text of every
// name; the build stops instead.
static_assert(XN_FLAG_ONELINE == 8520479UL, "one-line name printing flags");

// Days from 1970-01-01 to a proleptic Gregorian date (month 1..12)
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last: 1970-01-01 is handled as month
    // 11 of year 1969.
    y -= (m <= 2) ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted to round down: year -1 gives
    // -400 / 400 = -1. For 1969 the era is 4 and yoe below is 369.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day within the March-based year. For January 1, (153 * 10 + 2) / 5 + 1 - 1 = 306. For months
    // after February the -3 wraps in unsigned arithmetic and still gives 0 for March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, doe is 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

X509Document::X509Document(const std::string& pem)
    : m_is_valid(false),
      m_pem(pem),
      m_subject(),
      m_subject_string(),
      m_signature_algo(),
      m_signature_hash(),
      m_public_key(),
      m_public_key_string(),
      m_public_key_size(0),
      m_public_key_algo(),
      m_public_key_curve(),
      m_extensions(),
      m_extension_names(),
      m_openssl_object(nullptr) {}

// Delegating first gives every field a defined value before the file text goes into m_pem.
X509Document::X509Document(const std::filesystem::path& path) : X509Document(std::string()) {
    detail::readWholeFile(path, m_pem);
}

X509Document::X509Document(const X509Document& copy) = default;

// Does not free m_openssl_object: only the subclass knows its real type, so it must release it in
// its own destructor.
X509Document::~X509Document() = default;

// Exchanges the OpenSSL pointer together with the fields parsed from it, so each object still
// describes what it holds. A new member must be added here too, or it stays behind in a swap.
void X509Document::swapDocument(X509Document& other) noexcept {
    using std::swap;
    swap(m_is_valid, other.m_is_valid);
    swap(m_pem, other.m_pem);
    swap(m_subject, other.m_subject);
    swap(m_subject_string, other.m_subject_string);
    swap(m_signature_algo, other.m_signature_algo);
    swap(m_signature_hash, other.m_signature_hash);
    swap(m_public_key, other.m_public_key);
    swap(m_public_key_string, other.m_public_key_string);
    swap(m_public_key_size, other.m_public_key_size);
    swap(m_public_key_algo, other.m_public_key_algo);
    swap(m_public_key_curve, other.m_public_key_curve);
    swap(m_extensions, other.m_extensions);
    swap(m_extension_names, other.m_extension_names);
    swap(m_openssl_object, other.m_openssl_object);
}

bool X509Document::toFile(const std::filesystem::path& path) const {
    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        return false;
    }
    file.write(m_pem.data(), static_cast<std::streamsize>(m_pem.size()));
    // Closing flushes buffered data, so a late write error such as a full disk shows up in the
    // check below.
    file.close();
    return !file.fail();
}

std::time_t X509Document::convertAsn1Time(const void* asn1_time) {
    detail::ErrorStackGuard errors;
    struct tm fields = {};
    // Null is tested first because ASN1_TIME_to_tm would fill in the current time for it.
    if ((asn1_time == nullptr) || (ASN1_TIME_to_tm(static_cast<const ASN1_TIME*>(asn1_time), &fields) != 1)) {
        return 0;
    }
    // The tm fields are in UTC, so the sum avoids mktime and its local zone. tm_year counts from
    // 1900 and tm_mon from 0. Example: 1970-01-02 00:01:00 gives 1 * 86400 + 60 = 86460.
    long long days =
        daysFromCivil(static_cast<long long>(fields.tm_year) + 1900, static_cast<unsigned>(fields.tm_mon + 1),
                      static_cast<unsigned>(fields.tm_mday));
    return static_cast<std::time_t>(days * 86400LL + fields.tm_hour * 3600LL + fields.tm_min * 60LL +
                                    fields.tm_sec);
}

std::string X509Document::convertAsn1String(const void* asn1_string) {
    const auto* str = static_cast<const ASN1_STRING*>(asn1_string);
    if (str == nullptr) {
        return std::string();
    }
    // Text that is already UTF-8 is copied byte for byte; other string types go through OpenSSL's
    // conversion below.
    if (ASN1_STRING_type(str) == V_ASN1_UTF8STRING) {
        const unsigned char* data = ASN1_STRING_get0_data(str);
        int size = ASN1_STRING_length(str);
        return ((data != nullptr) && (size > 0)) ? std::string(reinterpret_cast<const char*>(data), size)
                                                 : std::string();
    }
    detail::ErrorStackGuard errors;
    unsigned char* utf8 = nullptr;
    int size = ASN1_STRING_to_UTF8(&utf8, str);
    std::string text;
    if ((size > 0) && (utf8 != nullptr)) {
        text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(size));
    }
    // Stays outside the condition because a zero-length result may still own a buffer; freeing
    // null does nothing.
    OPENSSL_free(utf8);
    return text;
}

std::string X509Document::convertX509Name(const void* name) {
    if (name == nullptr) {
        return std::string();
    }
    detail::ErrorStackGuard errors;
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return std::string();
    }
    std::string text;
    if (X509_NAME_print_ex(bio.get(), static_cast<const X509_NAME*>(name), 0, XN_FLAG_ONELINE) >= 0) {
        text = detail::bioToString(bio.get());
    }
    return text;
}

std::vector<std::string> X509Document::convertGeneralNames(void* names) {
    // Takes ownership at once, so the stack is freed on every way out and the caller must not use
    // it again.
    detail::GeneralNamesPtr stack(static_cast<GENERAL_NAMES*>(names));
    std::vector<std::string> texts;
    int count = stack ? sk_GENERAL_NAME_num(stack.get()) : 0;
    for (int i = 0; i < count; i++) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(stack.get(), i);
        if (name == nullptr) {
            continue;
        }
        switch (name->type) {
            case GEN_DNS:
                texts.push_back(convertAsn1String(name->d.dNSName));
                break;
            case GEN_EMAIL:
                texts.push_back(convertAsn1String(name->d.rfc822Name));
                break;
            case GEN_IPADD: {
                const ASN1_OCTET_STRING* ip = name->d.iPAddress;
                const unsigned char* data = ip ? ASN1_STRING_get0_data(ip) : nullptr;
                int size = ip ? ASN1_STRING_length(ip) : 0;
                char buffer[INET6_ADDRSTRLEN] = {};
                // Addresses of another length (address plus mask in name constraints) are skipped
                if ((data != nullptr) && (size == 4) && inet_ntop(AF_INET, data, buffer, sizeof(buffer))) {
                    texts.emplace_back(buffer);
                } else if ((data != nullptr) && (size == 16) &&
                           inet_ntop(AF_INET6, data, buffer, sizeof(buffer))) {
                    texts.emplace_back(buffer);
                }
                break;
            }
            // Other kinds, such as URIs, add nothing, so the list can be shorter than the
            // extension.
            default:
                break;
        }
    }
    return texts;
}

// Only fields whose entry occurs are assigned, so pass a fresh record. With a repeated entry, such
// as two OU values, the last one wins.
void X509Document::parseSubjectString(const void* name, Subject& subject) {
    const auto* x509_name = static_cast<const X509_NAME*>(name);
    int count = x509_name ? X509_NAME_entry_count(x509_name) : 0;
    for (int i = 0; i < count; i++) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(x509_name, i);
        if (entry == nullptr) {
            continue;
        }
        std::string key = detail::shortName(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        std::string value = convertAsn1String(X509_NAME_ENTRY_get_data(entry));
        if (key == "C") {
            subject.country = value;
        } else if (key == "ST") {
            subject.state = value;
        } else if (key == "L") {
            subject.locality = value;
        } else if (key == "O") {
            subject.organization = value;
        } else if (key == "OU") {
            subject.organizationUnit = value;
        } else if (key == "CN") {
            subject.commonName = value;
        } else if (key == "emailAddress") {
            subject.emailAddress = value;
        }
    }
}

void X509Document::parsePublicKey(const void* key) {
    // The OpenSSL getters below take non-const keys but do not change them
    auto* pkey = const_cast<EVP_PKEY*>(static_cast<const EVP_PKEY*>(key));
    if (pkey == nullptr) {
        return;
    }
    detail::ErrorStackGuard errors;

    int base_id = EVP_PKEY_get_base_id(pkey);
    m_public_key_algo = detail::shortName(EVP_PKEY_type(base_id));
    int bits = EVP_PKEY_get_bits(pkey);
    m_public_key_size = (bits > 0) ? static_cast<unsigned int>(bits) : 0;
    m_public_key_curve.clear();
    if (base_id == EVP_PKEY_EC) {
        char curve[64] = {};
        size_t length = 0;
        if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve), &length) ==
            1) {
            // The reported length excludes the terminator; the bound keeps the copy within the 63
            // characters the buffer can hold.
            m_public_key_curve.assign(curve, std::min(length, sizeof(curve) - 1));
        }
    }

    X509_PUBKEY* raw = nullptr;
    // Wrapping the key in an X509_PUBKEY gives access to its encoded bit string, without the
    // algorithm identifier.
    if (X509_PUBKEY_set(&raw, pkey) == 1) {
        detail::X509PubkeyPtr pub(raw);
        const unsigned char* data = nullptr;
        int length = 0;
        if ((X509_PUBKEY_get0_param(nullptr, &data, &length, nullptr, pub.get()) == 1) && (data != nullptr) &&
            (length > 0)) {
            // The data pointer refers to memory inside pub, so the bytes are copied while pub is
            // alive.
            m_public_key.assign(data, data + length);
            m_public_key_string = detail::toHex(m_public_key.data(), m_public_key.size(), ":");
        }
    }
}

}  // namespace ocpp::x509
