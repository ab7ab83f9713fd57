/*
 * Compiles a JSON Schema document into a graph of Schema nodes and checks RapidJSON values against
 * it, stopping at the first failed check. JsonValidator::init() parses the text and passes it to
 * CompiledSchema, which follows local references, copies what it needs and lets go of the
 * document. isValid() then walks value and nodes together: a failing check fills a Fault, its path
 * grows as the calls return, and the result becomes a message and an error code. With a null Fault
 * pointer the same walk is a plain yes-or-no test, as combinations need. Until init() has
 * succeeded, isValid() rejects every value.
 */
#include "tools/json/json_validator.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/internal/regex.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/pointer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ocpp {
namespace json {

namespace {

/** @brief The check that failed, one per message template */
enum class Failure {
    None,
    MultipleOf,
    Maximum,
    ExclusiveMaximum,
    Minimum,
    ExclusiveMinimum,
    MaxLength,
    MinLength,
    Pattern,
    MaxItems,
    MinItems,
    UniqueItems,
    AdditionalItems,
    MaxProperties,
    MinProperties,
    Required,
    AdditionalProperties,
    PatternProperties,
    Dependencies,
    Enum,
    Type,
    OneOfNoMatch,
    OneOfManyMatch,
    AllOf,
    AnyOf,
    Not
};

// A template holds at most one of the placeholders that Fault::text() fills from its actual field,
// optionally together with '%expected'. Each template ends in a full stop, which text() relies on
// when it inserts the path.
const char* failureText(Failure failure) {
    switch (failure) {
        case Failure::None:
            return "No error.";
        case Failure::MultipleOf:
            return "Number '%actual' is not a multiple of the 'multipleOf' value '%expected'.";
        case Failure::Maximum:
            return "Number '%actual' is greater than the 'maximum' value '%expected'.";
        case Failure::ExclusiveMaximum:
            return "Number '%actual' is greater than or equal to the 'exclusiveMaximum' value '%expected'.";
        case Failure::Minimum:
            return "Number '%actual' is less than the 'minimum' value '%expected'.";
        case Failure::ExclusiveMinimum:
            return "Number '%actual' is less than or equal to the 'exclusiveMinimum' value '%expected'.";
        case Failure::MaxLength:
            return "String of length '%actual' is longer than the 'maxLength' value '%expected'.";
        case Failure::MinLength:
            return "String of length '%actual' is shorter than the 'minLength' value '%expected'.";
        case Failure::Pattern:
            return "String does not match the 'pattern' regular expression.";
        case Failure::MaxItems:
            return "Array of length '%actual' is longer than the 'maxItems' value '%expected'.";
        case Failure::MinItems:
            return "Array of length '%actual' is shorter than the 'minItems' value '%expected'.";
        case Failure::UniqueItems:
            return "Array has duplicate items at indices '%duplicates' but 'uniqueItems' is true.";
        case Failure::AdditionalItems:
            return "Array has an additional item at index '%disallowed' that is not allowed by the schema.";
        case Failure::MaxProperties:
            return "Object has '%actual' members which is more than 'maxProperties' value '%expected'.";
        case Failure::MinProperties:
            return "Object has '%actual' members which is less than 'minProperties' value '%expected'.";
        case Failure::Required:
            return "Object is missing the following members required by the schema: '%missing'.";
        case Failure::AdditionalProperties:
            return "Object has an additional member '%disallowed' that is not allowed by the schema.";
        case Failure::PatternProperties:
            return "Object has 'patternProperties' that are not allowed by the schema.";
        case Failure::Dependencies:
            return "Object has missing property or schema dependencies, refer to following errors.";
        case Failure::Enum:
            return "Property has a value that is not one of its allowed enumerated values.";
        case Failure::Type:
            return "Property has a type '%actual' that is not in the following list: '%expected'.";
        case Failure::OneOfNoMatch:
            return "Property did not match any of the sub-schemas specified by 'oneOf', refer to following "
                   "errors.";
        case Failure::OneOfManyMatch:
            return "Property matched more than one of the sub-schemas specified by 'oneOf', indices "
                   "'%matches'.";
        case Failure::AllOf:
            return "Property did not match all of the sub-schemas specified by 'allOf', refer to following "
                   "errors.";
        case Failure::AnyOf:
            return "Property did not match any of the sub-schemas specified by 'anyOf', refer to following "
                   "errors.";
        case Failure::Not:
            return "Property matched the sub-schema specified by 'not'.";
    }
    // Reached only for a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new Failure has no text.
    return "Unknown error.";
}

/** @brief OCPP-J error code of a failed check, in its OCPP 1.6 spelling */
const char* failureCode(Failure failure, bool at_root) {
    switch (failure) {
        case Failure::Type:
            // A wrong type of the whole payload means the message itself is malformed; a wrong
            // type further down concerns one field. isValid() decides which it is by whether the
            // fault's path is empty.
            return at_root ? "FormationViolation" : "TypeConstraintViolation";
        case Failure::Required:
        case Failure::MaxItems:
        case Failure::MinItems:
        case Failure::AdditionalItems:
        case Failure::MaxProperties:
        case Failure::MinProperties:
        case Failure::Dependencies:
            return "OccurenceConstraintViolation";
        case Failure::AdditionalProperties:
        case Failure::PatternProperties:
            return "FormationViolation";
        default:
            // Covers the numeric bounds, string lengths, patterns, unique items, enums and the
            // combinations allOf, anyOf, oneOf and not. A new Failure lands here unless it gets a
            // case of its own.
            return "PropertyConstraintViolation";
    }
}

/** @brief The failed check, its filled-in placeholders and where in the value it failed */
struct Fault {
    Failure code = Failure::None;
    // Serves several placeholders: the offending value or size, the missing names, the disallowed
    // name or index, the duplicate indices or the matching sub-schemas, depending on the code.
    std::string actual;
    std::string expected;
    std::string path;  // JSON pointer of the failing value, empty for the root

    /** @brief The message template with its placeholders filled in, the path appended */
    std::string text() const {
        std::string out = failureText(code);
        // One field can fill five placeholders because no template contains two of them. A new
        // template that needs two of these would get the same text in both places.
        static const char* const placeholders[] = {"%actual", "%missing", "%disallowed", "%duplicates", "%matches"};
        for (const char* placeholder : placeholders) {
            const std::size_t at = out.find(placeholder);
            if (at != std::string::npos) {
                out.replace(at, std::strlen(placeholder), actual);
            }
        }
        const std::size_t at = out.find("%expected");
        if (at != std::string::npos) {
            out.replace(at, std::strlen("%expected"), expected);
        }
        if (!path.empty()) {
            // Inserts before the last character, the template's full stop: "... 'maximum' value
            // '3'." becomes "... 'maximum' value '3' at '/limit/0'." A fault at the root has no
            // path and keeps the template's ending.
            out.insert(out.size() - 1u, " at '" + path + "'");
        }
        return out;
    }
};

/** @brief Longest member name a message repeats */
constexpr std::size_t MAX_NAME_IN_TEXT = 64u;

/** @brief A member name as a message repeats it: JSON-pointer escaped, cut at MAX_NAME_IN_TEXT */
__attribute__((noinline, cold)) std::string nameInText(const char* name, std::size_t length) {
    std::string out;
    // The bound is tested before a character is added, so a two-character escape is not split; the
    // text can therefore reach 65 characters before the dots.
    for (std::size_t i = 0; (i < length) && (out.size() < MAX_NAME_IN_TEXT); i++) {
        const char c = name[i];
        // '~' and '/' are escaped as in a JSON pointer, because the name may become a step of the
        // fault's path: a member "a/b" appears as "a~1b" and is not mistaken for two steps.
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else if ((static_cast<unsigned char>(c) < 0x20u) || (c == '\'') || (c == 0x7F)) {
            // Messages put names between single quotes, so a quote inside a name would blur where
            // it ends; control characters would break up a log line.
            out += '?';
        } else {
            out += c;
        }
    }
    if (length > MAX_NAME_IN_TEXT) {
        out += "...";
    }
    return out;
}

/** @brief Type bits of the "type" keyword */
enum TypeBit : unsigned {
    // One bit per JSON type, so that a list of types is a simple OR and a type test a single AND.
    // TYPE_ANY is the seven bits together, 127, and must grow when a bit is added.
    TYPE_NULL = 1u << 0,
    TYPE_BOOLEAN = 1u << 1,
    TYPE_OBJECT = 1u << 2,
    TYPE_ARRAY = 1u << 3,
    TYPE_STRING = 1u << 4,
    TYPE_NUMBER = 1u << 5,
    TYPE_INTEGER = 1u << 6,
    TYPE_ANY = (1u << 7) - 1u
};

/** @brief A numeric keyword value, kept exact for integers */
struct Number {
    bool present = false;
    bool is_int64 = false;
    bool is_uint64 = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;

