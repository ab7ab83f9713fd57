// The schema validator alone: the input is a schema text, a NUL byte, and a JSON value. The
// schema is compiled; a compiled schema checks the value (and itself, as a value).

#include <rapidjson/document.h>

#include <string>

#include "fuzz_support.h"
#include "tools/json/json_validator.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string schema = input.substr(0, split);
    const std::string value = split == std::string::npos ? schema : input.substr(split + 1);

    const std::filesystem::path path = kesl::fuzz::scratchDir() / "schema.json";
    kesl::fuzz::writeFile(path, reinterpret_cast<const uint8_t*>(schema.data()), schema.size());
    ocpp::json::JsonValidator validator;
    if (!validator.init(path.string())) return 0;

    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(value.data(), value.size());
    if (!document.HasParseError()) validator.isValid(document);
    return 0;
}
