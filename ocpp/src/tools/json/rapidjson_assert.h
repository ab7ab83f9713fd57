// RapidJSON check handling of the OCPP stack. The ocpp target includes this header ahead of every
// unit (its own and those of its users), so that all of them see one RAPIDJSON_ASSERT: a failed
// RapidJSON check raises rapidjson::parse_exception whose what() is the text of the check.
#ifndef OCPP_JSON_RAPIDJSON_ASSERT_H
#define OCPP_JSON_RAPIDJSON_ASSERT_H

#include <stdexcept>

#if defined(RAPIDJSON_ASSERT) && !defined(OCPP_RAPIDJSON_ASSERT)
#error "RapidJSON was configured before rapidjson_assert.h"
#endif

namespace rapidjson {

/** @brief A failed RapidJSON check (missing member, wrong JSON type, missing allocator...) */
class parse_exception : public std::logic_error {
public:
    explicit parse_exception(const char* check) : std::logic_error(check) {}
};

/** @brief Raises the failed check out of line, so that the checked accessors stay small */
[[noreturn]] __attribute__((noinline, cold)) inline void raiseParseException(const char* check) {
    throw parse_exception(check);
}

}  // namespace rapidjson

#define OCPP_RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) \
    (static_cast<bool>(x) ? static_cast<void>(0) : ::rapidjson::raiseParseException(#x))

#endif  // OCPP_JSON_RAPIDJSON_ASSERT_H
