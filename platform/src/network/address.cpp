#include "network/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/logging.h"
#include "zyl/assert.h"

static_assert(sizeof(sockaddr_in6) == network::NetworkAddress::sizeMax(), "storage must hold sockaddr_in6");

namespace network {

const int _afLUT[2] = {AF_INET, AF_INET6};

namespace {

void storeText(char* dest, size_t capacity, uint64_t& len, const char* text, size_t textLen) {
    if (textLen >= capacity) textLen = capacity - 1;
    std::memcpy(dest, text, textLen);
    dest[textLen] = '\0';
    len = textLen;
}

}  // namespace

// ---------------------------------------------------------------- IPv4

IPv4::IPv4() { reset(); }

IPv4::IPv4(unsigned int netAddr) { set(netAddr); }

IPv4::IPv4(const char* text) { parse(text); }

IPv4::IPv4(const zyl::String& text) { parse(text); }

void IPv4::reset() {
    m_addr = 0;
    storeText(m_text, sizeof(m_text), m_textLen, "0.0.0.0", 7);
}

void IPv4::set(unsigned int netAddr) {
    m_addr = netAddr;
    unsigned char bytes[4];
    std::memcpy(bytes, &m_addr, 4);
    char buf[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) buf[n++] = '.';
        const unsigned v = bytes[i];
        if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) buf[n++] = static_cast<char>('0' + (v / 10) % 10);
        buf[n++] = static_cast<char>('0' + v % 10);
    }
    storeText(m_text, sizeof(m_text), m_textLen, buf, n);
}

bool IPv4::parse(const char* text) {
    ZYL_ASSERT(text != nullptr);
    const size_t len = std::strlen(text);
    unsigned char bytes[4] = {0, 0, 0, 0};
    bool good = true;
    size_t fields = 0;
    size_t start = 0;
    while (good) {
        size_t end = start;
        while (end < len && text[end] != '.') ++end;
        const size_t fieldLen = end - start;
        if (fields >= 4 || fieldLen < 1 || fieldLen > 3) {
            good = false;
            break;
        }
        bool ok = false;
        size_t consumed = 0;
        const unsigned char v = zyl::string::stringTo<unsigned char>(text + start, fieldLen, ok, consumed);
        if (!ok || consumed != fieldLen) {
            good = false;
            break;
        }
        bytes[fields++] = v;
        if (end == len) break;
        start = end + 1;
    }
    if (!good || fields != 4) {
        LOG_CRITICAL("Failed to parse IPv4 address from \"{}\"", text);
        reset();
        return false;
    }
    std::memcpy(&m_addr, bytes, 4);
    storeText(m_text, sizeof(m_text), m_textLen, text, len);
    return true;
}

bool IPv4::parse(const zyl::String& text) { return parse(text.c_str()); }

// ---------------------------------------------------------------- IPv6

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHex(char c) { return hexValue(c) >= 0; }

// Canonical RFC 5952 text of 16 bytes; returns its length (at most 39).
size_t formatIPv6(const unsigned char* b, char* out) {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];

    bool allZero = true;
    for (unsigned g : groups) allZero = allZero && g == 0;
    if (allZero) {
        std::memcpy(out, "::", 3);
        return 2;
    }

    size_t n = 0;
    auto putHex = [&](unsigned g) {
        static const char digits[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (g >> shift) & 0xF;
            if (d != 0 || started || shift == 0) {
                out[n++] = digits[d];
                started = true;
            }
        }
    };

    if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
        groups[5] == 0xFFFF) {
        std::memcpy(out, "::ffff:", 7);
        n = 7;
        for (int i = 12; i < 16; ++i) {
            if (i > 12) out[n++] = '.';
            const unsigned v = b[i];
            if (v >= 100) out[n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) out[n++] = static_cast<char>('0' + (v / 10) % 10);
            out[n++] = static_cast<char>('0' + v % 10);
        }
        out[n] = '\0';
        return n;
    }

    int bestStart = -1;
    int bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;

    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out[n++] = ':';
            out[n++] = ':';
            i += bestLen - 1;
            continue;
        }
        if (i > 0 && out[n - 1] != ':') out[n++] = ':';
        putHex(groups[i]);
    }
    out[n] = '\0';
    return n;
}