    // The value must be a number. For 5 both integer flags are set, for -5 only is_int64, for a
    // value above the int64 range only is_uint64, and for 2.5 neither, which leaves just the
    // double. compare(), isMultipleOf() and numberText() choose their arithmetic by these flags.
    void set(const rapidjson::Value& value) {
        present = true;
        is_int64 = value.IsInt64();
        is_uint64 = value.IsUint64();
        i = is_int64 ? value.GetInt64() : 0;
        u = is_uint64 ? value.GetUint64() : 0u;
        d = value.GetDouble();
    }
};

/**
 * @brief A "pattern" or "patternProperties" regular expression (RapidJSON's dialect)
 *
 * RapidJSON's matcher keeps its state in the expression object, so searches of one
 * expression are serialised.
 */
class Pattern {
public:
    /** @brief Null for a value that is not a string or not a valid expression */
    static std::unique_ptr<Pattern> make(const rapidjson::Value& value) {
        if (!value.IsString()) {
            return nullptr;
        }
        // The constructor is private, so make() is the only way to get a Pattern and an invalid
        // expression never leaves it. Callers store the null result and treat it as "no pattern"
        // or "matches nothing".
        std::unique_ptr<Pattern> pattern(new Pattern(value.GetString()));
        if (!pattern->m_regex.IsValid()) {
            return nullptr;
        }
        return pattern;
    }

    /** @brief Whether the expression matches somewhere in a NUL-terminated text */
    bool search(const char* text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The match may lie anywhere in the text; an expression meant for the whole text needs its
        // own '^' and '$'.
        return m_regex.Search(text);
    }

private:
    explicit Pattern(const char* source) : m_regex(source), m_mutex() {}

    rapidjson::internal::Regex m_regex;
    // Mutable because search() is const: validation works on const schemas but still has to lock.
    mutable std::mutex m_mutex;
};

/**
 * @brief Leading bytes of a text (zero-padded), compared before the remaining bytes
 *
 * A short text is gathered in a register: a partial copy into a word on the stack would
 * stall the load that follows it.
 */
inline std::uint64_t headOf(const char* data, std::size_t length) {
    // The result is meant for comparing texts of the same length. Zero padding alone cannot tell a
    // short text from one that ends in NUL bytes, so the users compare the length as well.
    std::uint64_t head = 0;
    if (length >= sizeof(head)) {
        std::memcpy(&head, data, sizeof(head));
        return head;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    // Places byte i of the text at bits 8*i and up, the position a little-endian load would give
    // it. It is used for i below 8 only, so the shift stays within 64 bits.
    auto byte = [s](std::size_t i) { return std::uint64_t(s[i]) << (8u * i); };
    if (length >= 4u) {
        // Two overlapping 4-byte groups cover 4 to 7 bytes
#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, data, sizeof(low));
        std::memcpy(&high, data + length - 4u, sizeof(high));
        // For "abcde" low holds "abcd" and high holds "bcde", shifted by 8 bits. The bytes "bcd"
        // are then ORed onto themselves at the same positions, which changes nothing, and bits 0
        // to 39 hold the five characters.
        return std::uint64_t(low) | (std::uint64_t(high) << (8u * (length - 4u)));
#else
        auto group = [&byte](std::size_t i) { return byte(i) | byte(i + 1u) | byte(i + 2u) | byte(i + 3u); };
        return group(0) | group(length - 4u);
#endif
    }
    if (length != 0u) {
        // Three reads cover lengths 1 to 3 without a loop: length 1 reads index 0 three times,
        // length 2 reads 0, 1, 1 and length 3 reads 0, 1, 2. Length 0 reads nothing, so a null
        // pointer is fine there.
        head = byte(0) | byte(length / 2u) | byte(length - 1u);
    }
    return head;
}

/** @brief Whether two texts of one length, whose leading 8 bytes are equal, are equal */
bool sameTail(const char* a, const char* b, std::size_t length) {
    // Starts behind the eight bytes that the caller has already compared through headOf(). Calling
    // this without that comparison would ignore a difference in those bytes.
    std::size_t i = sizeof(std::uint64_t);
    if (length <= i) {
        return true;
    }
    std::uint64_t x;
    std::uint64_t y;
    // Stops while one to eight bytes remain, which the final load covers. For length 20 it
    // compares bytes 8 to 15, then the last load takes 12 to 19; for length 16 the loop does not
    // run and the last load takes 8 to 15.
    for (; (i + sizeof(x)) < length; i += sizeof(x)) {
        std::memcpy(&x, a + i, sizeof(x));
        std::memcpy(&y, b + i, sizeof(y));
        if (x != y) {
            return false;
        }
    }
    // The last 8 bytes, overlapping those compared before
    std::memcpy(&x, a + length - sizeof(x), sizeof(x));
    // Reading back from the end stays inside the text, because a length of 8 or less has already
    // returned.
    std::memcpy(&y, b + length - sizeof(y), sizeof(y));
    return x == y;
}

/** @brief A text compared quickly: length and leading bytes first */
struct Key {
    // The owner of the characters must outlive the key. For enum items that owner is
    // CompiledSchema, which keeps copies of the enum arrays.
    const char* text = nullptr;  // not owned
    std::size_t length = 0;
    std::uint64_t head = 0;

    Key(const char* data, std::size_t size) : text(data), length(size), head(headOf(data, size)) {}

    bool equals(const char* data, std::size_t size, std::uint64_t data_head) const {
        // The order matters: sameTail() expects equal lengths and equal leading bytes, and the two
        // cheap comparisons settle most mismatches before any further byte is read.
        return (length == size) && (head == data_head) && sameTail(text, data, size);
    }
};

/** @brief The string items of an "enum", found by a hash of their length and leading bytes */
class StringSet {
public:
    void add(const char* text, std::size_t length) { m_keys.emplace_back(text, length); }

    /** @brief Builds the lookup table once every item is added */
    void seal() {
        // The table size is a power of two, so that a mask replaces the modulo, and at least twice
        // the number of items. Three items give 4, then 8 slots and a mask of 7. At least half the
        // slots stay free, which is what ends the probing loops here and in contains().
        std::size_t size = 4u;
        while (size < (2u * m_keys.size())) {
            size <<= 1u;
        }
        m_mask = size - 1u;
        m_slots.assign(size, Key(nullptr, 0));
        for (const Key& key : m_keys) {
            std::size_t slot = slotOf(key.head, key.length);
            // On a collision the key moves to the next free slot, wrapping at the end of the
            // table. An item listed twice simply takes two slots.
            while (m_slots[slot].text != nullptr) {
                slot = (slot + 1u) & m_mask;
            }
            m_slots[slot] = key;
        }
    }

    bool contains(const char* text, std::size_t length) const {
        // The mask is 0 only when seal() has not run. An enum without string items is sealed to
        // four free slots and finds nothing by the normal search.
        if (m_mask == 0u) {
            return false;  // no item
        }
        const std::uint64_t head = headOf(text, length);
        // Follows the same probe order as seal(): a free slot proves the text absent, since seal()
        // would have placed it there at the latest. Removing keys from a sealed table would break
        // this.
        for (std::size_t slot = slotOf(head, length); m_slots[slot].text != nullptr; slot = (slot + 1u) & m_mask) {
            if (m_slots[slot].equals(text, length, head)) {
                return true;
            }
        }
        return false;
    }

private:
    std::size_t slotOf(std::uint64_t head, std::size_t length) const {
        // The length is mixed in so that texts with the same first eight bytes but different
        // lengths spread out. The upper half of the product is used because its low bits depend on
        // nothing but the low bits of the factors.
        const std::uint64_t hash = (head ^ (length * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
        return static_cast<std::size_t>(hash >> 32u) & m_mask;
    }

    // Filled by add() and read by seal(); contains() looks at m_slots only, so an item added after
    // seal() is not found until seal() runs again.
    std::vector<Key> m_keys;
    std::vector<Key> m_slots;  // the keys by hash, a null text for a free slot
    std::size_t m_mask = 0;
};

// Declared ahead because Property and PatternProperty point to schemas while Schema holds both by
// value in its vectors.
struct Schema;

// A name that an object schema mentions under "properties", "required" or "dependencies", with
// what each of these says about it. Its index in Schema::properties identifies it in
// required_bits, in the dependency lists and in the record of members seen.
struct Property {
    std::string name;
    std::size_t length = 0;  // of the name
    // headOf() of the name, computed once in addName() so that a member lookup compares two
    // integers before any text.
    std::uint64_t head = 0;
    const Schema* schema = nullptr;
    bool required = false;
    // Indexes rather than pointers, as the vector of properties may still move while names are
    // being added.
    std::vector<std::size_t> dependencies;  // indexes of the properties this one requires
    // When this property is present, the whole object, not just this member, must satisfy this
    // schema. Null when there is no such dependency.
    const Schema* dependency_schema = nullptr;
};

// One entry of "patternProperties". The entry is kept even without a usable expression, so its
// presence still sends the object through the general loop of checkObject().
struct PatternProperty {
    std::unique_ptr<Pattern> regex;  // null for an invalid expression, which matches nothing
    const Schema* schema = nullptr;
};

/** @brief One compiled (sub-)schema; defaults accept everything */
struct Schema {
    // Cleared and rebuilt by fill() when the schema has a "type". If no type name is recognised it
    // ends up 0, and then a value of any type fails.
    unsigned types = TYPE_ANY;

    const rapidjson::Value* enum_values = nullptr;  // non-empty array
    StringSet enum_strings;                         // its string items
    std::vector<const Schema*> all_of;
    std::vector<const Schema*> any_of;
    std::vector<const Schema*> one_of;
    const Schema* not_schema = nullptr;

    std::vector<Property> properties;
    bool has_required = false;
    // Bit i stands for properties[i]. With at most 64 properties one AND against the bits seen
    // tells whether a required member is missing; larger schemas use allRequiredSeen() instead.
    std::uint64_t required_bits = 0;  // the required properties, for at most 64 properties
    bool has_dependencies = false;
    std::vector<PatternProperty> pattern_properties;
    // Whether a member without a property or pattern is allowed. It is consulted only when
    // additional_properties_schema is null.
    bool additional_properties = true;
    const Schema* additional_properties_schema = nullptr;
    std::size_t min_properties = 0;
    std::size_t max_properties = std::numeric_limits<std::size_t>::max();

    const Schema* items = nullptr;
    // Separate from tuple because "items": [] is a tuple of no entries: every item then counts as
    // additional, whereas a schema without "items" accepts any item.
    bool items_tuple = false;
    std::vector<const Schema*> tuple;
    bool additional_items = true;
    const Schema* additional_items_schema = nullptr;
    std::size_t min_items = 0;
    std::size_t max_items = std::numeric_limits<std::size_t>::max();
    bool unique_items = false;

    std::size_t min_length = 0;
    std::size_t max_length = std::numeric_limits<std::size_t>::max();
    std::unique_ptr<Pattern> pattern;

    Number minimum;
    Number maximum;
    Number multiple_of;
    bool exclusive_minimum = false;
    bool exclusive_maximum = false;

    // The four flags from here on are derived from the other fields at the end of fill(). They let
    // validation skip work, so a field changed later without recomputing them would go unnoticed.
    bool end_checks = false;     // enum or combinations, checked after the value's own checks
    bool length_checks = false;  // minLength or maxLength
    bool plain_string = false;   // a string, maybe of an enum, and nothing else
    bool accepts_all = false;    // no constraint at all: the value and its content are not visited
};

// The value must be an object. For a repeated name the first occurrence is returned; null means
// absent.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    return (it != object.MemberEnd()) ? &it->value : nullptr;
}

// Anything but a non-negative integer that fits RapidJSON's size type leaves out as it was: -1,
// 2.0 and "3" are ignored, so the default (no limit) stays in force.
bool sizeValue(const rapidjson::Value& object, const char* name, std::size_t& out) {
    const rapidjson::Value* v = member(object, name);
    if (v && v->IsUint64() && (v->GetUint64() <= std::numeric_limits<rapidjson::SizeType>::max())) {
        out = static_cast<std::size_t>(v->GetUint64());
        return true;
    }
    return false;
}

// A value that is not a boolean leaves out unchanged. This matters for "exclusiveMinimum" and
// "exclusiveMaximum", which are read here as flags on "minimum" and "maximum", not as numbers.
void boolValue(const rapidjson::Value& object, const char* name, bool& out) {
    const rapidjson::Value* v = member(object, name);
    if (v && v->IsBool()) {
        out = v->GetBool();
    }
}

/** @brief Number of code points of a UTF-8 text; false for an invalid sequence */
bool countCodePoints(const char* text, std::size_t length, std::size_t& count) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    count = 0;
    std::size_t i = 0;
    while (i < length) {
        // The lead byte gives the number of continuation bytes and the first bits of the code
        // point. For C3 A9, extra is 1 and cp starts as 3; the second byte adds six bits: 3 * 64 +
        // 41 = 233, which is U+00E9, counted once.
        unsigned char c = s[i];
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80u) {
            i++;
            count++;
            continue;
        } else if ((c & 0xE0u) == 0xC0u) {
            extra = 1u;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0u) == 0xE0u) {
            extra = 2u;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8u) == 0xF0u) {
            extra = 3u;
            cp = c & 0x07u;
        } else {
            // A continuation byte (80 to BF) where a character should start, or a byte from F8 up,
            // which no UTF-8 sequence begins with.
            return false;
        }
        // i + extra is the index of the sequence's last byte. The test must come before the loop
        // below, which would otherwise read past the text when the last character is cut short.
        if ((i + extra) >= length) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; k++) {
            if ((s[i + k] & 0xC0u) != 0x80u) {
                return false;
            }
            cp = (cp << 6u) | (s[i + k] & 0x3Fu);
        }
        // Smallest code point for each sequence length, indexed by extra. It rejects overlong
        // forms: C0 80 decodes to 0, below the 80 that two bytes must at least encode. Surrogates
        // and values above 10FFFF are refused in the same test.
        static const std::uint32_t minimum[] = {0u, 0x80u, 0x800u, 0x10000u};
        if ((cp < minimum[extra]) || (cp > 0x10FFFFu) || ((cp >= 0xD800u) && (cp <= 0xDFFFu))) {
            return false;
        }
        i += extra + 1u;
        count++;
    }
    return true;
}

}  // namespace

