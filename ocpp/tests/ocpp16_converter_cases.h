// Tables of cases for the OCPP 1.6 message converters: reading a payload (result, code, message
// and the record as its converter writes it back), writing a record and reading it back, and
// checking written payloads against the installed schemas and ocpp-rpc's own validator.
#ifndef OCPP_TESTS_OCPP16_CONVERTER_CASES_H
#define OCPP_TESTS_OCPP16_CONVERTER_CASES_H

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "date_time.h"
#include "messages/record_converter.h"
#include "ocpp16_converter_checks.h"
#include "node_peer.h"
#include "tools/json/json_validator.h"

namespace convtest {

/** Record whose one member is its status */
template <typename R, typename E>
R status(E value) {
    R r;
    r.status = value;
    return r;
}

enum class Result { True, False, Throws };

inline std::ostream& operator<<(std::ostream& os, Result result) {
    return os << ((result == Result::True)    ? "true"
                  : (result == Result::False) ? "false"
                                              : "parse exception");
}

/** Reading one payload: what fromJson gives, and the record as it is written back */
struct ReadRow {
    std::string name;
    std::string payload;
    Result result;
    std::string code;
    std::string message;
    /** Record after reading, as its converter writes it; not compared after a parse exception */
    std::string record;
    std::function<void(const ReadRow&)> run;
};

template <typename C>
ReadRow readCase(std::string name, std::string payload, Result result, std::string code, std::string message,
                  std::string record) {
    return ReadRow{std::move(name),
                    std::move(payload),
                    result,
                    std::move(code),
                    std::move(message),
                    std::move(record),
                    [](const ReadRow& c) {
                        rapidjson::Document doc;
                        doc.Parse(c.payload.c_str());
                        ASSERT_FALSE(doc.HasParseError()) << c.payload;
                        RecordOf<C> record;
                        std::string code;
                        std::string message;
                        Result result = Result::Throws;
                        try {
                            result = C().fromJson(doc, record, code, message) ? Result::True : Result::False;
                        } catch (const rapidjson::parse_exception&) {
                        }
                        EXPECT_EQ(result, c.result);
                        if (result != Result::Throws) {
                            EXPECT_EQ(code, c.code);
                            EXPECT_EQ(message, c.message);
                            EXPECT_EQ(write<C>(record), c.record);
                        }
                    }};
}

/** Writing one record: the text, and that it reads back to a record written alike */
struct WriteRow {
    std::string name;
    std::string action;
    bool request;
    std::string written;
    std::function<void(const WriteRow&)> run;
};

template <typename C>
WriteRow writeCase(std::string name, std::string action, bool request, RecordOf<C> record,
                    std::string written) {
    return WriteRow{std::move(name), std::move(action), request, std::move(written),
                     [record](const WriteRow& c) {
                         const std::string text = write<C>(record);
                         EXPECT_EQ(text, c.written);
                         rapidjson::Document doc;
                         doc.Parse(text.c_str());
                         RecordOf<C> back;
                         std::string code;
                         std::string message;
                         ASSERT_TRUE(C().fromJson(doc, back, code, message)) << message;
                         EXPECT_TRUE(code.empty());
                         EXPECT_EQ(write<C>(back), text);
                     }};
}

inline void PrintTo(const ReadRow& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const WriteRow& c, std::ostream* os) { *os << c.name; }

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

/**
 * Checks every written payload against the installed schema of its action and direction, and
 * with ocpp-rpc's validator (ajv with formats) run by peers/validate16.js
 */
inline void expectValidPayloads(const std::vector<WriteRow>& cases) {
    peertest::NodePeer peer;
    ASSERT_TRUE(peer.start("validate16.js"));
    for (const WriteRow& c : cases) {
        const std::string file = c.action + (c.request ? ".json" : "Response.json");
        ocpp::json::JsonValidator validator;
        ASSERT_TRUE(validator.init(std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16/" + file)) << file;
        rapidjson::Document doc;
        doc.Parse(c.written.c_str());
        EXPECT_TRUE(validator.isValid(doc)) << c.name << ": " << validator.lastError();

        peer.command(R"({"action":")" + c.action + R"(","kind":")" + (c.request ? "req" : "conf") +
                     R"(","payload":)" + c.written + "}");
        const auto answer = peer.waitFor("validated");
        ASSERT_TRUE(answer) << c.name;
        EXPECT_TRUE((*answer)["ok"].GetBool()) << c.name << ": " << peertest::text(*answer, "error");
    }
}

}  // namespace convtest

#endif  // OCPP_TESTS_OCPP16_CONVERTER_CASES_H
