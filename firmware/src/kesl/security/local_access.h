#pragma once

#include <string>

namespace kesl::security {

// The addresses of the station itself as its local servers see a client: the line between the
// station's own clients and every other one.
inline constexpr char const* STATION_ADDRESSES[] = {"127.0.0.1", "::1"};

// A client address (no port) as the local servers judge and log it: an IPv4-mapped IPv6
// address, as a dual-stack socket shows an IPv4 client ("::ffff:10.9.9.9"), is that IPv4
// address ("10.9.9.9"); any other text is returned as it is.
std::string clientAddress(std::string const& address);

// True for a client address (no port) of the station itself.
bool stationItself(std::string const& address);

// The given text is the secret; the time taken does not depend on where they differ.
bool sameSecret(std::string const& given, std::string const& secret);

// The token a client presented: the value of an Authorization header "Bearer <token>", else
// the parameter "token" of its URI query (the part after '?', percent-decoded); empty when none.
std::string presentedToken(std::string const& authorization, std::string const& query = std::string());

// An Authorization header value presenting the token (never for an empty token).
bool bearerPresents(std::string const& authorization, std::string const& token);

}  // namespace kesl::security
