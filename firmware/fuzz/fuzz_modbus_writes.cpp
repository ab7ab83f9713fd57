// Register writes of a Modbus-TCP master, over a real connection on 127.0.0.1 to the server's
// context with three charge points. The first three bytes set their connector ids; then each
// 5 bytes are one request: an operation byte (write one register, write two, read holding or
// input registers; its high bit aims the address at a command register), a 16-bit address and
// a 16-bit value. The server passes sync, request and apply as its worker does. After a write
// to a command register it reads 0 again, and an authorisation by connector number that
// succeeded authorised the charge point the connector map gives that number.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "charge_points.h"
#include "kesl/modbus/modbus_tcp_context.h"

namespace {

using kesl::modbus::ModbusTCPService;

constexpr uint16_t kAuthorizeByConnector = 4112;
constexpr uint16_t kDeauthorizeByConnector = 4113;
constexpr uint16_t kLastApplyResult = 4352;
constexpr uint16_t kTargets[] = {4098, kAuthorizeByConnector, kDeauthorizeByConnector, 8192 + 1, 8192 + 2,
                                 8192 + 128 + 1, 8192 + 256 + 2, 8192 + 3 * 128 + 1};

struct Link {
    ModbusTCPService::WorkerWake wake;  // never raised: the fuzzer does not stop the server
    std::unique_ptr<ModbusTCPService::ModbusTCPContext> server;
    int master = -1;
    uint16_t transaction = 0;
};

Link& link() {
    static Link s_link;
    return s_link;
}

uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    kesl::fuzz::check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                      "no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

void connectMaster() {
    Link& l = link();
    if (l.master >= 0) {
        ::close(l.master);
        l.server->closeMaster();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.master = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(l.master, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    static uint16_t s_port = 0;
    if (l.server == nullptr) {
        s_port = freePort();
        l.server = std::make_unique<ModbusTCPService::ModbusTCPContext>("127.0.0.1", s_port, std::vector<in_addr>{},
                                                                   l.wake);
        kesl::fuzz::check(l.server->init() && l.server->listen(), "the server does not listen");
    }
    address.sin_port = htons(s_port);
    kesl::fuzz::check(::connect(l.master, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                      "the master does not connect");
    kesl::fuzz::check(l.server->acceptMaster(5000), "the server does not accept the master");
}

// Sends one request PDU, lets the server pass, and returns the reply PDU (empty when none).
std::vector<uint8_t> request(const std::vector<uint8_t>& pdu) {
    Link& l = link();
    const uint16_t transaction = ++l.transaction;
    std::vector<uint8_t> adu = {uint8_t(transaction >> 8), uint8_t(transaction), 0, 0,
                                uint8_t((pdu.size() + 1) >> 8), uint8_t(pdu.size() + 1), 0xFF};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    kesl::fuzz::check(::send(l.master, adu.data(), adu.size(), MSG_NOSIGNAL) == ssize_t(adu.size()),
                      "request not sent");
    l.server->sync();
    if (!l.server->update()) {
        connectMaster();
        return {};
    }
    l.server->apply();
    std::vector<uint8_t> reply(512);
    pollfd ready{l.master, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return {};
    const ssize_t got = ::recv(l.master, reply.data(), reply.size(), 0);
    if (got < 8) return {};
    reply.resize(size_t(got));
    return std::vector<uint8_t>(reply.begin() + 7, reply.end());
}

std::vector<uint16_t> read(uint8_t function, uint16_t address, uint16_t count) {
    const std::vector<uint8_t> reply =
        request({function, uint8_t(address >> 8), uint8_t(address), uint8_t(count >> 8), uint8_t(count)});
    std::vector<uint16_t> values;
    if (reply.size() < 2 || reply[0] != function || reply[1] != 2 * count || reply.size() != 2 + 2 * size_t(count)) {
        return values;
    }
    for (uint16_t i = 0; i < count; ++i) values.push_back(uint16_t((reply[2 + 2 * i] << 8) | reply[3 + 2 * i]));
    return values;
}

// After a write to `address`; `alone` when no other register was written with it, so that the
// last result is that of this command.
void written(uint16_t address, uint16_t value, bool alone) {
    if (address != kAuthorizeByConnector && address != kDeauthorizeByConnector) return;
    const std::vector<uint16_t> command = read(0x03, address, 1);
    kesl::fuzz::check(command.empty() || command[0] == 0, "a command register kept its value");
    if (!alone || address != kAuthorizeByConnector || value == 0) return;
    const std::vector<uint16_t> result = read(0x04, kLastApplyResult, 2);
    if (result.size() != 2 || ((uint32_t(result[0]) << 16) | result[1]) != uint32_t(zyl::ErrorE::Ok)) return;
    const zyl::Optional<kesl::cp::InternalId> target = kesl::cp::GeneralCPManager::instance().findByConnectorId(value);
    kesl::fuzz::check(target.hasValue() && kesl::fuzz::authorized(*target),
                      "an authorisation by connector reached no charge point of that number");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    kesl::fuzz::registerChargePoints();
    connectMaster();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t head = std::min<size_t>(size, 3);
    kesl::fuzz::resetChargePoints(data, head);
    for (size_t offset = head; offset + 5 <= size; offset += 5) {
        const uint8_t op = data[offset];
        uint16_t address = uint16_t((data[offset + 1] << 8) | data[offset + 2]);
        const uint16_t value = uint16_t((data[offset + 3] << 8) | data[offset + 4]);
        if (op & 0x80) address = kTargets[address % (sizeof kTargets / sizeof kTargets[0])];
        switch (op % 4) {
            case 0:
                request({0x06, uint8_t(address >> 8), uint8_t(address), uint8_t(value >> 8), uint8_t(value)});
                written(address, value, true);
                break;
            case 1:
                request({0x10, uint8_t(address >> 8), uint8_t(address), 0, 2, 4, uint8_t(value >> 8), uint8_t(value),
                         uint8_t(value), uint8_t(value >> 8)});
                written(address, value, false);
                break;
            case 2:
                read(0x03, address, uint16_t(1 + value % 125));
                break;
            default:
                read(0x04, address, uint16_t(1 + value % 125));
                break;
        }
    }
    return 0;
}