/** @brief Compiled form of a schema document */
class CompiledSchema {
public:
    explicit CompiledSchema(const rapidjson::Document& document)
        : m_allocator(),
          m_constants(),
          m_nodes(),
          m_typeless(),
          m_document(&document),
          m_compiled(),
          m_refs_in_progress() {
        // Must be set before compile() runs, which hands out &m_typeless for whatever places no
        // constraint.
        m_typeless.accepts_all = true;
        m_root = compile(document);
        // From here on nothing refers to the document: names are copied, expressions compiled and
        // enum arrays cloned. The caller may destroy it as soon as the constructor returns, as
        // init() does.
        m_document = nullptr;
        m_compiled.clear();
        m_refs_in_progress.clear();
    }

    /** @brief Validates value; on failure fills the fault */
    bool validate(const rapidjson::Value& value, Fault& fault) const { return check(value, *m_root, &fault); }

private:
    // ---------------------------------------------------------------- compilation

    const Schema* compile(const rapidjson::Value& value) {
        // Whatever is not an object, including a root that is an array or a scalar, yields the
        // accept-all schema, so compile() never returns null.
        if (!value.IsObject()) {
            return &m_typeless;
        }
        // Keyed by the address of the JSON value, which works because the document does not change
        // during compilation. A definition referenced from many places is thus compiled once and
        // its node shared.
        auto known = m_compiled.find(&value);
        if (known != m_compiled.end()) {
            return known->second;
        }

        const Schema* referenced = nullptr;
        // A usable "$ref" replaces the whole object: keywords written beside it are not read. The
        // result is cached under the referring value too.
        if (resolveReference(value, referenced)) {
            m_compiled[&value] = referenced;
            return referenced;
        }

        // The container is a deque because fill() compiles sub-schemas and so appends more nodes
        // while this reference is in use. A vector would move its elements and leave node, and the
        // pointers already handed out, dangling.
        m_nodes.emplace_back();
        Schema& node = m_nodes.back();
        // Registered before it is filled, so a recursive schema ends here: in {"properties":
        // {"child": {"$ref": "#"}}} the child finds the unfinished root node and points to it.
        // That is enough, since nodes are not read until compilation is over.
        m_compiled[&value] = &node;
        fill(node, value);
        return &node;
    }

    /**
     * @brief Follows a local "$ref" ("#" + JSON pointer) to the schema it names
     *
     * Returns false when the object has no usable reference and is compiled itself (no
     * "$ref", not a string, a reference to another document, or an invalid pointer).
     * A valid pointer that names nothing (or no object) gives the accept-all schema.
     */
    bool resolveReference(const rapidjson::Value& value, const Schema*& out) {
        const rapidjson::Value* ref = member(value, "$ref");
        if (!ref || !ref->IsString() || (ref->GetStringLength() == 0) || (ref->GetString()[0] != '#')) {
            return false;
        }
        // RapidJSON's pointer accepts the leading '#' as the URI fragment form, so
        // "#/definitions/Id" walks from the document's root to that member, and "#" alone names
        // the root.
        rapidjson::Pointer pointer(ref->GetString(), ref->GetStringLength());
        if (!pointer.IsValid()) {
            return false;
        }
        const rapidjson::Value* target = pointer.Get(*m_document);
        // The last condition breaks loops made of references only. If a refers to b and b to a,
        // compiling a reaches b and then a again, which is neither compiled nor cached yet but is
        // marked as in progress, so the accept-all schema ends the recursion.
        if (!target || !target->IsObject() || (m_refs_in_progress.count(&value) != 0)) {
            out = &m_typeless;
            return true;
        }
        // The mark covers just the time this reference is being followed; afterwards the cache in
        // compile() answers for it.
        m_refs_in_progress.insert(&value);
        out = compile(*target);
        m_refs_in_progress.erase(&value);
        return true;
    }

