// Websocket message reassembly: the input is a list of pieces as libwebsockets hands them
// over (flags byte: bit 0 first fragment, bit 1 final fragment; two bytes of payload still
// to come, in KiB; a length byte; the data). Every message delivered is exactly the bytes of
// its pieces, and nothing over the size bound is ever delivered.

#include <string>

#include "fuzz_support.h"
#include "websockets/websocket_common.h"

using Assembler = ocpp::websockets::MessageAssembler;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Assembler assembler;
    std::string expected;  // bytes added since the buffer was last emptied
    size_t at = 0;
    while (at + 4 <= size) {
        const bool first = (data[at] & 1u) != 0;
        const bool final = (data[at] & 2u) != 0;
        const size_t remaining = ((static_cast<size_t>(data[at + 1]) << 8) | data[at + 2]) * 1024u;
        size_t length = data[at + 3];
        at += 4;
        if (length > size - at) length = size - at;
        const std::string piece(reinterpret_cast<const char*>(data + at), length);
        at += length;

        if (first) expected.clear();
        expected += piece;
        switch (assembler.add(first, final, remaining, piece.data(), piece.size())) {
            case Assembler::Result::WHOLE:
                kesl::fuzz::check(first && final, "a piece that is not a whole message was delivered whole");
                expected.clear();
                break;
            case Assembler::Result::COMPLETE:
                kesl::fuzz::check(final, "message complete before its final piece");
                kesl::fuzz::check(assembler.size() == expected.size() &&
                                      expected.compare(0, expected.size(), static_cast<const char*>(assembler.data()),
                                                       assembler.size()) == 0,
                                  "assembled message differs from its pieces");
                kesl::fuzz::check(assembler.size() <= Assembler::MAX_MESSAGE_SIZE, "message over the bound");
                assembler.clear();
                expected.clear();
                break;
            case Assembler::Result::TOO_LARGE:
                kesl::fuzz::check(assembler.size() == 0, "refused message left in the buffer");
                expected.clear();
                break;
            case Assembler::Result::PENDING:
                kesl::fuzz::check(!final, "final piece left the message pending");
                kesl::fuzz::check(assembler.size() <= Assembler::MAX_MESSAGE_SIZE, "pending message over the bound");
                break;
        }
    }
    return 0;
}
