#pragma once

// Field-descriptor rows: a table of body keys, each with the JSON kinds it accepts, where an
// accepted value goes, how it is taken and the lowest access level that may set it. The
// endpoints build records and merges from such tables instead of key-by-key code, so a
// table reads as what the endpoint does with each key.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/http/endpoint_frame.h"

namespace kesl::http::fields {

// JSON kinds, as a mask.
enum Kind : unsigned {
    kNull = 1u << 0,
    kBool = 1u << 1,
    kUnsigned = 1u << 2,  // integer literal without a minus sign
    kNegative = 1u << 3,  // negative integer
    kFraction = 1u << 4,  // number with a fraction or exponent
    kString = 1u << 5,
    kObject = 1u << 6,
    kArray = 1u << 7,
    kNumber = kUnsigned | kNegative | kFraction,
    kAny = 0xffu,
};

unsigned kindOf(const nlohmann::json& value);

// A number (or boolean) as the library converts it to an unsigned 32-bit value: negatives
// wrap, fractions are cut; a fraction beyond the 64-bit range keeps its low 32 bits too.
// Another kind raises the library's type error.
uint32_t toU32(const nlohmann::json& value);

// Where an accepted value goes.
enum class Target {
    Record,   // into the stored record as given
    Applied,  // applied by the owner, which stores its own form of it
};

// How a row's value is taken when a record is built.
enum class Rule {
    Copy,        // the value as given; absent stays absent
    Number,      // a whole number of the unsigned 32-bit range (InvalidArguments for any other); absent: `fallback`
    TextOr,      // the value when it is a text, else `fallback`
    TextOnly,    // the value only when it is a text
    CopyOr,      // the value as given, else `fallback`
    Boolean,     // the boolean, else `fallback`
    Fixed,       // always `fallback`
};

struct FieldRow {
    const char* key;
    unsigned kinds;  // kinds accepted where the rule type-checks (Number, Boolean) or a merge checks
    Target target;
    Rule rule;
    AccessLevel lowest;
    nlohmann::json fallback;
};

using FieldTable = std::vector<FieldRow>;

// The first row (in table order) whose key is present in `body` with a kind the row does
// not accept; null when every present key fits.
const FieldRow* firstMisfit(const FieldTable& table, const nlohmann::json& body);

// Appends the table's keys to `record` in table order, by each row's rule. A value that a
// Number or Boolean row does not accept raises the JSON library's type error (nothing is
// appended then: the record is built into a copy first); a number a Number row does not take
// raises InvalidArguments.
void buildRecord(const FieldTable& table, const nlohmann::json& body, nlohmann::json& record);

// The members of `body` that rows of target Record take at `level`, as given.
nlohmann::json mergeSet(const FieldTable& table, const nlohmann::json& body, AccessLevel level);

// Rows that merge a body into a typed record, looked up in table order (a later row overwrites
// what an earlier one stored in the same field). `group` names the object the key sits in
// (null: the body itself); a group that is not an object is skipped as a whole. A present value
// of a kind the row takes goes to `store`, which may still skip it (a number outside its
// field's range); any other value is skipped and the field keeps its value.
template <typename Record>
struct MergeRow {
    const char* group;
    const char* key;
    unsigned kinds;
    void (*store)(Record& record, const nlohmann::json& value);
};

template <typename Record>
using MergeTable = std::vector<MergeRow<Record>>;

template <typename Record>
void mergeRows(const MergeTable<Record>& table, const nlohmann::json& body, Record& record) {
    if (!body.is_object()) return;
    for (const MergeRow<Record>& row : table) {
        const nlohmann::json* holder = &body;
        if (row.group != nullptr) {
            const auto group = body.find(row.group);
            if (group == body.end() || !group->is_object()) continue;
            holder = &*group;
        }
        const auto it = holder->find(row.key);
        if (it != holder->end() && (kindOf(*it) & row.kinds) != 0) row.store(record, *it);
    }
}

}  // namespace kesl::http::fields
