#pragma once

// Discovery datagrams written by the tests themselves (own CRC code) and sent from a chosen
// loopback source address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace discoverytest {

// The test's own CRC-32C (Castagnoli, reflected), table-free.
inline uint32_t testCrc32c(uint8_t const* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::vector<uint8_t> frameOf(std::string const& text, size_t extra = 0) {
    std::vector<uint8_t> out(text.size() + 260 + extra, 0);
    const uint32_t n = static_cast<uint32_t>(text.size());
    out[0] = n >> 24;
    out[1] = n >> 16;
    out[2] = n >> 8;
    out[3] = n;
    std::copy(text.begin(), text.end(), out.begin() + 256);
    const uint32_t crc = testCrc32c(out.data(), out.size() - 4);
    for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return out;
}

inline std::string stationDoc(std::string const& serial,
                              nlohmann::json group = {{"energy_group_id", 5}, {"topological_group_id", 1}}) {
    nlohmann::json doc = {{"device", {{"serial_number", serial}}},
                          {"config", {{"custom_name", "Name " + serial}}}};
    if (!group.is_null()) doc["group"] = group;
    return doc.dump();
}

// Sends one datagram from the given local address to 127.0.0.1:port.
inline void sendFrom(std::string const& source, std::vector<uint8_t> const& datagram, uint16_t port = 25400) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
    ::close(fd);
}

}  // namespace discoverytest
