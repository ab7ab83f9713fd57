#include "network/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/logging.h"

namespace network {

namespace {

// Frees the system's interface list on every path.
struct IfAddrsGuard {
    ifaddrs* list = nullptr;
    ~IfAddrsGuard() {
        if (list != nullptr) freeifaddrs(list);
    }
};

NetworkAddress fromSockAddr(const sockaddr* sa) {
    NetworkAddress address;
    if (sa->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) address.set(text, 0);
    } else if (sa->sa_family == AF_INET6) {
        char text[INET6_ADDRSTRLEN];
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) address.set(text, 0);
    }
    return address;
}

}  // namespace

zyl::ErrorE getInterfaceAddrs(zyl::Optional<std::vector<InterfaceInfo>>& out) {
    IfAddrsGuard guard;
    if (getifaddrs(&guard.list) != 0) {
        LOG_ERROR("Could not get interface addresses [{}]", errno);
        guard.list = nullptr;
        return zyl::ErrorE::UnknownError;
    }

    std::vector<InterfaceInfo> result;
    for (const ifaddrs* entry = guard.list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;

        InterfaceInfo info;
        info.name = zyl::String(entry->ifa_name != nullptr ? entry->ifa_name : "");
        info.flags = entry->ifa_flags;

        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            info.address = fromSockAddr(entry->ifa_addr);
            // The field is a broadcast or peer address only with IFF_BROADCAST or IFF_POINTOPOINT;
            // otherwise the C library fills it with the entry's own address.
            const bool hasBroadcast = (entry->ifa_flags & (IFF_BROADCAST | IFF_POINTOPOINT)) != 0;
            if (hasBroadcast && entry->ifa_broadaddr != nullptr && entry->ifa_broadaddr->sa_family == AF_INET) {
                info.broadcast = fromSockAddr(entry->ifa_broadaddr);
            } else {
                LOG_DEBUG("Null IPv4 broadcast address returned");
            }
        } else if (family == AF_INET6) {
            info.address = fromSockAddr(entry->ifa_addr);
        }
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
            info.netmask = fromSockAddr(entry->ifa_netmask);
        }
        result.push_back(std::move(info));
    }

    out = std::move(result);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE getLocalIPAddresses(std::vector<NetworkAddress>& out, IPVerE version) {
    zyl::Optional<std::vector<InterfaceInfo>> list;
    const zyl::ErrorE rc = getInterfaceAddrs(list);
    if (rc != zyl::ErrorE::Ok) return rc;

    out.clear();
    for (const InterfaceInfo& info : *list) {
        if ((info.flags & IFF_LOOPBACK) != 0 || (info.flags & IFF_UP) == 0 || !info.address.valid()) continue;
        if (version != IPVerE::Any && info.address.getIPVer() != version) continue;
        out.push_back(info.address);
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE getBroadcastAddr(const zyl::String& interfaceName, zyl::Optional<NetworkAddress>& out) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("Could not create socket for ioctl [{}]", errno);
        return zyl::ErrorE::UnknownError;
    }

    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFBRDADDR, &request) < 0) {
        LOG_ERROR("Could not get broadcast address [{}]", errno);
        ::close(fd);
        return zyl::ErrorE::UnknownError;
    }

    NetworkAddress address;
    if (request.ifr_broadaddr.sa_family == AF_INET) address = fromSockAddr(&request.ifr_broadaddr);
    out = address;
    LOG_INFO("Broadcast address: {}", zyl::string::toString(address));
    ::close(fd);
    return zyl::ErrorE::Ok;
}

namespace utils {

zyl::ErrorE getInterfaceNames(std::vector<zyl::String>& names) {
    names.clear();
    IfAddrsGuard guard;
    if (getifaddrs(&guard.list) != 0) {
        guard.list = nullptr;
        return zyl::ErrorE::Ok;
    }
    for (const ifaddrs* entry = guard.list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_name != nullptr) names.emplace_back(entry->ifa_name);
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE getInterfaceInfo(const zyl::String& name, InterfaceInfo& info) {
    IfAddrsGuard guard;
    if (getifaddrs(&guard.list) != 0 || guard.list == nullptr) {
        guard.list = nullptr;
        return zyl::ErrorE::NotFound;
    }

    bool found = false;
    for (const ifaddrs* entry = guard.list; entry != nullptr; entry = entry->ifa_next) {
        const char* entryName = entry->ifa_name != nullptr ? entry->ifa_name : "";
        LOG_DEBUG("Checking interface: {}", entryName);
        if (entry->ifa_addr == nullptr) {
            LOG_DEBUG("No address found");
            continue;
        }
        if (name != entryName) continue;

        found = true;
        info.name = name;

        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
                LOG_DEBUG("Found address: {}", text);
                info.address.set(text, 0);
            }
        } else if (family == AF_INET6) {
            char text[INET6_ADDRSTRLEN];
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) {
                LOG_DEBUG("Found address: {}", text);
            }
        }

        if (entry->ifa_netmask == nullptr) {
            info.netmask.set("0.0.0.0", 0);
        } else if (entry->ifa_netmask->sa_family == AF_INET) {
            info.netmask = fromSockAddr(entry->ifa_netmask);
        }
    }
    return found ? zyl::ErrorE::Ok : zyl::ErrorE::NotFound;
}

}  // namespace utils
}  // namespace network
