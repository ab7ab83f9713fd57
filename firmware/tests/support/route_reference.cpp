#include "support/route_reference.h"

#include <algorithm>
#include <fstream>

namespace refdoc {

using nlohmann::json;

const std::string kEllipsis = "\xE2\x80\xA6";

bool isName(const std::string& word) {
    if (word.size() < 2 || word[0] < 'A' || word[0] > 'Z') return false;
    for (char c : word) {
        if (!(c >= 'A' && c <= 'Z') && c != '_' && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

namespace {

class ShapeParser {
public:
    explicit ShapeParser(const std::string& text) : m_text(text) {}

    // Empty with `error` set when the text is no shape.
    std::optional<Shape> parse(std::string& error) {
        std::optional<Shape> shape = either();
        skipSpace();
        if (shape && m_pos != m_text.size()) fail("unexpected text");
        if (!m_error.empty()) {
            error = m_error + " at " + std::to_string(m_pos) + " of " + m_text;
            return std::nullopt;
        }
        return shape;
    }

private:
    void skipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\n')) ++m_pos;
    }
    bool take(const std::string& token) {
        skipSpace();
        if (m_text.compare(m_pos, token.size(), token) != 0) return false;
        m_pos += token.size();
        return true;
    }
    std::nullopt_t fail(const std::string& what) {
        if (m_error.empty()) m_error = what;
        return std::nullopt;
    }

    std::optional<Shape> either() {
        std::optional<Shape> first = single();
        if (!first || !take("|")) return first;
        Shape alternatives;
        alternatives.kind = Shape::Kind::Either;
        alternatives.items.push_back(*first);
        do {
            std::optional<Shape> next = single();
            if (!next) return std::nullopt;
            alternatives.items.push_back(*next);
        } while (take("|"));
        return alternatives;
    }

    std::optional<std::string> text() {
        skipSpace();
        if (m_pos >= m_text.size() || m_text[m_pos] != '"') return fail("a text expected");
        size_t end = m_pos + 1;
        while (end < m_text.size() && m_text[end] != '"') end += m_text[end] == '\\' ? 2 : 1;
        if (end >= m_text.size()) return fail("an unended text");
        const json value = json::parse(m_text.substr(m_pos, end + 1 - m_pos), nullptr, false);
        if (!value.is_string()) return fail("a text that does not read");
        m_pos = end + 1;
        return value.get<std::string>();
    }

    std::optional<Shape> single() {
        skipSpace();
        Shape shape;
        if (take(kEllipsis)) return shape;
        if (take("{")) return object();
        if (take("[")) return array();
        if (m_pos < m_text.size() && m_text[m_pos] == '"') {
            std::optional<std::string> value = text();
            if (!value) return std::nullopt;
            if (*value == kEllipsis) {
                shape.kind = Shape::Kind::Text;
            } else {
                shape.kind = Shape::Kind::Literal;
                shape.literal = *value;
            }
            return shape;
        }
        size_t end = m_pos;
        while (end < m_text.size() && std::string(",:]}| \n").find(m_text[end]) == std::string::npos) ++end;
        const std::string word = m_text.substr(m_pos, end - m_pos);
        m_pos = end;
        if (isName(word)) {
            shape.kind = Shape::Kind::Name;
            shape.literal = word;
        } else if (word == "n") {
            shape.kind = Shape::Kind::Number;
        } else if (word == "bool") {
            shape.kind = Shape::Kind::Bool;
        } else {
            shape.literal = json::parse(word, nullptr, false);
            if (word.empty() || shape.literal.is_discarded() || shape.literal.is_structured()) {
                return fail("no value: '" + word + "'");
            }
            shape.kind = Shape::Kind::Literal;
        }
        return shape;
    }

    std::optional<Shape> object() {
        Shape shape;
        shape.kind = Shape::Kind::Object;
        if (take("}")) return shape;
        do {
            if (take(kEllipsis)) {
                shape.open = true;
                break;
            }
            std::optional<std::string> name = text();
            if (!name) return std::nullopt;
            std::optional<Shape> value;
            if (take(":")) {
                value = either();
                if (!value) return std::nullopt;
            }
            shape.members.emplace_back(*name, value);
        } while (take(","));
        if (!take("}")) return fail("'}' expected");
        return shape;
    }

    std::optional<Shape> array() {
        Shape shape;
        shape.kind = Shape::Kind::Array;
        if (take("]")) return shape;
        do {
            if (take(kEllipsis)) {
                shape.open = true;
                break;
            }
            std::optional<Shape> item = either();
            if (!item) return std::nullopt;
            shape.items.push_back(*item);
        } while (take(","));
        if (!take("]")) return fail("']' expected");
        return shape;
    }

    const std::string& m_text;
    size_t m_pos = 0;
    std::string m_error;
};

}  // namespace

std::optional<Shape> parseShape(const std::string& text, std::string& error) {
    return ShapeParser(text).parse(error);
}

std::string mismatch(const Shape& shape, const json& value, Names& names, const std::string& at) {
    switch (shape.kind) {
        case Shape::Kind::Any:
            return "";
        case Shape::Kind::Name: {
            const std::string name = shape.literal.get<std::string>();
            const auto known = names.find(name);
            if (known == names.end()) {
                names[name] = value;
                return "";
            }
            return value == known->second ? "" : at + " is not " + name + " (" + known->second.dump() + ")";
        }
        case Shape::Kind::Number:
            return value.is_number() ? "" : at + " is no number";
        case Shape::Kind::Text:
            return value.is_string() ? "" : at + " is no text";
        case Shape::Kind::Bool:
            return value.is_boolean() ? "" : at + " is no boolean";
        case Shape::Kind::Literal:
            return value == shape.literal ? "" : at + " is not " + shape.literal.dump();
        case Shape::Kind::Either:
            for (const Shape& alternative : shape.items) {
                if (mismatch(alternative, value, names, at).empty()) return "";
            }
            return at + " matches none of the alternatives";
        case Shape::Kind::Object: {
            if (!value.is_object()) return at + " is no object";
            for (const auto& [name, member] : shape.members) {
                if (!value.contains(name)) return at + " has no \"" + name + "\"";
                if (member) {
                    const std::string inner = mismatch(*member, value[name], names, at + "." + name);
                    if (!inner.empty()) return inner;
                }
            }
            if (shape.open) return "";
            for (auto it = value.begin(); it != value.end(); ++it) {
                bool listed = false;
                for (const auto& member : shape.members) listed = listed || member.first == it.key();
                if (!listed) return at + " has \"" + it.key() + "\", not in the reference";
            }
            return "";
        }
        case Shape::Kind::Array: {
            if (!value.is_array()) return at + " is no array";
            if (shape.open && shape.items.empty()) return "";
            if (!shape.open && value.size() != shape.items.size()) {
                return at + " has " + std::to_string(value.size()) + " elements, not " +
                       std::to_string(shape.items.size());
            }
            for (size_t i = 0; i < value.size(); ++i) {
                const Shape& item = shape.items[std::min(i, shape.items.size() - 1)];
                const std::string inner = mismatch(item, value[i], names, at + "[" + std::to_string(i) + "]");
                if (!inner.empty()) return inner;
            }
            return "";
        }
    }
    return "";
}

std::vector<Piece> pieces(const std::string& cell) {
    std::vector<Piece> result;
    size_t pos = 0;
    while (pos < cell.size()) {
        const size_t open = cell.find('`', pos);
        const size_t close = open == std::string::npos ? std::string::npos : cell.find('`', open + 1);
        if (close == std::string::npos) {
            result.push_back({false, cell.substr(pos)});
            break;
        }
        if (open > pos) result.push_back({false, cell.substr(pos, open - pos)});
        result.push_back({true, cell.substr(open + 1, close - open - 1)});
        pos = close + 1;
    }
    return result;
}

std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(' ');
    const size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end + 1 - begin);
}

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> result;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            result.push_back(trimmed(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return result;
}

std::optional<std::string> documentedReply(const std::string& file, const std::string& method,
                                           const std::string& path) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> c = cells(line);
        if (c.size() != 5 || c[0] != method || c[1] != "`" + path + "`") continue;
        for (const Piece& p : pieces(c[3])) {
            if (p.code) return p.text;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace refdoc
