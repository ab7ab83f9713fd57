/*
 * Decides whether a client of a local server is the station itself and whether it presents the
 * right token. Addresses are first reduced to one spelling by clientAddress(), so a dual-stack
 * socket gives the same verdict as an IPv4 one. Tokens come out of the header or the URI query and
 * are compared as digests.
 */
#include "kesl/security/local_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "zyl/string_conv.h"

namespace kesl::security {

std::string clientAddress(std::string const& address) {
    in6_addr v6{};
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1 ||
        !IN6_IS_ADDR_V4MAPPED(&v6)) {
        return address;
    }
    char v4[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) == nullptr) return address;
    return v4;
}

bool stationItself(std::string const& address) {
    const std::string client = clientAddress(address);
    for (char const* own : STATION_ADDRESSES) {
        if (client == own) return true;
    }
    return false;
}

// Digests of equal length compared in constant time.
bool sameSecret(std::string const& given, std::string const& secret) {
    // Hashing gives both sides 32 bytes, so texts of different length can go through
    // CRYPTO_memcmp.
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
    // A header of just "Bearer " fails the size test and falls through to the query.
    if (authorization.size() > kBearer.size() && authorization.compare(0, kBearer.size(), kBearer) == 0) {
        return authorization.substr(kBearer.size());
    }
    for (size_t start = 0; start < query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        // Matches at the start of a parameter, so "mytoken=x" is passed over. In "a=1&token=x" the
        // second round has start 4 and takes the value from index 10.
        if (query.compare(start, 6, "token=") == 0) return zyl::string::percentDecoded(query.substr(start + 6, end - start - 6));
        start = end + 1;
    }
    return std::string();
}

bool bearerPresents(std::string const& authorization, std::string const& token) {
    const std::string given = presentedToken(authorization);
    return !token.empty() && !given.empty() && sameSecret(given, token);
}

}  // namespace kesl::security
