#include "kesl/http/field_rows.h"

#include <cmath>
#include <cstdint>

namespace kesl::http::fields {

using nlohmann::json;

unsigned kindOf(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return kNull;
        case json::value_t::boolean:
            return kBool;
        case json::value_t::number_unsigned:
            return kUnsigned;
        case json::value_t::number_integer:
            return value.get<int64_t>() < 0 ? kNegative : kUnsigned;
        case json::value_t::number_float:
            return kFraction;
        case json::value_t::string:
            return kString;
        case json::value_t::object:
            return kObject;
        case json::value_t::array:
            return kArray;
        default:
            return 0;
    }
}

namespace {

[[noreturn]] void typeError(const FieldRow& row, const json& value, const char* wanted) {
    throw json::type_error::create(
        302, std::string("type must be ") + wanted + ", but is " + value.type_name() + " (\"" + row.key + "\")",
        &value);
}

}  // namespace

uint32_t toU32(const json& value) {
    if (value.is_number_float()) {
        // The low 32 bits of the integer part, for every double (a plain cast of a large one
        // is undefined).
        const double whole = std::trunc(value.get<double>());
        if (!std::isfinite(whole)) return 0;
        double low = std::fmod(whole, 4294967296.0);
        if (low < 0) low += 4294967296.0;
        return static_cast<uint32_t>(low);
    }
    if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
    return static_cast<uint32_t>(value.get<int64_t>());
}

const FieldRow* firstMisfit(const FieldTable& table, const json& body) {
    if (!body.is_object()) return nullptr;
    for (const FieldRow& row : table) {
        const auto it = body.find(row.key);
        if (it != body.end() && (kindOf(*it) & row.kinds) == 0) return &row;
    }
    return nullptr;
}

void buildRecord(const FieldTable& table, const json& body, json& record) {
    json built = record.is_object() ? record : json::object();
    for (const FieldRow& row : table) {
        const auto it = body.is_object() ? body.find(row.key) : body.end();
        const bool present = it != body.end();
        switch (row.rule) {
            case Rule::Copy:
                if (present) built[row.key] = *it;
                break;
            case Rule::CopyOr:
                built[row.key] = present ? *it : row.fallback;
                break;
            case Rule::Number:
                if (!present) {
                    built[row.key] = row.fallback;
                } else if ((kindOf(*it) & row.kinds) == 0) {
                    typeError(row, *it, "number");
                } else {
                    uint32_t number = 0;
                    numberMember(body, row.key, number, UINT32_MAX);
                    built[row.key] = number;
                }
                break;
            case Rule::TextOr:
                built[row.key] = present && it->is_string() ? *it : row.fallback;
                break;
            case Rule::TextOnly:
                if (present && it->is_string()) built[row.key] = *it;
                break;
            case Rule::Boolean:
                if (!present) {
                    built[row.key] = row.fallback;
                } else if (!it->is_boolean()) {
                    typeError(row, *it, "boolean");
                } else {
                    built[row.key] = *it;
                }
                break;
            case Rule::Fixed:
                built[row.key] = row.fallback;
                break;
        }
    }
    record = std::move(built);
}

json mergeSet(const FieldTable& table, const json& body, AccessLevel level) {
    json out = json::object();
    if (!body.is_object()) return out;
    for (const FieldRow& row : table) {
        if (row.target != Target::Record || !holdsLevel(level, row.lowest)) continue;
        const auto it = body.find(row.key);
        if (it != body.end()) out[row.key] = *it;
    }
    return out;
}

}  // namespace kesl::http::fields