    // An absent keyword or one that is not an array gives an empty list, which checkCombinations()
    // treats as no constraint. Entries that are not objects still take a place as accept-all
    // schemas, so the positions match those of the schema text, as the indices of a 'oneOf'
    // message need.
    std::vector<const Schema*> compileArray(const rapidjson::Value& value, const char* name) {
        std::vector<const Schema*> schemas;
        const rapidjson::Value* array = member(value, name);
        if (array && array->IsArray()) {
            for (const auto& item : array->GetArray()) {
                schemas.push_back(compile(item));
            }
        }
        return schemas;
    }

    // Returns the index of the name, appending it when it is new. Appending can move the vector,
    // so callers keep indexes and not references.
    static std::size_t addName(std::vector<Property>& properties, const char* name, std::size_t length) {
        for (std::size_t i = 0; i < properties.size(); i++) {
            if ((properties[i].name.size() == length) &&
                (std::memcmp(properties[i].name.data(), name, length) == 0)) {
                return i;
            }
        }
        properties.emplace_back();
        properties.back().name.assign(name, length);
        properties.back().length = length;
        properties.back().head = headOf(name, length);
        properties.back().schema = nullptr;
        return properties.size() - 1u;
    }

    void fill(Schema& node, const rapidjson::Value& value) {
        if (const rapidjson::Value* type = member(value, "type")) {
            // Once the keyword is present the default of "any type" no longer applies, and types
            // are added one by one. ["string", "null"] gives 16 | 1 = 17.
            node.types = 0;
            if (type->IsString()) {
                node.types |= typeBits(*type);
            } else if (type->IsArray()) {
                for (const auto& item : type->GetArray()) {
                    node.types |= typeBits(item);
                }
            }
        }

        if (const rapidjson::Value* values = member(value, "enum")) {
            // An "enum" that is empty or not an array is ignored rather than rejecting every
            // value.
            if (values->IsArray() && !values->Empty()) {
                // The copy lives in m_allocator, since enum values are compared long after the
                // document is gone. The deque keeps the address of the copied array stable for
                // node.enum_values.
                m_constants.emplace_back(*values, m_allocator);
                node.enum_values = &m_constants.back();
                // Walks the copy and not the document's array: StringSet keeps pointers to the
                // characters, and RapidJSON stores short strings inside the value itself.
                for (const auto& item : node.enum_values->GetArray()) {
                    if (item.IsString()) {
                        node.enum_strings.add(item.GetString(), item.GetStringLength());
                    }
                }
                node.enum_strings.seal();
            }
        }

        node.all_of = compileArray(value, "allOf");
        node.any_of = compileArray(value, "anyOf");
        node.one_of = compileArray(value, "oneOf");
        if (const rapidjson::Value* v = member(value, "not")) {
            // Other kinds of value must not reach compile() here: it would return the accept-all
            // schema, and the negation of that would reject everything.
            if (v->IsObject()) {
                node.not_schema = compile(*v);
            }
        }

        fillObject(node, value);
        fillArray(node, value);

        sizeValue(value, "minLength", node.min_length);
        sizeValue(value, "maxLength", node.max_length);
        if (const rapidjson::Value* v = member(value, "pattern")) {
            // An unusable expression leaves the pointer null, and checkString() then applies no
            // pattern.
            node.pattern = Pattern::make(*v);
        }

        if (const rapidjson::Value* v = member(value, "minimum")) {
            if (v->IsNumber()) {
                node.minimum.set(*v);
            }
        }
        if (const rapidjson::Value* v = member(value, "maximum")) {
            if (v->IsNumber()) {
                node.maximum.set(*v);
            }
        }
        boolValue(value, "exclusiveMinimum", node.exclusive_minimum);
        boolValue(value, "exclusiveMaximum", node.exclusive_maximum);
        if (const rapidjson::Value* v = member(value, "multipleOf")) {
            // Zero and negative divisors are dropped here, so isMultipleOf() can divide and take
            // the remainder without a test of its own.
            if (v->IsNumber() && (v->GetDouble() > 0.0)) {
                node.multiple_of.set(*v);
            }
        }

        node.end_checks = node.enum_values || !node.all_of.empty() || !node.any_of.empty() ||
                          !node.one_of.empty() || node.not_schema;
        // Separates schemas with a length limit from the rest, so checkString() does not have to
        // look at code points for the others.
        node.length_checks =
            (node.min_length != 0) || (node.max_length != std::numeric_limits<std::size_t>::max());
        // Marks the schemas that checkPlainString() can handle completely. Keywords for numbers,
        // objects and arrays need no mention, as they have no effect on a string. A new keyword
        // that constrains strings must be added to this condition.
        node.plain_string = (node.types == TYPE_STRING) && !node.length_checks && !node.pattern &&
                            node.all_of.empty() && node.any_of.empty() && node.one_of.empty() &&
                            !node.not_schema;
        // check() returns at once for such a schema without looking at the value, so each
        // constraint that fill() can record must appear in this condition. One that is left out
        // would silently never be applied to a schema that has nothing else.
        node.accepts_all =
            (node.types == TYPE_ANY) && !node.end_checks && node.properties.empty() && !node.has_required &&
            !node.has_dependencies && node.pattern_properties.empty() && node.additional_properties &&
            !node.additional_properties_schema && (node.min_properties == 0) &&
            (node.max_properties == std::numeric_limits<std::size_t>::max()) && !node.items && !node.items_tuple &&
            node.additional_items && !node.additional_items_schema && (node.min_items == 0) &&
            (node.max_items == std::numeric_limits<std::size_t>::max()) && !node.unique_items &&
            !node.length_checks && !node.pattern && !node.minimum.present && !node.maximum.present &&
            !node.multiple_of.present;
    }

    void fillObject(Schema& node, const rapidjson::Value& value) {
        // Every name of "properties", "required" and "dependencies" is tracked
        const rapidjson::Value* properties = member(value, "properties");
        const rapidjson::Value* required = member(value, "required");
        const rapidjson::Value* dependencies = member(value, "dependencies");
        // This first pass only collects names, so that the vector has its final size before the
        // second pass stores through its elements. Names of "properties" come first and in the
        // schema's order, which the member search uses as its guess.
        if (properties && properties->IsObject()) {
            for (const auto& m : properties->GetObject()) {
                addName(node.properties, m.name.GetString(), m.name.GetStringLength());
            }
        }
        if (required && required->IsArray()) {
            for (const auto& item : required->GetArray()) {
                if (item.IsString()) {
                    addName(node.properties, item.GetString(), item.GetStringLength());
                }
            }
        }
        if (dependencies && dependencies->IsObject()) {
            for (const auto& m : dependencies->GetObject()) {
                addName(node.properties, m.name.GetString(), m.name.GetStringLength());
                if (m.value.IsArray()) {
                    for (const auto& item : m.value.GetArray()) {
                        if (item.IsString()) {
                            addName(node.properties, item.GetString(), item.GetStringLength());
                        }
                    }
                }
            }
        }
        // addName() leaves the schema null. A name that occurs only under "required" or
        // "dependencies" gets the accept-all schema, so the checks can dereference the pointer
        // without a test.
        for (auto& p : node.properties) {
            p.schema = &m_typeless;
        }

        if (properties && properties->IsObject()) {
            for (const auto& m : properties->GetObject()) {
                std::size_t index = addName(node.properties, m.name.GetString(), m.name.GetStringLength());
                const Schema* schema = compile(m.value);
                node.properties[index].schema = schema;
            }
        }
        if (required && required->IsArray()) {
            for (const auto& item : required->GetArray()) {
                if (item.IsString()) {
                    const std::size_t index = addName(node.properties, item.GetString(), item.GetStringLength());
                    node.properties[index].required = true;
                    node.has_required = true;
                    // Shifting by 64 or more would be undefined. The bits are read only for
                    // schemas of at most 64 properties, so dropping the higher indexes loses
                    // nothing.
                    if (index < 64u) {
                        node.required_bits |= std::uint64_t(1) << index;
                    }
                }
            }
        }
        if (dependencies && dependencies->IsObject()) {
            node.has_dependencies = true;
            for (const auto& m : dependencies->GetObject()) {
                std::size_t source = addName(node.properties, m.name.GetString(), m.name.GetStringLength());
                if (m.value.IsArray()) {
                    for (const auto& item : m.value.GetArray()) {
                        if (item.IsString()) {
                            // The inner addName() finds a name the first pass has added and does
                            // not grow the vector. Were it to append, properties[source] could
                            // move while its list is being extended.
                            node.properties[source].dependencies.push_back(
                                addName(node.properties, item.GetString(), item.GetStringLength()));
                        }
                    }
                } else if (m.value.IsObject()) {
                    // For {"card": {...}} the schema is stored on "card" and applied to the whole
                    // object once that member is present. Values that are neither array nor object
                    // add no condition.
                    const Schema* schema = compile(m.value);
                    node.properties[source].dependency_schema = schema;
                }
            }
        }

        if (const rapidjson::Value* patterns = member(value, "patternProperties")) {
            if (patterns->IsObject()) {
                for (const auto& m : patterns->GetObject()) {
                    PatternProperty pattern;
                    pattern.regex = Pattern::make(m.name);
                    pattern.schema = compile(m.value);
                    node.pattern_properties.push_back(std::move(pattern));
                }
            }
        }
        if (const rapidjson::Value* v = member(value, "additionalProperties")) {
            // With a schema instead of a flag, additional_properties stays true; the checks look
            // at the schema first, so the flag then plays no part.
            if (v->IsBool()) {
                node.additional_properties = v->GetBool();
            } else if (v->IsObject()) {
                node.additional_properties_schema = compile(*v);
            }
        }
        sizeValue(value, "minProperties", node.min_properties);
        sizeValue(value, "maxProperties", node.max_properties);
    }