// Parses text into 16 bytes; returns the failure message, or null on success.
const char* parseIPv6(const char* text, unsigned char* out) {
    if (text == nullptr || *text == '\0') return "IPv6 parse: empty input";

    unsigned char left[16];
    unsigned char right[16];
    size_t leftLen = 0;
    size_t rightLen = 0;
    bool compressed = false;
    const char* p = text;

    // Reads up to four hex digits into a group.
    auto readGroup = [](const char*& q, unsigned char* dest) {
        unsigned v = 0;
        for (int i = 0; i < 4 && isHex(*q); ++i, ++q) v = (v << 4) | static_cast<unsigned>(hexValue(*q));
        dest[0] = static_cast<unsigned char>(v >> 8);
        dest[1] = static_cast<unsigned char>(v & 0xFF);
    };
    // Whether the field that starts at q holds a '.' before the next ':'.
    auto fieldHasDot = [](const char* q) {
        for (; *q != '\0' && *q != ':'; ++q) {
            if (*q == '.') return true;
        }
        return false;
    };
    // Reads a dotted IPv4 tail into four bytes.
    auto readIPv4 = [](const char*& q, unsigned char* dest) -> const char* {
        for (int field = 0; field < 4; ++field) {
            if (*q < '0' || *q > '9') return "IPv6 parse: IPv4 segment does not start with digit";
            unsigned v = 0;
            int digits = 0;
            while (*q >= '0' && *q <= '9') {
                // A leading zero makes a field longer than its value (02 is not a dotted-decimal field).
                if (digits == 3 || (digits == 1 && v == 0)) return "IPv6 parse: IPv4 octet too long";
                v = v * 10 + static_cast<unsigned>(*q - '0');
                ++digits;
                ++q;
                if (v > 255) return "IPv6 parse: IPv4 octet out of range";
            }
            dest[field] = static_cast<unsigned char>(v);
            if (field < 3) {
                if (*q != '.') return "IPv6 parse: IPv4 requires '.' delimiter";
                ++q;
            }
        }
        return nullptr;
    };

    if (*p == ':') {
        if (p[1] != ':') return "IPv6 parse: leading single ':' is invalid";
        if (p[2] == ':') return "IPv6 parse: multiple '::' not allowed";
        compressed = true;
        p += 2;
    } else {
        // Left part.
        for (;;) {
            if (!isHex(*p)) return "IPv6 parse: empty hextet";
            if (fieldHasDot(p)) {
                if (leftLen > 12) return "IPv6 parse: not enough space for embedded IPv4 in left side";
                if (const char* err = readIPv4(p, left + leftLen)) return err;
                leftLen += 4;
                if (*p != '\0') return "IPv6 parse: IPv4 tail must end the address";
                if (leftLen != 16) return "IPv6 parse: address must be exactly 16 bytes without compression";
                std::memcpy(out, left, 16);
                return nullptr;
            }
            readGroup(p, left + leftLen);
            leftLen += 2;
            if (*p == '\0') {
                if (leftLen != 16) return "IPv6 parse: address must be exactly 16 bytes without compression";
                std::memcpy(out, left, 16);
                return nullptr;
            }
            if (p[0] == ':' && p[1] == ':') {
                compressed = true;
                p += 2;
                break;
            }
            if (p[0] == ':' && p[1] == '\0') return "IPv6 parse: trailing ':' is invalid";
            if (p[0] != ':') return "IPv6 parse: expected ':' between hextets";
            if (leftLen == 16) return "IPv6 parse: unexpected trailing characters";
            ++p;
        }
    }

    // Right part, after "::".
    (void)compressed;
    while (*p != '\0') {
        if (leftLen + rightLen >= 16) return "IPv6 parse: unexpected trailing characters";
        if (*p == ':' || !isHex(*p)) return "IPv6 parse: empty hextet on right side";
        if (fieldHasDot(p)) {
            if (leftLen + rightLen + 4 > 16) return "IPv6 parse: not enough room for embedded IPv4 on right side";
            if (const char* err = readIPv4(p, right + rightLen)) return err;
            rightLen += 4;
            if (*p != '\0') return "IPv6 parse: embedded IPv4 must terminate the address";
            break;
        }
        readGroup(p, right + rightLen);
        rightLen += 2;
        if (*p == '\0') break;
        if (*p != ':') return "IPv6 parse: expected ':' between right hextets";
        if (p[1] == '\0') return "IPv6 parse: trailing ':' is invalid";
        if (p[1] == ':') return "IPv6 parse: multiple '::' not allowed";
        ++p;
    }

    // As inet_pton: "::" stands for one group at least.
    if (leftLen + rightLen > 14) return "IPv6 parse: '::' must stand for at least one zero group";
    std::memset(out, 0, 16);
    std::memcpy(out, left, leftLen);
    std::memcpy(out + 16 - rightLen, right, rightLen);
    return nullptr;
}

}  // namespace

