#pragma once

#include <cstdint>
#include <vector>

#include "network/address.h"
#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/string.h"

namespace network {

// One entry of the operating system's interface address list.
struct InterfaceInfo {
    zyl::String name;
    NetworkAddress address;    // empty (family 0) for a link-layer entry
    NetworkAddress netmask;    // IPv4 entries only
    NetworkAddress broadcast;  // IPv4 entries that have one
    uint32_t flags = 0;        // IFF_UP, IFF_LOOPBACK, ...
};

// One record per listed entry that has an address, in the system's order.
zyl::ErrorE getInterfaceAddrs(zyl::Optional<std::vector<InterfaceInfo>>& out);

// Addresses of interfaces that are up and not loopback; version Any takes every entry.
zyl::ErrorE getLocalIPAddresses(std::vector<NetworkAddress>& out, IPVerE version);

// IPv4 broadcast address of one interface (SIOCGIFBRDADDR).
zyl::ErrorE getBroadcastAddr(const zyl::String& interfaceName, zyl::Optional<NetworkAddress>& out);

namespace utils {

// Summary of one named interface.
struct InterfaceInfo {
    NetworkAddress address;
    NetworkAddress netmask;
    NetworkAddress gateway;
    zyl::String name;
    zyl::String mac;
};

// Names of every listed entry with an address (an interface once per entry).
zyl::ErrorE getInterfaceNames(std::vector<zyl::String>& names);

// Fills name, IPv4 address and netmask of the named interface; NotFound when absent.
zyl::ErrorE getInterfaceInfo(const zyl::String& name, InterfaceInfo& info);

}  // namespace utils
}  // namespace network
