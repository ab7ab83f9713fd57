// Black-box test of the route reference docs/http-api.md: the simulated station is started
// once, and every route line's example request and each of its error cases that gives a
// request are sent in the order of the document; each reply's status and members are
// checked against the line.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;
const std::string kEllipsis = "\xE2\x80\xA6";  // …

// A reply as the reference writes it: JSON where `n` is any number, "…" any text, `bool`
// any boolean, `…` any value, a NAME in capitals the value a reply gave it first;
// {"a", "b": shape} an object with exactly these members (more after a last `…`);
// [a, b, …] an array whose elements match a, b and then b again; `x | y` either.
struct Shape {
    enum class Kind { Any, Number, Text, Bool, Literal, Object, Array, Either, Name };
    Kind kind = Kind::Any;
    json literal;  // the value of a Literal, the name of a Name
    std::vector<std::pair<std::string, std::optional<Shape>>> members;
    std::vector<Shape> items;  // array elements, or the alternatives of Either
    bool open = false;         // an object with more members, an array of repeated elements
};

// NEW_ID, CP_ID: a name for a value of a reply, used in later requests.
bool isName(const std::string& word) {
    if (word.size() < 2 || word[0] < 'A' || word[0] > 'Z') return false;
    for (char c : word) {
        if (!(c >= 'A' && c <= 'Z') && c != '_' && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

using Names = std::map<std::string, json>;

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

// Empty when `value` matches; else where and how it does not. A name not yet in `names`
// takes the value.
std::string mismatch(const Shape& shape, const json& value, Names& names, const std::string& at = "reply") {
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

// A table cell cut into code spans and the text between them.
struct Piece {
    bool code = false;
    std::string text;
};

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

// The cells of a table row; `\|` is a bar inside a cell.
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

// The request text with each NAME outside JSON texts replaced by its value (a text as it
// stands in a query); a name without a value is added to `unknown`.
std::string withNames(const std::string& text, const Names& names, std::string& unknown) {
    std::string out;
    bool inText = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inText) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            if (c == '"') inText = false;
            ++i;
            continue;
        }
        if (c == '"') inText = true;
        const bool wordStart =
            i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
        if (wordStart && c >= 'A' && c <= 'Z') {
            size_t end = i;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            const std::string word = text.substr(i, end - i);
            if (isName(word)) {
                const auto known = names.find(word);
                if (known == names.end()) {
                    unknown += word + " ";
                } else {
                    const bool query = !text.empty() && text[0] == '?';
                    out += query && known->second.is_string() ? known->second.get<std::string>()
                                                              : known->second.dump();
                }
                i = end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

struct Request {
    std::string query;  // "?…", or empty
    std::optional<std::string> body;
};

struct Case {
    Request request;
    int status = 200;
    std::optional<std::string> shape;
};

struct RouteLine {
    int number = 0;
    std::string method, path;
    bool notRun = false;
    std::vector<Case> cases;  // the example first
};

bool jsonSpan(const Piece& p) { return p.code && !p.text.empty() && (p.text[0] == '{' || p.text[0] == '['); }

// Takes a request (a query span, a JSON span or both) at `ps[i]`, moving `i` past it.
std::optional<Request> requestAt(const std::vector<Piece>& ps, size_t& i) {
    Request request;
    if (i < ps.size() && ps[i].code && !ps[i].text.empty() && ps[i].text[0] == '?') {
        request.query = ps[i].text == "?" ? "" : ps[i].text;
        ++i;
        size_t j = i;
        if (j < ps.size() && !ps[j].code && trimmed(ps[j].text).empty()) ++j;
        if (j < ps.size() && jsonSpan(ps[j])) {
            request.body = ps[j].text;
            i = j + 1;
        }
        return request;
    }
    if (i < ps.size() && jsonSpan(ps[i])) {
        request.body = ps[i].text;
        ++i;
        return request;
    }
    return std::nullopt;
}

// The route lines of the reference; a line that does not read adds a failure.
std::vector<RouteLine> readReference(const std::string& file) {
    std::vector<RouteLine> lines;
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::vector<std::string> c = cells(line);
        if (c.size() != 5 || c[1].size() < 2 || c[1].front() != '`') continue;
        if (c[0] != "GET" && c[0] != "POST" && c[0] != "DELETE") continue;
        RouteLine route;
        route.number = number;
        route.method = c[0];
        route.path = c[1].substr(1, c[1].size() - 2);
        const std::string where = file + ":" + std::to_string(number) + ": ";

        // The example: the request column's request, the reply column's first code span.
        const std::vector<Piece> request = pieces(c[2]);
        size_t at = 0;
        while (at < request.size() && !request[at].code) ++at;
        std::optional<Request> example = requestAt(request, at);
        route.notRun = c[2].find("not run:") != std::string::npos;
        if (!example && !route.notRun) {
            if (c[2] == "\xE2\x80\x94") {
                example = Request{};  // — : no query, no body
            } else {
                ADD_FAILURE() << where << "the request column gives no request and no \"not run:\" reason";
                continue;
            }
        }
        if (example && !route.notRun) {
            Case first{*example, 200, std::nullopt};
            for (const Piece& p : pieces(c[3])) {
                if (p.code) {
                    first.shape = p.text;
                    break;
                }
            }
            if (!first.shape) ADD_FAILURE() << where << "the reply column gives no reply in a code span";
            route.cases.push_back(first);
        }

        // The error cases: `request` → status `reply`.
        const std::vector<Piece> errors = pieces(c[4]);
        for (size_t i = 0; i < errors.size();) {
            if (!errors[i].code) {
                ++i;
                continue;
            }
            size_t next = i;
            std::optional<Request> sent = requestAt(errors, next);
            if (!sent || next >= errors.size() || errors[next].code ||
                trimmed(errors[next].text).rfind("\xE2\x86\x92", 0) != 0) {
                i = std::max(next, i + 1);
                continue;
            }
            Case error{*sent, 0, std::nullopt};
            const std::string after = trimmed(trimmed(errors[next].text).substr(3));
            try {
                error.status = std::stoi(after);
            } catch (...) {
                ADD_FAILURE() << where << "no status after \xE2\x86\x92 in " << c[4];
            }
            ++next;
            if (trimmed(after).size() == 3 && next < errors.size() && errors[next].code) {
                error.shape = errors[next].text;
                ++next;
            }
            route.cases.push_back(error);
            i = next;
        }
        lines.push_back(route);
    }
    return lines;
}

TEST(HttpRouteReference, EveryDocumentedRequestGetsTheDocumentedReply) {
    const std::string file = std::string(KESL_SOURCE_DIR) + "/docs/http-api.md";
    const std::vector<RouteLine> lines = readReference(file);
    ASSERT_GT(lines.size(), 100u);

    testdir::ScratchDir dir;
    fs::copy_file(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json", dir / "config.json");
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout("[Main] KESL service started")) << service.out() << service.err();
    const std::string out = service.out();
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    ASSERT_NE(out.find(listening), std::string::npos) << out;
    httplib::Client client("127.0.0.1", std::stoi(out.substr(out.find(listening) + listening.size())));
    client.set_read_timeout(std::chrono::seconds(30));

    Names names;
    int sent = 0;
    int notRun = 0;
    for (const RouteLine& route : lines) {
        notRun += route.notRun ? 1 : 0;
        for (const Case& c : route.cases) {
            std::string unknown;
            const std::string query = withNames(c.request.query, names, unknown);
            const std::optional<std::string> body =
                c.request.body ? std::optional<std::string>(withNames(*c.request.body, names, unknown))
                               : std::nullopt;
            const std::string what = file + ":" + std::to_string(route.number) + ": " + route.method + " " +
                                     route.path + query + (body ? " " + *body : "");
            if (!unknown.empty()) {
                ADD_FAILURE() << what << ": no earlier reply gave " << unknown;
                continue;
            }
            const std::string target = route.path + query;
            httplib::Result reply = route.method == "GET"      ? client.Get(target)
                                    : route.method == "DELETE" ? client.Delete(target)
                                    : body ? client.Post(target, *body, "application/json")
                                           : client.Post(target);
            if (!reply) {
                ADD_FAILURE() << what << ": no reply (" << httplib::to_string(reply.error()) << ")";
                continue;
            }
            ++sent;
            EXPECT_EQ(reply->status, c.status) << what << "\n  reply: " << reply->body;
            if (!c.shape) continue;
            std::string error;
            const std::optional<Shape> shape = ShapeParser(*c.shape).parse(error);
            if (!shape) {
                ADD_FAILURE() << what << ": the reply " << error;
                continue;
            }
            const json got = json::parse(reply->body, nullptr, false);
            if (got.is_discarded()) {
                ADD_FAILURE() << what << ": the reply is no JSON: " << reply->body.substr(0, 300);
                continue;
            }
            const std::string wrong = mismatch(*shape, got, names);
            EXPECT_TRUE(wrong.empty()) << what << ": " << wrong << "\n  documented: " << *c.shape
                                       << "\n  reply: " << reply->body.substr(0, 600);
        }
    }
    // The list of routes the reference does not run stays short.
    EXPECT_LE(notRun, 10);
    EXPECT_GT(sent, 200);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
}

}  // namespace
