#pragma once

#include <cstdint>
#include <vector>

#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/string.h"
#include "zyl/string_conv.h"

struct sockaddr;

namespace network {

enum class IPVerE : uint32_t {
    IPv4 = 0,
    IPv6 = 1,
    Any = 2,
};

// Address families indexed by IPVerE::IPv4 and IPVerE::IPv6.
extern const int _afLUT[2];

// IPv4 address in network order (the in_addr form) with its text.
class IPv4 {
public:
    IPv4();
    explicit IPv4(unsigned int netAddr);
    explicit IPv4(const char* text);
    explicit IPv4(const zyl::String& text);
    IPv4(const IPv4& other) = default;
    IPv4(IPv4&& other) = default;
    IPv4& operator=(const IPv4& other) = default;
    IPv4& operator=(IPv4&& other) = default;

    void reset();
    void set(unsigned int netAddr);
    // Reads dotted text; on failure the value is reset and the result is false.
    bool parse(const char* text);
    bool parse(const zyl::String& text);

    unsigned int netAddr() const { return m_addr; }
    const char* ipStr() const { return m_text; }
    uint64_t ipStrLen() const { return m_textLen; }

private:
    unsigned int m_addr;
    char m_text[16];
    uint64_t m_textLen;
};

// IPv6 address as 16 bytes in network order with its text.
class IPv6 {
public:
    IPv6();
    explicit IPv6(const unsigned char* netAddr);
    IPv6(const IPv6& other) = default;
    IPv6(IPv6&& other) = default;
    IPv6& operator=(const IPv6& other) = default;
    IPv6& operator=(IPv6&& other) = default;

    void reset();
    // Takes 16 bytes and builds the canonical (RFC 5952) text.
    void set(const unsigned char* netAddr);
    // Reads RFC 4291 text; on failure the value is reset and the result is false.
    bool parse(const char* text);
    bool parse(const zyl::String& text);

    const unsigned char* netAddr() const { return m_addr; }
    const char* ipStr() const { return m_text; }
    uint64_t ipStrLen() const { return m_textLen; }

private:
    unsigned char m_addr[16];
    char m_text[40];
    uint64_t m_textLen;
};

// Address of either version plus a port, laid out as sockaddr_in / sockaddr_in6.
class NetworkAddress {
public:
    NetworkAddress();
    NetworkAddress(const char* text, unsigned short port);
    NetworkAddress(const zyl::String& text, unsigned short port);
    NetworkAddress(const NetworkAddress& other) = default;
    NetworkAddress(NetworkAddress&& other) = default;
    NetworkAddress& operator=(const NetworkAddress& other) = default;
    NetworkAddress& operator=(NetworkAddress&& other) = default;

    bool set(const char* text, unsigned short port);
    bool set(const zyl::String& text, unsigned short port);
    bool set(const IPv4& address, unsigned short port);
    bool set(const IPv6& address, unsigned short port);

    bool valid() const { return m_valid; }
    IPVerE getIPVer() const;
    // Length of the socket address for the system: 16, 28 or 0.
    unsigned int size() const;
    static constexpr unsigned int sizeMax() { return kStorageSize; }

    sockaddr* sockAddr();
    const sockaddr* sockAddr() const;

    // These read the storage as the named family whatever family is stored.
    IPv4 getAsIPv4() const;
    void getAsIPv4(IPv4& out) const;
    IPv6 getAsIPv6() const;
    void getAsIPv6(IPv6& out) const;
    unsigned int getIPv4NetworkAddr() const;
    const unsigned char* getIPv6NetworkAddr() const;

    zyl::String getIPStr() const;
    unsigned short getPort() const;

    static IPVerE detectIpVersion(const char* text);

private:
    static constexpr unsigned int kStorageSize = 28;
    alignas(8) unsigned char m_storage[kStorageSize];
    bool m_valid;
};

bool isValidIPv4(const char* text);
bool isValidIPv4(const zyl::String& text);
bool isValidIPv6(const char* text);
bool isValidIPv6(const zyl::String& text);

// Resolves a literal or a host name; found addresses carry port 0.
zyl::ErrorE resolve(const char* host, zyl::Optional<NetworkAddress>& out, IPVerE version,
                    std::vector<NetworkAddress>* all = nullptr);
zyl::ErrorE resolve(const zyl::String& host, zyl::Optional<NetworkAddress>& out, IPVerE version,
                    std::vector<NetworkAddress>* all = nullptr);

// TCP connection probe that sends no data; timeout in milliseconds.
zyl::ErrorE isReachable(const NetworkAddress& address, unsigned int timeoutMs);
zyl::ErrorE isReachable(const char* host, unsigned short port, unsigned int timeoutMs);

}  // namespace network

namespace zyl {
namespace string {

template <>
zyl::String toString< ::network::IPVerE>(const ::network::IPVerE& value);
template <>
zyl::String toString< ::network::IPv4>(const ::network::IPv4& value);
template <>
zyl::String toString< ::network::IPv6>(const ::network::IPv6& value);
template <>
zyl::String toString< ::network::NetworkAddress>(const ::network::NetworkAddress& value);

}  // namespace string
}  // namespace zyl
