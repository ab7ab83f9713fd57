// Number and version texts: every reader stays within its text, a value it accepts writes
// back to a text that reads as the same value, and a version writes and reads back.

#include <string>

#include "fuzz_support.h"
#include "zyl/string_conv.h"
#include "zyl/version.h"

namespace {

using kesl::fuzz::check;

template <typename T>
void checkTextForm(const zyl::String& text) {
    bool ok = true;
    size_t consumed = 99;
    const T value = zyl::string::stringTo<T>(text, ok, consumed);
    check(consumed <= text.length(), "number reader consumed past the text");
    if (!ok) return;
    const zyl::String written = zyl::string::toString<T>(value);
    bool backOk = false;
    size_t backConsumed = 0;
    const T back = zyl::string::stringTo<T>(written, backOk, backConsumed);
    check(backOk && back == value && backConsumed == written.length(), "number does not read back:",
          written.c_str());
}

template <typename T>
void checkPointerForm(const std::string& text) {
    bool ok = true;
    size_t consumed = 99;
    static_cast<void>(zyl::string::stringTo<T>(text.data(), text.size(), ok, consumed));
    check(consumed <= text.size(), "number reader consumed past the text");
    check(!ok || consumed > 0, "number accepted from no bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The text forms read C strings; the pointer forms get the raw bytes, NULs included.
    const zyl::String text(bytes.c_str());
    checkTextForm<long>(text);
    checkTextForm<unsigned int>(text);
    checkTextForm<unsigned long>(text);
    checkPointerForm<unsigned char>(bytes);
    checkPointerForm<bool>(bytes);
    checkPointerForm<float>(bytes);
    checkPointerForm<double>(bytes);
    for (size_t pos = 0; pos <= text.length() && pos < 4; ++pos) {
        bool ok = false;
        size_t consumed = 0;
        static_cast<void>(zyl::string::stringTo<unsigned int>(pos, text, ok, consumed));
        check(pos + consumed <= text.length(), "position reader consumed past the text");
    }

    zyl::Version version;
    if (version.parse(text)) {
        zyl::Version back;
        check(back.parse(version.toString()) && back == version, "version does not read back:",
              version.toString().c_str());
    }
    return 0;
}