IPv6::IPv6() { reset(); }

IPv6::IPv6(const unsigned char* netAddr) { set(netAddr); }

void IPv6::reset() {
    std::memset(m_addr, 0, sizeof(m_addr));
    storeText(m_text, sizeof(m_text), m_textLen, "::0", 3);
}

void IPv6::set(const unsigned char* netAddr) {
    if (netAddr == nullptr) {
        LOG_ERROR("IPv6 set: netAddr is null");
        std::memset(m_addr, 0, sizeof(m_addr));
        m_text[0] = '\0';
        m_textLen = 0;
        return;
    }
    std::memmove(m_addr, netAddr, sizeof(m_addr));
    m_textLen = formatIPv6(m_addr, m_text);
}

bool IPv6::parse(const char* text) {
    unsigned char bytes[16];
    if (const char* err = parseIPv6(text, bytes)) {
        LOG_ERROR("{}", err);
        reset();
        return false;
    }
    set(bytes);
    storeText(m_text, sizeof(m_text), m_textLen, text, std::strlen(text));
    return true;
}

bool IPv6::parse(const zyl::String& text) { return parse(text.c_str()); }

// ---------------------------------------------------------------- NetworkAddress

NetworkAddress::NetworkAddress() : m_valid(true) { std::memset(m_storage, 0, sizeof(m_storage)); }

NetworkAddress::NetworkAddress(const char* text, unsigned short port) : NetworkAddress() { set(text, port); }

NetworkAddress::NetworkAddress(const zyl::String& text, unsigned short port) : NetworkAddress() {
    set(text, port);
}

bool NetworkAddress::set(const char* text, unsigned short port) {
    switch (detectIpVersion(text)) {
        case IPVerE::IPv4: {
            IPv4 ip;
            if (!ip.parse(text)) {
                LOG_WARN("Could not parse IPv4 address \"{}\".", text);
                m_valid = false;
                return false;
            }
            return set(ip, port);
        }
        case IPVerE::IPv6: {
            IPv6 ip;
            if (!ip.parse(text)) {
                LOG_WARN("Could not parse IPv6 address \"{}\".", text);
                m_valid = false;
                return false;
            }
            return set(ip, port);
        }
        default:
            LOG_WARN("Could not detect IP version for address \"{}\".", text != nullptr ? text : "");
            m_valid = false;
            return false;
    }
}

bool NetworkAddress::set(const zyl::String& text, unsigned short port) { return set(text.c_str(), port); }

bool NetworkAddress::set(const IPv4& address, unsigned short port) {
    std::memset(m_storage, 0, sizeof(m_storage));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address.netAddr();
    std::memcpy(m_storage, &sa, sizeof(sa));
    m_valid = true;
    return true;
}

bool NetworkAddress::set(const IPv6& address, unsigned short port) {
    std::memset(m_storage, 0, sizeof(m_storage));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, address.netAddr(), 16);
    std::memcpy(m_storage, &sa, sizeof(sa));
    m_valid = true;
    return true;
}

IPVerE NetworkAddress::getIPVer() const {
    sa_family_t family;
    std::memcpy(&family, m_storage, sizeof(family));
    if (family == AF_INET) return IPVerE::IPv4;
    if (family == AF_INET6) return IPVerE::IPv6;
    return IPVerE::Any;
}