    void fillArray(Schema& node, const rapidjson::Value& value) {
        if (const rapidjson::Value* items = member(value, "items")) {
            // One schema for every item, or a list giving each position its own. The two forms
            // exclude each other, so at most one of node.items and node.items_tuple is set.
            if (items->IsObject()) {
                node.items = compile(*items);
            } else if (items->IsArray()) {
                node.items_tuple = true;
                for (const auto& item : items->GetArray()) {
                    node.tuple.push_back(compile(item));
                }
            }
        }
        sizeValue(value, "minItems", node.min_items);
        sizeValue(value, "maxItems", node.max_items);
        if (const rapidjson::Value* v = member(value, "additionalItems")) {
            if (v->IsBool()) {
                node.additional_items = v->GetBool();
            } else if (v->IsObject()) {
                node.additional_items_schema = compile(*v);
            }
        }
        boolValue(value, "uniqueItems", node.unique_items);
    }

    static unsigned typeBits(const rapidjson::Value& name) {
        if (!name.IsString()) {
            return 0u;
        }
        // "number" carries the integer bit too, so an integer value passes either name, while
        // "integer" does not admit a double. An unknown name contributes no bit.
        static const struct {
            const char* name;
            unsigned bits;
        } names[] = {{"null", TYPE_NULL},
                     {"boolean", TYPE_BOOLEAN},
                     {"object", TYPE_OBJECT},
                     {"array", TYPE_ARRAY},
                     {"string", TYPE_STRING},
                     {"integer", TYPE_INTEGER},
                     {"number", TYPE_NUMBER | TYPE_INTEGER}};
        for (const auto& n : names) {
            if (std::strcmp(name.GetString(), n.name) == 0) {
                return n.bits;
            }
        }
        return 0u;
    }

    // ---------------------------------------------------------------- validation

    static bool fail(Fault* failure, Failure code) {
        // A null pointer means the caller wants the verdict only. Returning false lets a check
        // report and leave in one statement.
        if (failure) {
            failure->code = code;
        }
        return false;
    }

    __attribute__((noinline, cold)) static bool fail(Fault* failure, Failure code, std::string actual,
                                                     std::string expected = std::string()) {
        // The strings are built before this call, whatever the pointer is. The helpers below
        // therefore test the pointer first, so that trying the branches of a combination formats
        // no text.
        if (failure) {
            failure->code = code;
            failure->actual = std::move(actual);
            failure->expected = std::move(expected);
        }
        return false;
    }

    static const char* typeName(const rapidjson::Value& value) {
        switch (value.GetType()) {
            case rapidjson::kNullType:
                return "null";
            case rapidjson::kFalseType:
            case rapidjson::kTrueType:
                return "boolean";
            case rapidjson::kObjectType:
                return "object";
            case rapidjson::kArrayType:
                return "array";
            case rapidjson::kStringType:
                return "string";
            default:
                // Booleans have two type tags in RapidJSON but numbers just one, so the stored
                // representation decides: 3 is reported as "integer", 3.0 as "number".
                return value.IsDouble() ? "number" : "integer";
        }
    }

    static std::string typeList(unsigned types) {
        static const struct {
            unsigned bit;
            const char* name;
        } names[] = {{TYPE_NULL, "null"},     {TYPE_BOOLEAN, "boolean"}, {TYPE_OBJECT, "object"},
                     {TYPE_ARRAY, "array"},   {TYPE_STRING, "string"},   {TYPE_NUMBER, "number"},
                     {TYPE_INTEGER, "integer"}};
        std::string out;
        for (const auto& n : names) {
            // "number" covers "integer"
            if ((types & n.bit) && !((n.bit == TYPE_INTEGER) && (types & TYPE_NUMBER))) {
                out += out.empty() ? "" : ", ";
                out += n.name;
            }
        }
        return out;
    }

    __attribute__((noinline, cold)) static bool failType(Fault* failure, const rapidjson::Value& value,
                                                         const Schema& schema) {
        return failure ? fail(failure, Failure::Type, typeName(value), typeList(schema.types)) : false;
    }

    static std::string numberText(const rapidjson::Value& value) {
        // Non-negative integers are taken by the first test and negative ones by the second, so
        // the full range of both types is printed exactly and not through a double.
        if (value.IsUint64()) {
            return std::to_string(value.GetUint64());
        }
        if (value.IsInt64()) {
            return std::to_string(value.GetInt64());
        }
        return numberText(value.GetDouble());
    }

    static std::string numberText(const Number& number) {
        if (number.is_uint64) {
            return std::to_string(number.u);
        }
        if (number.is_int64) {
            return std::to_string(number.i);
        }
        return numberText(number.d);
    }

    static std::string numberText(double value) {
        char buffer[32];
        // 17 significant digits reproduce any double but can look odd: 0.1 becomes
        // 0.10000000000000001. This is the fallback when no shorter text reads back equal.
        std::snprintf(buffer, sizeof(buffer), "%.17g", value);
        // The shortest text that reads back as the same value
        for (int precision = 1; precision < 17; precision++) {
            char shorter[32];
            // Tries one digit, then two, and so on: 0.1 is settled at the first attempt, whereas
            // 2.5 gives "2" at first and is accepted with two digits.
            std::snprintf(shorter, sizeof(shorter), "%.*g", precision, value);
            if (std::strtod(shorter, nullptr) == value) {
                return shorter;
            }
        }
        return buffer;
    }

    __attribute__((noinline, cold)) static bool failBound(Fault* failure, Failure code,
                                                          const rapidjson::Value& value,
                                                          const Number& bound) {
        return failure ? fail(failure, code, numberText(value), numberText(bound)) : false;
    }

    __attribute__((noinline, cold)) static bool failSize(Fault* failure, Failure code, std::size_t actual,
                                                         std::size_t bound) {
        return failure ? fail(failure, code, std::to_string(actual), std::to_string(bound)) : false;
    }

    /** @brief A failure naming the index of an item, or two indices */
    __attribute__((noinline, cold)) static bool failItems(Fault* failure, Failure code, std::size_t index) {
        return failure ? fail(failure, code, std::to_string(index)) : false;
    }
    __attribute__((noinline, cold)) static bool failItems(Fault* failure, Failure code, std::size_t first,
                                                          std::size_t second) {
        return failure ? fail(failure, code, std::to_string(first) + ", " + std::to_string(second)) : false;
    }

    /** @brief inside() for the item of an array at an index */
    __attribute__((noinline, cold)) static bool insideItem(Fault* failure, std::size_t index) {
        return inside(failure, std::to_string(index));
    }

    /** @brief Puts the member's or item's name ahead of the path of a failure found inside it */
    __attribute__((noinline, cold)) static bool inside(Fault* failure, const std::string& step) {
        if (failure) {
            // Called as the recursion returns, innermost step first, hence the insertion at the
            // front. A fault in item 2 of "values" first gets "/2" and then "/values/2".
            failure->path.insert(0, "/" + step);
        }
        return false;
    }

