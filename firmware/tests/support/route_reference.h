#pragma once

// Test helper: the route reference docs/http-api.md as its tests read it: the cells and code
// spans of a route line, and the reply shapes a line writes, matched against a reply.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace refdoc {

extern const std::string kEllipsis;  // …

// A reply as the reference writes it: JSON where `n` is any number, "…" any text, `bool`
// any boolean, `…` any value, a NAME in capitals the value a reply gave it first;
// {"a", "b": shape} an object with exactly these members (more after a last `…`);
// [a, b, …] an array whose elements match a, b and then b again; `x | y` either.
struct Shape {
    enum class Kind { Any, Number, Text, Bool, Literal, Object, Array, Either, Name };
    Kind kind = Kind::Any;
    nlohmann::json literal;  // the value of a Literal, the name of a Name
    std::vector<std::pair<std::string, std::optional<Shape>>> members;
    std::vector<Shape> items;  // array elements, or the alternatives of Either
    bool open = false;         // an object with more members, an array of repeated elements
};

// NEW_ID, CP_ID: a name for a value of a reply, used in later requests.
bool isName(const std::string& word);

using Names = std::map<std::string, nlohmann::json>;

// The shape a reply text writes; empty with `error` set when the text is no shape.
std::optional<Shape> parseShape(const std::string& text, std::string& error);

// Empty when `value` matches; else where and how it does not. A name not yet in `names`
// takes the value.
std::string mismatch(const Shape& shape, const nlohmann::json& value, Names& names,
                     const std::string& at = "reply");

// A table cell cut into code spans and the text between them.
struct Piece {
    bool code = false;
    std::string text;
};

std::vector<Piece> pieces(const std::string& cell);
std::string trimmed(const std::string& text);
// The cells of a table row; `\|` is a bar inside a cell.
std::vector<std::string> cells(const std::string& line);

// The first code span of the reply column of the line of `method` `path` in `file`; empty
// when no line names the route or its reply column has no code span.
std::optional<std::string> documentedReply(const std::string& file, const std::string& method,
                                           const std::string& path);

}  // namespace refdoc
