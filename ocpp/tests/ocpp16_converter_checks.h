// Test helpers of the OCPP 1.6 message converters: writing and reading through a converter, tables
// of reading cases, and samples checked for a stable written form and against two validators
// (the stack's schema registry and ocpp-rpc's own, run by peers/validate16.js).
#ifndef OCPP_TESTS_OCPP16_CONVERTER_CHECKS_H
#define OCPP_TESTS_OCPP16_CONVERTER_CHECKS_H

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "date_time.h"
#include "messages/ocpp16/messages_validator.h"
#include "node_peer.h"
#include "tools/json/json_validator.h"

namespace convtest {

inline std::string text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

inline ocpp::types::DateTime date(const char* text) {
    ocpp::types::DateTime value;
    EXPECT_TRUE(value.assign(text)) << text;
    return value;
}

/** Record type of a converter */
template <typename T>
T recordOf(const ocpp::messages::IMessageConverter<T>&);
template <typename C>
using RecordOf = decltype(recordOf(std::declval<C>()));

/** Text written by a clone of a new converter (as the registry's users do) */
template <typename C>
std::string write(const RecordOf<C>& record) {
    rapidjson::Document doc;
    doc.SetObject();
    C prototype;
    std::unique_ptr<ocpp::messages::IMessageConverter<RecordOf<C>>> converter(prototype.clone());
    converter->setAllocator(&doc.GetAllocator());
    EXPECT_TRUE(converter->toJson(record, doc));
    return text(doc);
}

/** Outcome of one reading */
struct Reading {
    bool ok = false;
    std::string code;
    std::string message;
    std::string exception;  ///< text of the parse exception, empty when none
};

template <typename C>
Reading read(const std::string& json, RecordOf<C>& record) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    EXPECT_FALSE(doc.HasParseError()) << json;
    C converter;
    Reading result;
    try {
        result.ok = converter.fromJson(doc, record, result.code, result.message);
    } catch (const rapidjson::parse_exception& e) {
        result.exception = e.what();
    }
    return result;
}

/** Expected outcome of a reading case */
enum class Outcome { Ok, Refused, Throws };

/** One reading case: a payload read into a fresh record, the outcome, then the record's check */
struct ReadCase {
    std::function<Reading(const std::string&)> reader;
    std::string payload;
    Outcome outcome;
    std::string message;  ///< refusal message, or the exception text
};

/** Reader of converter C; check sees the record after the reading, whatever its outcome */
template <typename C, typename Check>
std::function<Reading(const std::string&)> on(Check check) {
    return [check](const std::string& json) {
        RecordOf<C> record;
        Reading result = read<C>(json, record);
        check(record);
        return result;
    };
}
template <typename C>
std::function<Reading(const std::string&)> on() {
    return on<C>([](const RecordOf<C>&) {});
}

inline void checkReads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Reading r = c.reader(c.payload);
        switch (c.outcome) {
            case Outcome::Ok:
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.code, "");
                EXPECT_EQ(r.message, "");
                EXPECT_EQ(r.exception, "");
                break;
            case Outcome::Refused:
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.code, "TypeConstraintViolation");
                EXPECT_EQ(r.message, c.message);
                EXPECT_EQ(r.exception, "");
                break;
            case Outcome::Throws:
                EXPECT_EQ(r.exception, c.message);
                break;
        }
    }
}

/** A record of an action with its expected written form */
struct Sample {
    std::string action;
    bool request;
    std::string expected;
    std::function<std::string()> write;                       ///< the record written
    std::function<std::string(const std::string&)> rewrite;  ///< a payload read, then written again
};

template <typename C>
Sample sample(const std::string& action, bool request, const RecordOf<C>& record, const std::string& expected) {
    return Sample{action, request, expected, [record] { return write<C>(record); },
                  [](const std::string& json) {
                      RecordOf<C> back;
                      const Reading r = read<C>(json, back);
                      EXPECT_TRUE(r.ok) << r.message << r.exception;
                      return write<C>(back);
                  }};
}

/** Each sample is written as expected, and reads back to a record written the same */
inline void checkRoundTrips(const std::vector<Sample>& samples) {
    for (const auto& s : samples) {
        SCOPED_TRACE(s.action + (s.request ? " request " : " confirmation ") + s.expected);
        const std::string written = s.write();
        EXPECT_EQ(written, s.expected);
        EXPECT_EQ(s.rewrite(written), written);
    }
}

/** Each written sample passes its schema in the stack's registry */
inline void checkWithSchemas(const std::vector<Sample>& samples) {
    ocpp::messages::ocpp16::MessagesValidator validators;
    ASSERT_TRUE(validators.load(KESL_SOURCE_DIR "/schemas/ocpp16"));
    for (const auto& s : samples) {
        const std::string written = s.write();
        SCOPED_TRACE(s.action + " " + written);
        ocpp::json::JsonValidator* validator = validators.getValidator(s.action, s.request);
        ASSERT_NE(validator, nullptr);
        rapidjson::Document doc;
        doc.Parse(written.c_str());
        EXPECT_TRUE(validator->isValid(doc)) << validator->lastError();
    }
}

/** Each written sample passes ocpp-rpc's own validator of the action */
inline void checkWithOcppRpc(const std::vector<Sample>& samples) {
    peertest::NodePeer peer;
    ASSERT_TRUE(peer.start("validate16.js"));
    for (const auto& s : samples) {
        peer.command("{\"action\":\"" + s.action + "\",\"kind\":\"" + (s.request ? "req" : "conf") +
                     "\",\"payload\":" + s.write() + "}");
    }
    for (const auto& s : samples) {
        const auto answer = peer.waitFor("validated");
        ASSERT_TRUE(answer);
        EXPECT_EQ(peertest::text(*answer, "action"), s.action);
        EXPECT_TRUE((*answer)["ok"].GetBool()) << s.action << " " << s.write() << ": " << peertest::text(*answer, "error");
    }
}

/** n bytes: 'a' up to one byte before the bound, then a 2-byte character across it, then 'b' */
inline std::string acrossBound(std::size_t bound, std::size_t n) {
    std::string s(bound - 1u, 'a');
    s += "\xC3\xA9";
    s.append(n - s.size(), 'b');
    return s;
}

}  // namespace convtest

#endif  // OCPP_TESTS_OCPP16_CONVERTER_CHECKS_H