    /** @brief Sign of (value - bound), exact when both are integers */
    static int compare(const rapidjson::Value& value, const Number& bound) {
        // Doubles hold integers exactly only up to 2^53: 9007199254740993 against a bound of
        // 9007199254740992 would look equal there. Integers on both sides are therefore compared
        // as integers.
        if (!value.IsDouble() && (bound.is_int64 || bound.is_uint64)) {
            bool value_negative = value.IsInt64() && (value.GetInt64() < 0);
            bool bound_negative = bound.is_int64 && (bound.i < 0);
            // Different signs settle the order without mixing signed and unsigned: -1 against
            // 18446744073709551615 is smaller, though the same bits read as unsigned would be
            // equal.
            if (value_negative != bound_negative) {
                return value_negative ? -1 : 1;
            }
            if (value_negative) {
                std::int64_t v = value.GetInt64();
                return (v < bound.i) ? -1 : ((v > bound.i) ? 1 : 0);
            }
            // Both sides are non-negative here, so GetUint64() is allowed and bound.u is set,
            // including for values above the int64 range.
            std::uint64_t v = value.GetUint64();
            return (v < bound.u) ? -1 : ((v > bound.u) ? 1 : 0);
        }
        double v = value.GetDouble();
        return (v < bound.d) ? -1 : ((v > bound.d) ? 1 : 0);
    }

    /** @brief multipleOf with a tolerance for the binary rounding of decimal values */
    static bool isMultipleOf(const rapidjson::Value& value, const Number& divisor) {
        if (!value.IsDouble() && divisor.is_uint64) {
            // Takes the absolute value in unsigned arithmetic, which is defined even for the
            // smallest int64, whose positive counterpart does not fit that type. -6 with a divisor
            // of 3 gives 6 % 3 = 0.
            std::uint64_t magnitude =
                value.IsUint64() ? value.GetUint64() : (0u - static_cast<std::uint64_t>(value.GetInt64()));
            return (magnitude % divisor.u) == 0u;
        }
        // 0.3 / 0.1 yields 2.9999999999999996, not 3. The distance to the nearest integer, about
        // 4e-16, lies within the tolerance; 0.25 / 0.1 = 2.5 is off by 0.5 and fails.
        double quotient = value.GetDouble() / divisor.d;
        // A huge value divided by a tiny divisor can overflow to infinity, for which a distance to
        // the nearest integer makes no sense.
        if (!std::isfinite(quotient)) {
            return false;
        }
        double remainder = std::fabs(quotient - std::nearbyint(quotient));
        // The fixed 1e-9 applies up to a quotient of about a million; beyond that the relative
        // term takes over, because the rounding error grows with the quotient.
        return remainder <= std::max(1e-9, std::fabs(quotient) * 1e-15);
    }

    static bool equal(const rapidjson::Value& a, const rapidjson::Value& b) {
        // Numbers are equal by value and not by representation, so 1 and 1.0 match, both in an
        // enum and as duplicate items.
        if (a.IsNumber() && b.IsNumber()) {
            if (!a.IsDouble() && !b.IsDouble()) {
                if (a.IsInt64() && b.IsInt64()) {
                    return a.GetInt64() == b.GetInt64();
                }
                // At least one side lies outside the int64 range, so equality needs both to be
                // unsigned; a negative number on the other side is unequal.
                return a.IsUint64() && b.IsUint64() && (a.GetUint64() == b.GetUint64());
            }
            return a.GetDouble() == b.GetDouble();
        }
        if (a.GetType() != b.GetType()) {
            return false;
        }
        switch (a.GetType()) {
            case rapidjson::kStringType:
                // Comparing length and bytes instead of C strings keeps a NUL inside a text from
                // ending the comparison early.
                return (a.GetStringLength() == b.GetStringLength()) &&
                       (std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0);
            case rapidjson::kArrayType:
                if (a.Size() != b.Size()) {
                    return false;
                }
                for (rapidjson::SizeType i = 0; i < a.Size(); i++) {
                    if (!equal(a[i], b[i])) {
                        return false;
                    }
                }
                return true;
            case rapidjson::kObjectType:
                // The loop below only looks up members of a in b, so a surplus member of b would
                // go unnoticed without this test. The order of members does not matter.
                if (a.MemberCount() != b.MemberCount()) {
                    return false;
                }
                for (const auto& m : a.GetObject()) {
                    auto other = b.FindMember(m.name);
                    if ((other == b.MemberEnd()) || !equal(m.value, other->value)) {
                        return false;
                    }
                }
                return true;
            default:
                // RapidJSON has separate types for true and false, so equal types already mean
                // equal values here.
                return true;  // null, true, false
        }
    }

    static bool inEnum(const rapidjson::Value& value, const Schema& schema) {
        // A string can equal only a string item, so the hashed set gives the full answer. Other
        // kinds of value are compared item by item, arrays and objects in depth.
        if (value.IsString()) {
            return schema.enum_strings.contains(value.GetString(), value.GetStringLength());
        }
        for (const auto& item : schema.enum_values->GetArray()) {
            if (equal(value, item)) {
                return true;
            }
        }
        return false;
    }

    bool check(const rapidjson::Value& value, const Schema& schema, Fault* failure) const {
        if (schema.accepts_all) {
            return true;
        }
        // The value's own checks run first, so a wrong type is reported as such and not as a
        // failed enum or combination.
        if (schema.end_checks) {
            return checkType(value, schema, failure) && checkCombinations(value, schema, failure);
        }
        return checkType(value, schema, failure);
    }

    /** @brief The checks of check() that the value's type selects (each kind of value out of line,
     *         so that the dispatch keeps no frame of its own) */
    bool checkType(const rapidjson::Value& value, const Schema& schema, Fault* failure) const {
        switch (value.GetType()) {
            case rapidjson::kNullType:
                return (schema.types & TYPE_NULL) || failType(failure, value, schema);
            case rapidjson::kFalseType:
            case rapidjson::kTrueType:
                return (schema.types & TYPE_BOOLEAN) || failType(failure, value, schema);
            case rapidjson::kNumberType:
                return checkNumber(value, schema, failure);
            case rapidjson::kStringType:
                return checkString(value, schema, failure);
            case rapidjson::kObjectType:
                return checkObject(value, schema, failure);
            case rapidjson::kArrayType:
                return checkArray(value, schema, failure);
            default:
                return true;
        }
    }

    __attribute__((noinline)) bool checkNumber(const rapidjson::Value& value, const Schema& schema,
                                               Fault* failure) const {
        // The parser stores 3 as an integer and 3.0 as a double, so "integer" accepts the first
        // and refuses the second, while "number" accepts both.
        unsigned accepted = value.IsDouble() ? TYPE_NUMBER : (TYPE_NUMBER | TYPE_INTEGER);
        if (!(schema.types & accepted)) {
            return failType(failure, value, schema);
        }
        if (schema.minimum.present) {
            int c = compare(value, schema.minimum);
            // With "minimum": 0 the value 0 compares as 0: it passes the inclusive form and fails
            // the exclusive one. The exclusive flag has no effect without a minimum.
            if (schema.exclusive_minimum ? (c <= 0) : (c < 0)) {
                return failBound(failure, schema.exclusive_minimum ? Failure::ExclusiveMinimum : Failure::Minimum,
                                 value, schema.minimum);
            }
        }
        if (schema.maximum.present) {
            int c = compare(value, schema.maximum);
            if (schema.exclusive_maximum ? (c >= 0) : (c > 0)) {
                return failBound(failure, schema.exclusive_maximum ? Failure::ExclusiveMaximum : Failure::Maximum,
                                 value, schema.maximum);
            }
        }
        if (schema.multiple_of.present && !isMultipleOf(value, schema.multiple_of)) {
            return failBound(failure, Failure::MultipleOf, value, schema.multiple_of);
        }
        return true;
    }

    __attribute__((noinline)) bool checkString(const rapidjson::Value& value, const Schema& schema,
                                               Fault* failure) const {
        if (!(schema.types & TYPE_STRING)) {
            return failType(failure, value, schema);
        }
        const char* text = value.GetString();
        const std::size_t length = value.GetStringLength();
        // Lengths count code points; a text that is not valid UTF-8 is not measured. A text of no
        // more bytes than the maximum has no more code points either.
        if (schema.length_checks && ((schema.min_length != 0u) || (length > schema.max_length))) {
            // With a maximum of 3, the text "ééé" takes six bytes and is therefore counted; it has
            // three code points and passes. A three-byte text would skip the count unless there is
            // also a minimum.
            std::size_t count;
            if (countCodePoints(text, length, count)) {
                if (count < schema.min_length) {
                    return failSize(failure, Failure::MinLength, count, schema.min_length);
                }
                if (count > schema.max_length) {
                    return failSize(failure, Failure::MaxLength, count, schema.max_length);
                }
            }
        }
        if (schema.pattern && !schema.pattern->search(text)) {
            return fail(failure, Failure::Pattern);
        }
        return true;
    }

