// Netronix read-card replies: the decoder reports a card only from a reply whose checksum
// holds, and never reads past the reply. The first input byte says whether the target seals
// the reply with its length and checksum (so the decoding behind the check is reached).

#include <vector>

#include "drivers/rfid/netronix_rs485.h"
#include "fuzz_support.h"

namespace {

using Reader = zyl::driver::rfid::NetronixD4R_RS485;

int cardsRead = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static auto bus = std::make_shared<zyl::driver::board::RS485>();
    static Reader* reader = [] {
        auto* r = new Reader(*bus, 1);
        r->cardReadCallback = [](const zyl::String&, void*) { ++cardsRead; };
        r->cardRemovedCallback = [](void*) {};
        return r;
    }();

    std::vector<uint8_t> reply(data + 1, data + size);
    const bool seal = (data[0] & 1u) != 0 && reply.size() >= 4;
    if (seal) {
        reply[1] = static_cast<uint8_t>(reply.size());
        const uint16_t crc = Reader::calcCRC(reply.data(), reply.size() - 2);
        reply[reply.size() - 2] = static_cast<uint8_t>(crc >> 8);
        reply[reply.size() - 1] = static_cast<uint8_t>(crc & 0xFF);
    }
    const int before = cardsRead;
    reader->processReadCardPacketResponse(reply);
    if (cardsRead != before && reply.size() >= 2) {
        const uint16_t crc = Reader::calcCRC(reply.data(), reply.size() - 2);
        kesl::fuzz::check(reply[reply.size() - 2] == (crc >> 8) && reply[reply.size() - 1] == (crc & 0xFF),
                          "card reported from a reply whose checksum fails");
    }
    return 0;
}