unsigned int NetworkAddress::size() const {
    switch (getIPVer()) {
        case IPVerE::IPv4:
            return sizeof(sockaddr_in);
        case IPVerE::IPv6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

sockaddr* NetworkAddress::sockAddr() { return reinterpret_cast<sockaddr*>(m_storage); }

const sockaddr* NetworkAddress::sockAddr() const { return reinterpret_cast<const sockaddr*>(m_storage); }

IPv4 NetworkAddress::getAsIPv4() const { return IPv4(getIPv4NetworkAddr()); }

void NetworkAddress::getAsIPv4(IPv4& out) const { out.set(getIPv4NetworkAddr()); }

IPv6 NetworkAddress::getAsIPv6() const { return IPv6(getIPv6NetworkAddr()); }

void NetworkAddress::getAsIPv6(IPv6& out) const { out.set(getIPv6NetworkAddr()); }

unsigned int NetworkAddress::getIPv4NetworkAddr() const {
    unsigned int addr;
    std::memcpy(&addr, m_storage + offsetof(sockaddr_in, sin_addr), sizeof(addr));
    return addr;
}

const unsigned char* NetworkAddress::getIPv6NetworkAddr() const {
    return m_storage + offsetof(sockaddr_in6, sin6_addr);
}

zyl::String NetworkAddress::getIPStr() const {
    switch (getIPVer()) {
        case IPVerE::IPv4:
            return zyl::String(getAsIPv4().ipStr());
        case IPVerE::IPv6:
            return zyl::String(getAsIPv6().ipStr());
        default:
            return zyl::String();
    }
}

unsigned short NetworkAddress::getPort() const {
    if (getIPVer() == IPVerE::Any) return 0;
    uint16_t port;
    // sin_port and sin6_port share the same offset.
    std::memcpy(&port, m_storage + offsetof(sockaddr_in, sin_port), sizeof(port));
    return ntohs(port);
}

IPVerE NetworkAddress::detectIpVersion(const char* text) {
    if (text == nullptr || *text == '\0') {
        LOG_ERROR("detectIpVersion: empty string");
        return IPVerE::Any;
    }
    if (std::strchr(text, ':') != nullptr) return IPVerE::IPv6;
    size_t dots = 0;
    for (const char* p = text; *p != '\0'; ++p) dots += (*p == '.');
    if (dots == 3) return IPVerE::IPv4;
    if (dots > 0) {
        LOG_ERROR("detectIpVersion: malformed IPv4 candidate");
    } else {
        LOG_ERROR("detectIpVersion: neither ':' nor '.' present");
    }
    return IPVerE::Any;
}

// ---------------------------------------------------------------- free functions

bool isValidIPv4(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

bool isValidIPv4(const zyl::String& text) { return isValidIPv4(text.c_str()); }

bool isValidIPv6(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    in6_addr a;
    return inet_pton(AF_INET6, text, &a) == 1;
}

bool isValidIPv6(const zyl::String& text) { return isValidIPv6(text.c_str()); }

zyl::ErrorE resolve(const char* host, zyl::Optional<NetworkAddress>& out, IPVerE version,
                    std::vector<NetworkAddress>* all) {
    if (host == nullptr || *host == '\0') return zyl::ErrorE::InvalidParam;

    const IPVerE literal = NetworkAddress::detectIpVersion(host);
    if (literal == IPVerE::IPv4 || literal == IPVerE::IPv6) {
        NetworkAddress address;
        if (address.set(host, 0)) {
            out = address;
            if (all != nullptr) all->push_back(address);
            return zyl::ErrorE::Ok;
        }
    }

    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    hints.ai_family = version == IPVerE::IPv4 ? AF_INET : version == IPVerE::IPv6 ? AF_INET6 : AF_UNSPEC;

    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        LOG_ERROR("DNS resolution failed for \"{}\": {}", host, gai_strerror(rc));
        return zyl::ErrorE::HostNotFound;
    }
    if (list == nullptr) return zyl::ErrorE::HostNotFound;

    struct ListGuard {
        addrinfo* list;
        ~ListGuard() { freeaddrinfo(list); }
    } guard{list};

    std::vector<NetworkAddress> v4;
    std::vector<NetworkAddress> v6;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr) continue;
        NetworkAddress address;
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            address.set(IPv4(static_cast<unsigned int>(sa->sin_addr.s_addr)), 0);
            v4.push_back(address);
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            address.set(IPv6(reinterpret_cast<const unsigned char*>(&sa->sin6_addr)), 0);
            v6.push_back(address);
        }
    }

    const bool preferV6 = version == IPVerE::IPv6;
    const std::vector<NetworkAddress>& first = preferV6 ? v6 : v4;
    const std::vector<NetworkAddress>& second = preferV6 ? v4 : v6;
    if (all != nullptr) {
        all->insert(all->end(), first.begin(), first.end());
        all->insert(all->end(), second.begin(), second.end());
    }
    if (!first.empty()) {
        out = first.front();
    } else if (!second.empty()) {
        out = second.front();
    } else {
        return zyl::ErrorE::HostNotFound;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE resolve(const zyl::String& host, zyl::Optional<NetworkAddress>& out, IPVerE version,
                    std::vector<NetworkAddress>* all) {
    return resolve(host.c_str(), out, version, all);
}

zyl::ErrorE isReachable(const NetworkAddress& address, unsigned int timeoutMs) {
    const int family = address.getIPVer() == IPVerE::IPv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return zyl::ErrorE::UnknownError;

    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } guard{fd};

    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return zyl::ErrorE::UnknownError;

    if (::connect(fd, address.sockAddr(), address.size()) == 0) return zyl::ErrorE::Ok;
    if (errno != EINPROGRESS) return zyl::ErrorE::NetworkNotReachable;

    pollfd pfd{fd, POLLOUT, 0};
    const int timeout = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
    int rc;
    do {
        rc = ::poll(&pfd, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return zyl::ErrorE::OperationTimedOut;
    if (rc < 0) return zyl::ErrorE::NetworkNotReachable;

    int soError = 0;
    socklen_t len = sizeof(soError);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) < 0) return zyl::ErrorE::NetworkNotReachable;
    if (soError == 0) return zyl::ErrorE::Ok;
    if (soError == ECONNREFUSED) return zyl::ErrorE::ConnectionRefused;
    return zyl::ErrorE::NetworkNotReachable;
}

