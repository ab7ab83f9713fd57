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
#include "support/route_reference.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using refdoc::cells;
using refdoc::isName;
using refdoc::mismatch;
using refdoc::Names;
using refdoc::Piece;
using refdoc::pieces;
using refdoc::Shape;
using refdoc::trimmed;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;

// The request text with each NAME outside JSON texts replaced by its value (a text as it
// stands in a query); a name without a value is added to `unknown`.
std::string withNames(const std::string& text, const Names& names, std::string& unknown) {
    // A single pass that tracks whether it is inside a double-quoted JSON text, so capitals within
    // "..." stay as written. With ID known as the string a1 and accepted by isName, `?id=ID`
    // becomes `?id=a1`, while `{"id": ID}` becomes `{"id": "a1"}`.
    std::string out;
    bool inText = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inText) {
            out += c;
            // An escaped character is copied together with its backslash, so \" does not end the
            // text early.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            if (c == '"') inText = false;
            ++i;
            continue;
        }
        if (c == '"') inText = true;
        // A name must begin at a word boundary. Without this check, the capitals in the middle of
        // a word such as fooBAR would be tried as a name of their own.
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
                    // The name is dropped from the output, so the result is unusable once
                    // `unknown` is non-empty; the caller must test it before sending.
                    unknown += word + " ";
                } else {
                    // A leading '?' marks the text as a query, where a string goes in without
                    // quotes. Everything else is inserted as dumped JSON, which brings its own
                    // quotes.
                    const bool query = !text.empty() && text[0] == '?';
                    out += query && known->second.is_string() ? known->second.get<std::string>()
                                                              : known->second.dump();
                }
                i = end;
                continue;
            }
        }
        // A capitalised word that isName rejects also lands here. Its first character is copied,
        // and the rest follow one by one because they no longer start a word.
        out += c;
        ++i;
    }
    return out;
}

struct Request {
    std::string query;  // "?…", or empty
    // Without a value, a POST is sent with no body at all.
    std::optional<std::string> body;
};

struct Case {
    Request request;
    int status = 200;
    // Without a shape, only the status of the reply is checked.
    std::optional<std::string> shape;
};

struct RouteLine {
    // Counted from 1 in the document, so that failure messages point at the route's line.
    int number = 0;
    std::string method, path;
    // Holds back the example request only; error cases on the same line are still sent.
    bool notRun = false;
    std::vector<Case> cases;  // the example first
};

// Looks at the first character only; the span is not parsed here.
bool jsonSpan(const Piece& p) { return p.code && !p.text.empty() && (p.text[0] == '{' || p.text[0] == '['); }

// Takes a request (a query span, a JSON span or both) at `ps[i]`, moving `i` past it.
std::optional<Request> requestAt(const std::vector<Piece>& ps, size_t& i) {
    // On failure `i` stays where it was, which callers must allow for when they loop.
    Request request;
    if (i < ps.size() && ps[i].code && !ps[i].text.empty() && ps[i].text[0] == '?') {
        // A bare `?` span stands for a request with neither query nor body.
        request.query = ps[i].text == "?" ? "" : ps[i].text;
        ++i;
        // Looks ahead with a separate index: a blank piece between query and body is consumed only
        // if a JSON span follows. Otherwise `i` stays just behind the query, so text such as an
        // arrow is left for the caller.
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
    // Does not stop the function. An unreadable file yields no lines, and the caller's minimum
    // line count then ends the test.
    EXPECT_TRUE(in) << file;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::vector<std::string> c = cells(line);
        // A route line has five cells: method, path in backticks, request, reply and errors. Other
        // lines, such as prose and table headings, are passed over without a failure.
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
            // The example must be answered with 200.
            Case first{*example, 200, std::nullopt};
            for (const Piece& p : pieces(c[3])) {
                if (p.code) {
                    first.shape = p.text;
                    break;
                }
            }
            // The case is still added, so the request is sent and its status checked.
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
            // Works on a copy, because `i` may move past the request only once an arrow is found
            // behind it.
            size_t next = i;
            std::optional<Request> sent = requestAt(errors, next);
            if (!sent || next >= errors.size() || errors[next].code ||
                trimmed(errors[next].text).rfind("\xE2\x86\x92", 0) != 0) {
                // When no request was read `next` still equals `i`, so the i + 1 is what keeps the
                // loop moving.
                i = std::max(next, i + 1);
                continue;
            }
            // Status 0 matches no real reply, so a case whose status cannot be read also fails
            // when it is sent.
            Case error{*sent, 0, std::nullopt};
            // The arrow takes three bytes in UTF-8, hence substr(3).
            const std::string after = trimmed(trimmed(errors[next].text).substr(3));
            try {
                error.status = std::stoi(after);
            } catch (...) {
                ADD_FAILURE() << where << "no status after \xE2\x86\x92 in " << c[4];
            }
            ++next;
            // The next code span is the reply only if nothing but the three-digit status stands
            // before it. After "→ 400" it is taken as the shape; after "→ 400;" it is left to be
            // read as the next case's request.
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
    // Keeps the test from passing on a reference that was hardly read, for instance after a change
    // to the table layout.
    ASSERT_GT(lines.size(), 100u);

    testdir::ScratchDir dir;
    fs::copy_file(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json", dir / "config.json");
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    // The port is read from the output below, so the service must have reported its start first.
    ASSERT_TRUE(service.waitForStdout("[Main] KESL service started")) << service.out() << service.err();
    const std::string out = service.out();
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    ASSERT_NE(out.find(listening), std::string::npos) << out;
    // stoi stops at the first character after the port's digits.
    httplib::Client client("127.0.0.1", std::stoi(out.substr(out.find(listening) + listening.size())));
    client.set_read_timeout(std::chrono::seconds(30));

    // Shared by all routes and filled only through the mismatch call below. A request can
    // therefore use a name only if an earlier reply supplied it, which makes the order of the
    // document part of the test.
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
            // Counts replies received, whether or not they match the reference.
            ++sent;
            EXPECT_EQ(reply->status, c.status) << what << "\n  reply: " << reply->body;
            if (!c.shape) continue;
            std::string error;
            const std::optional<Shape> shape = refdoc::parseShape(*c.shape, error);
            if (!shape) {
                ADD_FAILURE() << what << ": the reply " << error;
                continue;
            }
            // With exceptions turned off, invalid JSON gives a discarded value, so one bad reply
            // does not end the run.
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
    // Catches a run in which many cases were skipped or never read from the document.
    EXPECT_GT(sent, 200);

    // The service must also survive all the requests and exit with code 0 on SIGTERM.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
}

}  // namespace
