#ifndef OCPP_TYPES_OCPP20_ENUM_ROWS_H
#define OCPP_TYPES_OCPP20_ENUM_ROWS_H

#include <cstdint>

#include "enum_to_string_from_string.h"

// Each enumeration is one row list ROWS(ROW) of ROW(identifier, text) entries. The enumeration's
// values are the row positions from 0, and its text table is built from the same rows, so the
// numbers and the texts cannot drift apart.

#define OCPP20_ENUM_ID(id, text) id,
#define OCPP20_ENUM_ROW(id, text) {E::id, text},

/** Declares <NAME>EnumType and its text table <NAME>EnumTypeHelper */
#define OCPP20_ENUM_TYPE(NAME, ROWS)                                \
    enum class NAME##EnumType : std::int32_t{ROWS(OCPP20_ENUM_ID)}; \
    extern const EnumToStringFromString<NAME##EnumType> NAME##EnumTypeHelper;

/** Defines the text table of <NAME>EnumType; an unknown text reads as the second row */
#define OCPP20_ENUM_HELPER(NAME, ROWS)                                       \
    const EnumToStringFromString<NAME##EnumType> NAME##EnumTypeHelper = [] { \
        using E = NAME##EnumType;                                            \
        return EnumToStringFromString<E>({ROWS(OCPP20_ENUM_ROW)});           \
    }();

/** Defines the text table of <NAME>EnumType; an unknown text reads as FALLBACK */
#define OCPP20_ENUM_HELPER_FALLBACK(NAME, ROWS, FALLBACK)                       \
    const EnumToStringFromString<NAME##EnumType> NAME##EnumTypeHelper = [] {    \
        using E = NAME##EnumType;                                               \
        return EnumToStringFromString<E>({ROWS(OCPP20_ENUM_ROW)}, E::FALLBACK); \
    }();

#endif  // OCPP_TYPES_OCPP20_ENUM_ROWS_H
