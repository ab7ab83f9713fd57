// Date-time and bounded-string texts: a date-time that reads writes a text that reads as the
// same instant; a bounded string never holds more than its bound.

#include <string>

#include "ci_string_type.h"
#include "date_time.h"
#include "fuzz_support.h"

namespace {

template <std::size_t N>
void checkCiString(const std::string& text) {
    ocpp::types::CiStringType<N> value;
    const bool whole = value.assign(text);
    kesl::fuzz::check(value.str().size() <= N, "bounded string holds more than its bound");
    kesl::fuzz::check(!whole || value.str() == text, "bounded string changed a text that fits");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ocpp::types::DateTime date;
    if (date.assign(text)) {
        ocpp::types::DateTime back;
        kesl::fuzz::check(back.assign(date.str()) && back == date, "date-time does not read back:", date.str());
    }
    checkCiString<20>(text);
    checkCiString<50>(text);
    checkCiString<255>(text);
    return 0;
}