    /** @brief The member loop of checkObject for a schema of at most 64 properties and no patterns */
    bool checkMembers(const rapidjson::Value& value, const Schema& schema, Fault* failure,
                      std::uint64_t& seen_bits) const {
        const std::size_t count = schema.properties.size();
        const Property* const properties = schema.properties.data();
        // Index of the property after the last match, at most count. When members arrive in the
        // schema's order, the first comparison of each lookup hits.
        std::size_t next = 0;
        for (const auto& m : value.GetObject()) {
            const char* name = m.name.GetString();
            const std::size_t length = m.name.GetStringLength();

            // Members mostly come in the schema's order: the search starts after the last match
            const Property* property = nullptr;
            const std::uint64_t head = headOf(name, length);
            auto matches = [&](std::size_t i) {
                const Property& p = properties[i];
                if ((p.head != head) || (p.length != length) || !sameTail(p.name.data(), name, length)) {
                    return false;
                }
                property = &p;
                // The index is below 64 because checkObject() chooses this loop only for such
                // schemas; without that condition the shift would be undefined.
                seen_bits |= std::uint64_t(1) << i;
                next = i + 1u;
                return true;
            };
            bool found = false;
            // Searches from next to the end, then from the start up to next, so each property is
            // tried at most once. With properties a, b, c and members a, c, b: a is found at 0, c
            // after trying b, and b in the second loop.
            for (std::size_t i = next; !found && (i < count); i++) {
                found = matches(i);
            }
            for (std::size_t i = 0, end = std::min(next, count); !found && (i < end); i++) {
                found = matches(i);
            }

            if (property) {
                const Schema& s = *property->schema;
                // Plain strings skip the dispatch through check(); both ways give the same verdict
                // and fault.
                if (s.plain_string ? !checkPlainString(m.value, s, failure) : !check(m.value, s, failure)) {
                    return inside(failure, nameInText(name, length));
                }
            } else if (schema.additional_properties_schema) {
                if (!check(m.value, *schema.additional_properties_schema, failure)) {
                    return inside(failure, nameInText(name, length));
                }
            } else if (!schema.additional_properties) {
                // The path stays that of the object: the unexpected name appears in the message
                // itself and not as a step. The pointer is tested first so that no name is escaped
                // for a caller that wants the verdict only.
                return failure ? fail(failure, Failure::AdditionalProperties, nameInText(name, length)) : false;
            }
        }
        return true;
    }

    __attribute__((noinline)) bool checkObject(const rapidjson::Value& value, const Schema& schema,
                                               Fault* failure) const {
        if (!(schema.types & TYPE_OBJECT)) {
            return failType(failure, value, schema);
        }
        // The common case needs neither a pattern search nor heap memory for the members seen: one
        // 64-bit word records them.
        if (schema.pattern_properties.empty() && (schema.properties.size() <= 64u)) {
            std::uint64_t seen_bits = 0;
            if (!checkMembers(value, schema, failure, seen_bits)) {
                return false;
            }
            // Captures the bits by value, so it must be created after checkMembers() has filled
            // them.
            auto isSeen = [seen_bits](std::size_t index) { return ((seen_bits >> index) & 1u) != 0; };
            return checkObjectEnd(value, schema, failure, isSeen, seen_bits);
        }

        const std::size_t count = schema.properties.size();
        std::uint64_t seen_bits = 0;
        // Used in place of seen_bits when the properties outnumber the bits of a word; it stays
        // empty otherwise. markSeen and isSeen hide the choice and must test the same condition.
        std::vector<bool> seen_many;
        if (count > 64u) {
            seen_many.assign(count, false);
        }
        auto markSeen = [&](std::size_t index) {
            if (count > 64u)
                seen_many[index] = true;
            else
                seen_bits |= (std::uint64_t(1) << index);
        };
        auto isSeen = [&](std::size_t index) {
            return (count > 64u) ? bool(seen_many[index]) : ((seen_bits >> index) & 1u) != 0;
        };

        // Declared outside the loop so that its storage is reused from member to member.
        std::vector<const Schema*> matched;
        std::size_t next = 0;
        for (const auto& m : value.GetObject()) {
            const char* name = m.name.GetString();
            const std::size_t length = m.name.GetStringLength();

            matched.clear();
            for (const auto& pattern : schema.pattern_properties) {
                if (pattern.regex && pattern.regex->search(name)) {
                    matched.push_back(pattern.schema);
                }
            }

            // Members mostly come in the schema's order: the search starts after the last match
            const Property* property = nullptr;
            const std::uint64_t head = headOf(name, length);
            // A circular search: k limits the number of tries and i wraps to 0 at the end. With
            // three properties and next at 3, i becomes 0 at once.
            for (std::size_t k = 0, i = next; k < count; k++, i++) {
                if (i == count) {
                    i = 0;
                }
                const Property& p = schema.properties[i];
                if ((p.head == head) && (p.name.size() == length) && sameTail(p.name.data(), name, length)) {
                    property = &p;
                    markSeen(i);
                    next = i + 1u;
                    break;
                }
            }

            if (!matched.empty()) {
                // Members named by a pattern: every matching pattern schema (and the
                // property's own schema) must accept the value
                bool ok = !property || check(m.value, *property->schema, nullptr);
                // A member fails as soon as one schema refuses it. The checks run without a fault,
                // because the outcome is reported as a single patternProperties failure for the
                // member; a match by pattern also means the rules for additional members are not
                // consulted.
                for (const Schema* s : matched) {
                    ok = ok && check(m.value, *s, nullptr);
                }
                if (!ok) {
                    // Filled first and given its path step second, since inside() only extends the
                    // path of a fault that is already set.
                    fail(failure, Failure::PatternProperties);
                    return inside(failure, nameInText(name, length));
                }
            } else if (property) {
                const Schema& s = *property->schema;
                if (s.plain_string ? !checkPlainString(m.value, s, failure) : !check(m.value, s, failure)) {
                    return inside(failure, nameInText(name, length));
                }
            } else if (schema.additional_properties_schema) {
                if (!check(m.value, *schema.additional_properties_schema, failure)) {
                    return inside(failure, nameInText(name, length));
                }
            } else if (!schema.additional_properties) {
                return failure ? fail(failure, Failure::AdditionalProperties, nameInText(name, length)) : false;
            }
        }

        // For more than 64 properties seen_bits is still 0 here; checkObjectEnd() then relies on
        // isSeen alone.
        return checkObjectEnd(value, schema, failure, isSeen, seen_bits);
    }

    // Slow form of the required check for schemas whose properties do not fit in required_bits.
    template <typename IsSeen>
    static bool allRequiredSeen(const Schema& schema, const IsSeen& isSeen) {
        for (std::size_t i = 0; i < schema.properties.size(); i++) {
            if (schema.properties[i].required && !isSeen(i)) {
                return false;
            }
        }
        return true;
    }

    /** @brief The checks of an object after its members: required, sizes and dependencies */
    template <typename IsSeen>
    bool checkObjectEnd(const rapidjson::Value& value, const Schema& schema, Fault* failure, const IsSeen& isSeen,
                        std::uint64_t seen_bits) const {
        const std::size_t count = schema.properties.size();
        // Example with properties a, b, c, of which a and c are required: required_bits is 101 in
        // binary. An object with a and b has the bits 011, the AND gives 001, and c is missing.
        if (schema.has_required &&
            ((count <= 64u) ? ((seen_bits & schema.required_bits) != schema.required_bits) : !allRequiredSeen(schema, isSeen))) {
            if (!failure) {
                return false;
            }
            std::string missing;
            for (std::size_t i = 0; i < count; i++) {
                const Property& p = schema.properties[i];
                if (p.required && !isSeen(i)) {
                    // The template puts one pair of quotes around the placeholder, so this
                    // separator closes and reopens them: the message lists 'a', 'c'.
                    missing += missing.empty() ? "" : "', '";
                    missing += nameInText(p.name.data(), p.name.size());
                }
            }
            return fail(failure, Failure::Required, missing);
        }
        const std::size_t members = value.MemberCount();
        if (members < schema.min_properties) {
            return failSize(failure, Failure::MinProperties, members, schema.min_properties);
        }
        if (members > schema.max_properties) {
            return failSize(failure, Failure::MaxProperties, members, schema.max_properties);
        }
        if (schema.has_dependencies) {
            for (std::size_t i = 0; i < count; i++) {
                // A dependency counts only when its source is present: with "a" requiring "b",
                // {"b": 1} passes and {"a": 1} fails.
                if (!isSeen(i)) {
                    continue;
                }
                const Property& p = schema.properties[i];
                for (std::size_t target : p.dependencies) {
                    if (!isSeen(target)) {
                        return fail(failure, Failure::Dependencies);
                    }
                }
                // Passes the object itself and not the member's value, since the dependent schema
                // describes the whole object.
                if (p.dependency_schema && !check(value, *p.dependency_schema, nullptr)) {
                    return fail(failure, Failure::Dependencies);
                }
            }
        }
        return true;
    }

