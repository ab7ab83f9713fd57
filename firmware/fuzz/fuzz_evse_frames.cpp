// Replies of the Didodoza power board: status (every layout), configuration and vendor
// strings, fed to one board driver in a row so that state changes follow each other.
//
// The input is a list of chunks: a control byte, a length byte, then the reply. Control bits
// 0-1 pick the decoder (status, configuration, vendor reply, vendor string), bits 2-3 the
// protocol lock, bits 5-6 the firmware, bit 7 the long status layout; with bit 4 the target
// seals the reply (packet id, size, device id, checksum) so that the decoding behind the head
// check is reached.

#include <vector>

#include "fuzz_support.h"
#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"

namespace {

class Board : public kesl::EVSE::EVSEDevice {
public:
    using EVSEDevice::EVSEDevice;
    void setFirmware(const char* version) {
        m_firmwareVersion = version;
        m_fwVersion = zyl::Version(zyl::String(version));
    }
    void setProtocolLock(uint8_t lock) { m_protocolLock = lock; }
};

const char* const kFirmware[] = {"4.9.9", "5.0.0", "7.23.3", "9.1.0"};

void seal(std::vector<unsigned char>& reply, uint16_t id, size_t size) {
    reply.resize(size, 0);
    reply[0] = static_cast<unsigned char>(id >> 8);
    reply[1] = static_cast<unsigned char>(id & 0xFF);
    reply[2] = static_cast<unsigned char>(size & 0xFF);
    reply[3] = static_cast<unsigned char>(size >> 8);
    reply[4] = 1;
    reply[5] = reply[6] = reply[7] = 0;
    const uint32_t crc = kesl::EVSE::EVSEDevice::calcCRC(reply.data(), size - 4, true);
    for (int i = 0; i < 4; ++i) reply[size - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto bus = std::make_shared<zyl::driver::board::RS485>();
    kesl::EVSEInternalConfig config;
    config.evseId.set(1u);
    Board board(*bus, zyl::time::Millis(1000), config);

    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        std::vector<unsigned char> reply(data + at, data + at + length);
        at += length;

        const char* firmware = kFirmware[(control >> 5) & 3u];
        const bool modern = zyl::Version(zyl::String(firmware)) >= zyl::Version(5, 0, 0);
        board.setFirmware(firmware);
        board.setProtocolLock(static_cast<uint8_t>(((control >> 2) & 3u) % 3u));
        const bool sealed = (control & 0x10u) != 0;
        zyl::String text;
        switch (control & 3u) {
            case 0:
                if (sealed) {
                    if (!modern) seal(reply, 0x55DD, 36);
                    else if ((control & 0x80u) != 0) seal(reply, 0x53DC, 128);
                    else seal(reply, 0x54DC, 64);
                }
                static_cast<void>(board.processMainControlPacketResponse(reply));
                break;
            case 1:
                if (sealed) seal(reply, 0x33BA, 36);
                static_cast<void>(board.processConfigurationPacketResponse(reply));
                break;
            case 2:
                if (sealed) seal(reply, 0x44CC, 36);
                static_cast<void>(board.processVendorStringCommon(reply));
                break;
            default:
                if (sealed) seal(reply, 0x44CC, 36);
                if (board.processVendorStringString(reply, text) == zyl::ErrorE::Ok) {
                    kesl::fuzz::check(text.length() <= 23, "vendor string longer than its field");
                }
                break;
        }
        static_cast<void>(board.evseGet());
        static_cast<void>(board.readyToCharge());
    }
    return 0;
}
