// IPv4 and IPv6 address texts: whatever the parsers accept, the C library reads as the same
// bytes, and the written text reads back as the same address.

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "network/address.h"

namespace {

// The dotted text with the leading zeros of each field dropped ("010.1.1.1" -> "10.1.1.1").
std::string withoutLeadingZeros(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i <= text.size()) {
        size_t end = text.find('.', i);
        if (end == std::string::npos) end = text.size();
        // The size test below keeps one digit, so "000" becomes "0", not an empty field.
        std::string field = text.substr(i, end - i);
        while (field.size() > 1 && field[0] == '0') field.erase(0, 1);
        out += field;
        if (end < text.size()) out += '.';
        i = end + 1;
    }
    return out;
}

void checkIPv4(const std::string& text) {
    network::IPv4 address;
    if (!address.parse(text.c_str())) return;
    in_addr system{};
    const bool systemAccepts = ::inet_pton(AF_INET, text.c_str(), &system) == 1 ||
                               ::inet_pton(AF_INET, withoutLeadingZeros(text).c_str(), &system) == 1;
    kesl::fuzz::check(systemAccepts, "IPv4 accepted but not an address:", text);
    kesl::fuzz::check(system.s_addr == address.netAddr(), "IPv4 bytes differ from inet_pton:", text);

    // Built from the number alone, so its text cannot be carried over from the input.
    network::IPv4 written(address.netAddr());
    network::IPv4 back;
    kesl::fuzz::check(back.parse(written.ipStr()) && back.netAddr() == address.netAddr(),
                      "IPv4 written text does not read back:", written.ipStr());
}

void checkIPv6(const std::string& text) {
    network::IPv6 address;
    if (!address.parse(text.c_str())) return;
    in6_addr system{};
    // Unlike IPv4 there is no second try: accepted text must suit inet_pton as it stands.
    const bool systemAccepts = ::inet_pton(AF_INET6, text.c_str(), &system) == 1;
    kesl::fuzz::check(systemAccepts, "IPv6 accepted but not an address:", text);
    kesl::fuzz::check(std::memcmp(system.s6_addr, address.netAddr(), 16) == 0, "IPv6 bytes differ from inet_pton:",
                      text);

    network::IPv6 written(address.netAddr());
    network::IPv6 back;
    // The bytes are compared only once the parse has succeeded.
    kesl::fuzz::check(back.parse(written.ipStr()) && std::memcmp(back.netAddr(), address.netAddr(), 16) == 0,
                      "IPv6 canonical text does not read back:", written.ipStr());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Silences stdout only; check() reports on stderr, so failures stay visible.
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // c_str() would end at the first NUL and test just a prefix; -1 tells libFuzzer to keep the
    // input out of its corpus.
    if (text.find('\0') != std::string::npos) return -1;  // the parsers take C strings
    checkIPv4(text);
    checkIPv6(text);

    network::NetworkAddress address;
    // Only the version is compared after the round trip, not bytes or port.
    if (address.set(text.c_str(), 4711)) {
        network::NetworkAddress back;
        kesl::fuzz::check(back.set(address.getIPStr(), 4711) && back.getIPVer() == address.getIPVer(),
                          "address text does not read back:", text);
    }
    // Runs even on text that set() refused; the result is dropped, so only a crash or sanitizer
    // report counts.
    static_cast<void>(network::NetworkAddress::detectIpVersion(text.c_str()));
    return 0;
}