    __attribute__((noinline)) bool checkArray(const rapidjson::Value& value, const Schema& schema,
                                              Fault* failure) const {
        if (!(schema.types & TYPE_ARRAY)) {
            return failType(failure, value, schema);
        }
        const rapidjson::SizeType size = value.Size();
        for (rapidjson::SizeType i = 0; i < size; i++) {
            // Items without a schema of their own still take part in the uniqueness test below, so
            // they get the accept-all schema instead of being skipped.
            const Schema* item = &m_typeless;
            if (schema.items) {
                item = schema.items;
            } else if (schema.items_tuple) {
                // With a tuple of two schemas and "additionalItems": false, an array of three
                // items passes indexes 0 and 1 and fails at index 2, the one reported.
                if (i < schema.tuple.size()) {
                    item = schema.tuple[i];
                } else if (schema.additional_items_schema) {
                    item = schema.additional_items_schema;
                } else if (!schema.additional_items) {
                    return failItems(failure, Failure::AdditionalItems, i);
                }
            }
            if (!check(value[i], *item, failure)) {
                return insideItem(failure, i);
            }
            if (schema.unique_items) {
                // Compares each item with the ones before it, so the work grows with the square of
                // the length. The pair reported has the smallest possible second index: [1, 2, 1,
                // 2] gives "0, 2".
                for (rapidjson::SizeType j = 0; j < i; j++) {
                    if (equal(value[j], value[i])) {
                        return failItems(failure, Failure::UniqueItems, j, i);
                    }
                }
            }
        }
        // The length is checked after the items, so a faulty item is reported ahead of a wrong
        // count.
        if (size < schema.min_items) {
            return failSize(failure, Failure::MinItems, size, schema.min_items);
        }
        if (size > schema.max_items) {
            return failSize(failure, Failure::MaxItems, size, schema.max_items);
        }
        return true;
    }

    /** @brief check() of a plain_string schema, in short */
    static bool checkPlainString(const rapidjson::Value& value, const Schema& schema, Fault* failure) {
        if (!value.IsString()) {
            return failType(failure, value, schema);
        }
        // The type is known to be string, so the set alone decides. This must stay equivalent to
        // checkType() followed by checkCombinations() for a plain_string schema.
        if (schema.enum_values && !schema.enum_strings.contains(value.GetString(), value.GetStringLength())) {
            return fail(failure, Failure::Enum);
        }
        return true;
    }

    __attribute__((noinline)) bool checkCombinations(const rapidjson::Value& value, const Schema& schema,
                                                     Fault* failure) const {
        if (schema.enum_values && !inEnum(value, schema)) {
            return fail(failure, Failure::Enum);
        }
        for (const Schema* s : schema.all_of) {
            // Sub-schemas are tried without a fault: the message names the keyword that failed,
            // not the detail inside the sub-schema.
            if (!check(value, *s, nullptr)) {
                return fail(failure, Failure::AllOf);
            }
        }
        if (!schema.any_of.empty()) {
            bool any = false;
            for (const Schema* s : schema.any_of) {
                if (check(value, *s, nullptr)) {
                    any = true;
                    break;
                }
            }
            if (!any) {
                return fail(failure, Failure::AnyOf);
            }
        }
        if (!schema.one_of.empty()) {
            std::size_t matches = 0;
            std::size_t first = 0;
            for (std::size_t i = 0; i < schema.one_of.size(); i++) {
                if (check(value, *schema.one_of[i], nullptr)) {
                    // Stops at the second match, as the outcome is then settled. If sub-schemas 1
                    // and 3 accept the value, i = 1 sets first and i = 3 reports "1, 3".
                    if (matches++ != 0u) {
                        return failItems(failure, Failure::OneOfManyMatch, first, i);
                    }
                    first = i;
                }
            }
            if (matches == 0) {
                return fail(failure, Failure::OneOfNoMatch);
            }
        }
        // Here a successful check is the failure, so there is no detail to pass on.
        if (schema.not_schema && check(value, *schema.not_schema, nullptr)) {
            return fail(failure, Failure::Not);
        }
        return true;
    }

    // Declared before the values that use it, so it is destroyed after them.
    rapidjson::MemoryPoolAllocator<> m_allocator;  // storage of m_constants
    std::deque<rapidjson::Value> m_constants;      // copies of the "enum" arrays
    // Schemas refer to each other by plain pointers into this container; it owns them, and their
    // addresses hold as long as this object does.
    std::deque<Schema> m_nodes;
    Schema m_typeless;
    // Either a node of this object or m_typeless, never null once the constructor is done.
    const Schema* m_root = nullptr;
    const rapidjson::Document* m_document;                                  // during compilation only
    std::unordered_map<const rapidjson::Value*, const Schema*> m_compiled;  // during compilation only
    std::set<const rapidjson::Value*> m_refs_in_progress;                   // during compilation only
};

namespace {
/** @brief Bound of the per-thread error texts */
constexpr std::size_t MAX_THREAD_ERRORS = 64u;
}  // namespace

JsonValidator::JsonValidator() : m_schema(), m_last_error(), m_error_mutex(), m_thread_errors() {}

// Defined here, where CompiledSchema is a complete type, as destroying m_schema requires.
JsonValidator::~JsonValidator() {}

// On failure the error is recorded and a schema loaded earlier stays in use, because m_schema is
// replaced only after a successful parse.
bool JsonValidator::init(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        setError("Unable to open schema file : " + path);
        return false;
    }
    // Parsed from memory: a stream wrapper reads a character per call, several times slower
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        setError("Unable to read schema file : " + path);
        return false;
    }

    // A plain memory stream reads the bytes as they are (a byte order mark is no JSON)
    rapidjson::Document document;
    rapidjson::MemoryStream memory(text.data(), text.size());
    document.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::UTF8<>>(memory);
    if (document.HasParseError()) {
        setError(rapidjson::GetParseError_En(document.GetParseError()));
        return false;
    }

    // This assignment is not covered by the mutex, which guards the error texts only. init() must
    // therefore not run while another thread is inside isValid().
    m_schema = std::make_unique<CompiledSchema>(document);

    std::lock_guard<std::mutex> lock(m_error_mutex);
    // A fresh schema starts without errors: the shared one and those of every thread are dropped,
    // so lastError() does not return a message about the previous schema.
    m_last_error = Error();
    m_thread_errors.clear();
    return true;
}

bool JsonValidator::isValid(const rapidjson::Value& value) {
    // Without a schema every value is rejected with an explanation rather than let through
    // unchecked.
    if (!m_schema) {
        setError("No schema loaded");
        return false;
    }
    Fault fault;
    // Success leaves the recorded error alone, so lastError() is meaningful only after a call that
    // returned false.
    if (m_schema->validate(value, fault)) {
        return true;
    }
    // An empty path means the payload itself failed; failureCode() uses this to tell a malformed
    // message from a wrongly typed field.
    setError(fault.text(), failureCode(fault.code, fault.path.empty()));
    return false;
}

const std::string& JsonValidator::lastError() const {
    std::lock_guard<std::mutex> lock(m_error_mutex);
    auto it = m_thread_errors.find(std::this_thread::get_id());
    // A thread that has recorded no error, or whose entry has been cleared, gets the latest error
    // of any thread.
    return (it != m_thread_errors.end()) ? it->second.text : m_last_error.text;
}

const std::string& JsonValidator::lastErrorCode() const {
    std::lock_guard<std::mutex> lock(m_error_mutex);
    auto it = m_thread_errors.find(std::this_thread::get_id());
    // Uses the same lookup as lastError(), so text and code come from the same record as long as
    // no error is recorded between the two calls.
    return (it != m_thread_errors.end()) ? it->second.code : m_last_error.code;
}

void JsonValidator::setError(const std::string& text, const char* code) {
    std::lock_guard<std::mutex> lock(m_error_mutex);
    m_last_error.text = text;
    m_last_error.code = code;
    // Tested before the insertion, so the map holds at most 64 entries: the 65th thread clears it
    // and starts again with one.
    if (m_thread_errors.size() >= MAX_THREAD_ERRORS) {
        // Threads that have ended leave their entries behind: start afresh
        m_thread_errors.clear();
    }
    // Kept under the calling thread's id, so that a failure on another thread between isValid()
    // and lastError() does not replace this thread's message.
    m_thread_errors[std::this_thread::get_id()] = m_last_error;
}

}  // namespace json
}  // namespace ocpp
