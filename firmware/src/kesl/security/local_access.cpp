#include "kesl/security/local_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

namespace kesl::security {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" decoded; '+' stays itself, as a base64 token typed into a URI shows it.
std::string queryValue(std::string const& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

bool stationItself(std::string const& address) {
    for (char const* own : STATION_ADDRESSES) {
        if (address == own) return true;
    }
    return false;
}

// Digests of equal length compared in constant time.
bool sameSecret(std::string const& given, std::string const& secret) {
    unsigned char a[EVP_MAX_MD_SIZE];
    unsigned char b[EVP_MAX_MD_SIZE];
    unsigned int la = 0;
    unsigned int lb = 0;
    if (EVP_Digest(given.data(), given.size(), a, &la, EVP_sha256(), nullptr) != 1) return false;
    if (EVP_Digest(secret.data(), secret.size(), b, &lb, EVP_sha256(), nullptr) != 1) return false;
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

std::string presentedToken(std::string const& authorization, std::string const& query) {
    static const std::string kBearer = "Bearer ";
    if (authorization.size() > kBearer.size() && authorization.compare(0, kBearer.size(), kBearer) == 0) {
        return authorization.substr(kBearer.size());
    }
    for (size_t start = 0; start < query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        if (query.compare(start, 6, "token=") == 0) return queryValue(query.substr(start + 6, end - start - 6));
        start = end + 1;
    }
    return std::string();
}

bool bearerPresents(std::string const& authorization, std::string const& token) {
    const std::string given = presentedToken(authorization);
    return !token.empty() && !given.empty() && sameSecret(given, token);
}

}  // namespace kesl::security
