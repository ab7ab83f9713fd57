/*
 * Checks the interface enumeration, local address, broadcast and name lookups against a fixed set
 * of links. The fixture describes a network namespace with two veth pairs, and SetUp enters it
 * before a test body runs, so the addresses and counts asserted below come from that setup and not
 * from the host. Results are compared as text or by IP version, where IPVerE::Any stands for an
 * entry without an IP address or a field left empty. A LogCapture has to be constructed before the
 * call whose log lines a test wants to read.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "network/interfaces.h"

using network::IPVerE;
using network::NetworkAddress;
using nettest::contains;
using nettest::LogCapture;
using zyl::ErrorE;

namespace {

std::string text(const NetworkAddress& a) { return zyl::string::toString(a).c_str(); }

// Every test runs in a namespace of its own with a veth pair: kv0 with IPv4, kv1 with
// IPv6 only, and a second pair whose 15-character end is down.
class Interfaces : public ::testing::Test {
protected:
    // The broadcast addresses are given explicitly because adding an address this way sets none by
    // itself, and the broadcast checks need them. nodad skips duplicate address detection, so
    // 2001:db8::1 is usable at once and not tentative while the tests run.
    nettest::Netns ns{"ifaces",
                      {"link add kv0 type veth peer name kv1", "addr add 198.51.100.10/24 brd 198.51.100.255 dev kv0",
                       "-6 addr add 2001:db8::1/64 dev kv1 nodad", "link set kv0 up", "link set kv1 up",
                       "link add kvlongname01234 type veth peer name kv2",
                       "addr add 203.0.113.5/24 brd 203.0.113.255 dev kvlongname01234"}};

    void SetUp() override { NETTEST_ENTER_NETNS(ns); }

    // Keeps the order of the full list, so index 0 is the first record reported for that name. The
    // records are copies.
    static std::vector<network::InterfaceInfo> of(const std::vector<network::InterfaceInfo>& all, const char* name) {
        std::vector<network::InterfaceInfo> out;
        for (const auto& info : all) {
            if (info.name == name) out.push_back(info);
        }
        return out;
    }
};

}  // namespace

TEST_F(Interfaces, AddressListHasOneRecordPerEntry) {
    zyl::Optional<std::vector<network::InterfaceInfo>> list;
    LogCapture log;
    ASSERT_EQ(network::getInterfaceAddrs(list), ErrorE::Ok);
    const std::string out = log.text();
    ASSERT_TRUE(list.hasValue());

    const auto lo = of(*list, "lo");
    ASSERT_EQ(lo.size(), 3u);
    EXPECT_EQ(lo[0].address.getIPVer(), IPVerE::Any);  // link-layer entry
    const auto v4 = std::find_if(lo.begin(), lo.end(), [](const auto& i) { return i.address.getIPVer() == IPVerE::IPv4; });
    ASSERT_NE(v4, lo.end());
    EXPECT_EQ(text(v4->address), "127.0.0.1:0");
    EXPECT_EQ(text(v4->netmask), "255.0.0.0:0");
    // Loopback has no broadcast address. That is no failure of the call: the field stays empty and
    // a log line says so.
    EXPECT_EQ(v4->broadcast.getIPVer(), IPVerE::Any);
    EXPECT_NE(v4->flags & IFF_LOOPBACK, 0u);
    EXPECT_TRUE(contains(out, "Null IPv4 broadcast address returned"));
    const auto v6 = std::find_if(lo.begin(), lo.end(), [](const auto& i) { return i.address.getIPVer() == IPVerE::IPv6; });
    ASSERT_NE(v6, lo.end());
    EXPECT_EQ(v6->address.getIPStr(), "::1");
    // An IPv6 record carries its address but no netmask.
    EXPECT_EQ(v6->netmask.getIPVer(), IPVerE::Any);

    const auto kv0 = of(*list, "kv0");
    const auto kv0v4 = std::find_if(kv0.begin(), kv0.end(), [](const auto& i) { return i.address.getIPVer() == IPVerE::IPv4; });
    ASSERT_NE(kv0v4, kv0.end());
    EXPECT_EQ(text(kv0v4->address), "198.51.100.10:0");
    EXPECT_EQ(text(kv0v4->netmask), "255.255.255.0:0");
    EXPECT_EQ(text(kv0v4->broadcast), "198.51.100.255:0");
    EXPECT_NE(kv0v4->flags & IFF_UP, 0u);
    EXPECT_EQ(kv0v4->flags & IFF_LOOPBACK, 0u);
}

TEST_F(Interfaces, LocalAddressesSkipLoopbackAndDownInterfaces) {
    // The entry put in beforehand must be gone afterwards: a size of 1 shows that the list is
    // replaced, not appended to.
    std::vector<NetworkAddress> out = {NetworkAddress("10.1.1.1", 1)};
    ASSERT_EQ(network::getLocalIPAddresses(out, IPVerE::IPv4), ErrorE::Ok);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text(out[0]), "198.51.100.10:0");

    ASSERT_EQ(network::getLocalIPAddresses(out, IPVerE::IPv6), ErrorE::Ok);
    std::vector<std::string> v6;
    for (const auto& a : out) {
        EXPECT_EQ(a.getIPVer(), IPVerE::IPv6);
        v6.push_back(a.getIPStr().c_str());
    }
    // Searched for and not counted, because interfaces that are up may also carry link-local IPv6
    // addresses.
    EXPECT_NE(std::find(v6.begin(), v6.end(), "2001:db8::1"), v6.end());
    EXPECT_EQ(std::find(v6.begin(), v6.end(), "::1"), v6.end());

    // Any switches the version filter off, so records without an IP address come through as well.
    ASSERT_EQ(network::getLocalIPAddresses(out, IPVerE::Any), ErrorE::Ok);
    size_t empty = 0;
    size_t ipv4 = 0;
    for (const auto& a : out) {
        empty += a.getIPVer() == IPVerE::Any;
        ipv4 += a.getIPVer() == IPVerE::IPv4;
    }
    EXPECT_EQ(empty, 2u);  // the link-layer entries of kv0 and kv1
    EXPECT_EQ(ipv4, 1u);
}

TEST_F(Interfaces, BroadcastAddressOfOneInterface) {
    zyl::Optional<NetworkAddress> out;
    LogCapture log;
    ASSERT_EQ(network::getBroadcastAddr(zyl::String("kv0"), out), ErrorE::Ok);
    ASSERT_TRUE(out.hasValue());
    EXPECT_EQ(text(*out), "198.51.100.255:0");
    EXPECT_TRUE(contains(log.text(), "Broadcast address: 198.51.100.255:0"));

    // Names are cut to the system's 15 characters.
    zyl::Optional<NetworkAddress> longName;
    // This interface was not set up, yet its broadcast address is found; unlike the local address
    // list, the lookup does not need a running interface.
    ASSERT_EQ(network::getBroadcastAddr(zyl::String("kvlongname01234-more"), longName), ErrorE::Ok);
    EXPECT_EQ(text(*longName), "203.0.113.255:0");

    zyl::Optional<NetworkAddress> none;
    LogCapture log2;
    // Both failures give the same ErrorE, and only the logged number tells them apart: 99 for kv1,
    // which has no IPv4 address, and 19 for a device that does not exist.
    EXPECT_EQ(network::getBroadcastAddr(zyl::String("kv1"), none), ErrorE::UnknownError);
    EXPECT_EQ(network::getBroadcastAddr(zyl::String("nosuch0"), none), ErrorE::UnknownError);
    const std::string out2 = log2.text();
    EXPECT_TRUE(contains(out2, "Could not get broadcast address [99]")) << out2;
    EXPECT_TRUE(contains(out2, "Could not get broadcast address [19]")) << out2;
    EXPECT_FALSE(none.hasValue());
}

TEST_F(Interfaces, NamesOncePerEntry) {
    std::vector<zyl::String> names = {zyl::String("stale")};
    ASSERT_EQ(network::utils::getInterfaceNames(names), ErrorE::Ok);
    auto count = [&](const char* name) { return std::count(names.begin(), names.end(), zyl::String(name)); };
    EXPECT_EQ(count("stale"), 0);
    // Names are not made unique: lo appears once for its link-layer, IPv4 and IPv6 records. The kv
    // counts are lower bounds, since link-local addresses can add records.
    EXPECT_EQ(count("lo"), 3);
    EXPECT_GE(count("kv0"), 2);
    EXPECT_GE(count("kv1"), 2);
}

TEST_F(Interfaces, InfoOfOneNamedInterface) {
    network::utils::InterfaceInfo info;
    info.name = zyl::String("keep");
    info.mac = zyl::String("aa:bb");
    // A failed lookup must leave the caller's structure as it was, which the name set above makes
    // visible.
    EXPECT_EQ(network::utils::getInterfaceInfo(zyl::String("nosuch0"), info), ErrorE::NotFound);
    EXPECT_EQ(info.name, "keep");
    EXPECT_EQ(info.address.getIPVer(), IPVerE::Any);

    LogCapture log;
    ASSERT_EQ(network::utils::getInterfaceInfo(zyl::String("kv0"), info), ErrorE::Ok);
    const std::string out = log.text();
    EXPECT_EQ(info.name, "kv0");
    EXPECT_EQ(text(info.address), "198.51.100.10:0");
    EXPECT_EQ(text(info.netmask), "255.255.255.0:0");
    EXPECT_EQ(info.mac, "aa:bb");  // left as the caller made it
    EXPECT_EQ(info.gateway.getIPVer(), IPVerE::Any);
    EXPECT_TRUE(contains(out, "Checking interface: kv0"));
    EXPECT_TRUE(contains(out, "Found address: 198.51.100.10"));

    network::utils::InterfaceInfo v6only;
    // An interface with only IPv6 still counts as found; the answer is Ok and the address stays
    // empty.
    ASSERT_EQ(network::utils::getInterfaceInfo(zyl::String("kv1"), v6only), ErrorE::Ok);
    EXPECT_EQ(v6only.address.getIPVer(), IPVerE::Any);
    EXPECT_EQ(text(v6only.netmask), "0.0.0.0:0");
}
