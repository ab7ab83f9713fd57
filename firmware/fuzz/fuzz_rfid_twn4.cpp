// TWN4 reader responses as they come off the line: the reader takes at most one frame, and a
// frame it accepts holds the data that the protocol's own framing writes back.

#include <vector>

#include "drivers/rfid/serial/twn4_protocol.h"
#include "serial_line.h"

namespace {
kesl::fuzz::SerialLine* line = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    line = new kesl::fuzz::SerialLine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return -1;  // the pseudo-terminal buffers about 4 KiB
    line->bus->flush();
    line->put(std::vector<uint8_t>(data, data + size));

    zyl::driver::rfid::TWN4Protocol protocol(*line->bus);
    std::vector<uint8_t> response;
    if (protocol.readResponse(response, 2)) {
        kesl::fuzz::check(response.size() <= zyl::driver::rfid::TWN4Protocol::kMaxDataLength, "response over the bound");
        line->bus->flush();
        line->put(zyl::driver::rfid::TWN4Protocol::frame(response));
        std::vector<uint8_t> back;
        kesl::fuzz::check(protocol.readResponse(back, 50) && back == response, "framed response does not read back");
    }
    return 0;
}