zyl::ErrorE isReachable(const char* host, unsigned short port, unsigned int timeoutMs) {
    zyl::Optional<NetworkAddress> found;
    if (resolve(host, found, IPVerE::Any, nullptr) != zyl::ErrorE::Ok || !found) {
        return zyl::ErrorE::HostNotFound;
    }
    NetworkAddress address = *found;
    if (port != 0) {
        if (address.getIPVer() == IPVerE::IPv6) {
            address.set(address.getAsIPv6(), port);
        } else {
            address.set(address.getAsIPv4(), port);
        }
    }
    return isReachable(address, timeoutMs);
}

}  // namespace network

namespace zyl {
namespace string {

template <>
zyl::String toString< ::network::IPVerE>(const ::network::IPVerE& value) {
    switch (value) {
        case ::network::IPVerE::IPv4:
            return zyl::String("IPv4");
        case ::network::IPVerE::IPv6:
            return zyl::String("IPv6");
        default:
            return zyl::String("<unknown IP version>");
    }
}

template <>
zyl::String toString< ::network::IPv4>(const ::network::IPv4& value) {
    return zyl::String(value.ipStr(), value.ipStrLen());
}

template <>
zyl::String toString< ::network::IPv6>(const ::network::IPv6& value) {
    return zyl::String(value.ipStr(), value.ipStrLen());
}

template <>
zyl::String toString< ::network::NetworkAddress>(const ::network::NetworkAddress& value) {
    if (value.getIPVer() == ::network::IPVerE::Any) return zyl::String("<unknown address version>");
    zyl::String text = value.getIPStr();
    text += ':';
    text += toString<unsigned short>(value.getPort());
    return text;
}

}  // namespace string
}  // namespace zyl
