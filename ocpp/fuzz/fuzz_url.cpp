// URL texts as the configuration gives them: the parser never fails on a long or odd text,
// and its parts are pieces of the text.

#include <string>

#include "fuzz_support.h"
#include "websockets/url.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ocpp::websockets::Url url(text);
    if (url.isValid()) {
        for (const std::string* part : {&url.protocol(), &url.address(), &url.path()}) {
            kesl::fuzz::check(text.find(*part) != std::string::npos, "URL part not in the text:", *part);
        }
    }
    const std::string encoded = ocpp::websockets::Url::encode(text);
    kesl::fuzz::check(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
                          std::string::npos,
                      "encoded text holds a reserved byte:", encoded);
    return 0;
}
