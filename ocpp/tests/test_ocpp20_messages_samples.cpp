// Every OCPP 2.0.1 record of every action, made from its schema file with every member, and with
// the required members only: read and written back through the converter registry unchanged,
// member order included, and taken by the project's validators and by ocpp-rpc's
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "messages/ocpp20/all_messages.h"
#include "messages/ocpp20/messages_converter20.h"
#include "messages/ocpp20/messages_validator20.h"
#include "ocpp20_records_support.h"

using namespace ocpp::messages::ocpp20;

namespace {

/**
 * Payloads made from a schema file: a distinct value in every member (the last text of an
 * enumeration, true for booleans) so that a member not read, or written under another's name,
 * shows; one element in every array
 */
class SampleMaker {
public:
    // Keeps a reference into the schema document instead of a copy, so the document must outlive
    // the maker. The schema needs a "definitions" member, as the lookup does not handle its
    // absence.
    SampleMaker(const rapidjson::Value& schema, bool every_member)
        : m_definitions(schema["definitions"]), m_every_member(every_member) {}

    // The local document only lends its allocator to the value tree; the text is produced before
    // both go away.
    std::string make(const rapidjson::Value& schema) {
        rapidjson::Document doc;
        rapidjson::Value value = object(schema, doc.GetAllocator());
        return records20::text(value);
    }

private:
    // Members are added in the order of the schema's properties, which is what lets the later text
    // comparison check member order as well. Nested objects come through here too, so the minimal
    // sample leaves out optional members at every depth.
    rapidjson::Value object(const rapidjson::Value& schema, rapidjson::Document::AllocatorType& a) {
        rapidjson::Value result(rapidjson::kObjectType);
        const rapidjson::Value& properties = schema["properties"];
        for (auto it = properties.MemberBegin(); it != properties.MemberEnd(); ++it) {
            if (m_every_member || required(schema, it->name.GetString())) {
                rapidjson::Value member = value(it->value, a);
                inRange(it->name.GetString(), member);
                // The name is copied into the sample's allocator, while the value is moved:
                // AddMember leaves member null afterwards.
                result.AddMember(rapidjson::Value(it->name, a), member, a);
            }
        }
        return result;
    }

    /** Members that hold a few values only get one of them */
    static void inRange(const std::string& key, rapidjson::Value& member) {
        if (((key == "numberPhases") || (key == "phaseToUse")) && member.IsInt()) {
            // Maps the counter to 1, 2 or 3: 7 gives 2, 9 gives 1.
            member.SetInt(1 + member.GetInt() % 3);
        }
    }

    // A schema without a "required" list has no required members, so its minimal sample is an
    // empty object.
    static bool required(const rapidjson::Value& schema, const char* key) {
        if (schema.HasMember("required")) {
            for (const auto& name : schema["required"].GetArray()) {
                if (std::string(name.GetString()) == key) {
                    return true;
                }
            }
        }
        return false;
    }

    rapidjson::Value value(const rapidjson::Value& property, rapidjson::Document::AllocatorType& a) {
        // Counts each visit, including those for references and arrays, so numbers are skipped but
        // not reused: an array reached as 4 holds the string "s5". Each maker starts again from 1,
        // which keeps samples reproducible.
        const int n = ++m_counter;
        if (property.HasMember("$ref")) {
            const std::string ref = property["$ref"].GetString();
            // Takes what follows the last slash as the key, so "#/definitions/StatusInfoType"
            // looks up StatusInfoType.
            const rapidjson::Value& definition = m_definitions[ref.substr(ref.rfind('/') + 1).c_str()];
            if (definition.HasMember("enum")) {
                const auto texts = definition["enum"].GetArray();
                return rapidjson::Value(texts[texts.Size() - 1], a);
            }
            return object(definition, a);
        }
        const std::string type = property.HasMember("type") ? property["type"].GetString() : "";
        if (type == "array") {
            rapidjson::Value array(rapidjson::kArrayType);
            array.PushBack(value(property["items"], a), a);
            return array;
        }
        if (type == "integer") {
            int number = n;
            // Numbers above the schema's maximum are lowered to it: with a maximum of 100, a
            // counter of 130 gives 100. Several capped members can then share a value.
            if (property.HasMember("maximum") && (number > property["maximum"].GetDouble())) {
                number = static_cast<int>(property["maximum"].GetDouble());
            }
            return rapidjson::Value(number);
        }
        if (type == "number") {
            // A half is exact in binary, so 7.5 survives a record that stores a float; a fraction
            // such as 0.1 would come back with other digits.
            return rapidjson::Value(n + 0.5);
        }
        if (type == "boolean") {
            return rapidjson::Value(true);
        }
        // Any format is answered with a date-time, whose time part is the counter in seconds: 75
        // gives 2024-01-31T00:01:15Z. The buffer is local, so its text is copied into the
        // allocator.
        if (property.HasMember("format")) {
            char text[32];
            std::snprintf(text, sizeof(text), "2024-01-31T%02d:%02d:%02dZ", (n / 3600) % 24, (n / 60) % 60,
                          n % 60);
            return rapidjson::Value(text, a);
        }
        // Strings, and members of any type (taken as strings)
        return rapidjson::Value(("s" + std::to_string(n)).c_str(), a);
    }

    const rapidjson::Value& m_definitions;
    bool m_every_member;
    int m_counter = 0;
};

/** Reads with a converter of the registry and writes the record back: the text, or what failed */
template <typename T>
std::string rewrite(std::unique_ptr<ocpp::messages::IMessageConverter<T>> converter,
                    const std::string& json) {
    // An empty lookup becomes a text as well, so it shows up as a mismatch with the sample instead
    // of a null dereference.
    if (!converter) {
        return "no converter";
    }
    rapidjson::Document in;
    in.Parse(json.c_str());
    T record{};
    std::string code;
    std::string message;
    // Reading can also fail by exception. Turning that into a text lets the test report the sample
    // concerned and go on with the rest.
    try {
        if (!converter->fromJson(in, record, code, message)) {
            return code + ": " + message;
        }
    } catch (const rapidjson::parse_exception& e) {
        return std::string("throws ") + e.what();
    }
    rapidjson::Document out;
    out.SetObject();
    converter->setAllocator(&out.GetAllocator());
    return converter->toJson(record, out) ? records20::text(out) : "write failed";
}

// Hides the record types of an action behind one signature, so that a single loop can run over all
// of them. The bool picks the request converter when true and the response converter when false.
struct Action {
    std::string name;
    std::function<std::string(const MessagesConverter20&, bool, const std::string&)> rewrite;
};

// The lambdas capture nothing and get the registry as an argument, so the list does not depend on
// the lifetime of any registry.
std::vector<Action> actions() {
    return {
#define ACTION_ENTRY(CONSTANT, Name, INCOMING, OUTGOING)                                                 \
    {CONSTANT##_ACTION, [](const MessagesConverter20& registry, bool request, const std::string& json) { \
         return request ? rewrite(registry.getRequestConverter<Name##Req>(CONSTANT##_ACTION), json)      \
                        : rewrite(registry.getResponseConverter<Name##Conf>(CONSTANT##_ACTION), json);   \
     }},
        OCPP20_ACTIONS(ACTION_ENTRY)
#undef ACTION_ENTRY
    };
}

TEST(Ocpp20MessageSamples, EveryRecordComesBackAsItWentInAndBothValidatorsTakeIt) {
    const MessagesConverter20 registry;
    MessagesValidator20 validators;
    ASSERT_TRUE(validators.load(KESL_SOURCE_DIR "/schemas/ocpp20"));
    records20::Validator peer;
    ASSERT_TRUE(peer.started());
    std::size_t samples = 0;
    for (const Action& action : actions()) {
        for (const bool request : {true, false}) {
            const std::string file = action.name + (request ? "Request" : "Response");
            std::ifstream in(KESL_SOURCE_DIR "/schemas/ocpp20/" + file + ".json");
            std::stringstream content;
            content << in.rdbuf();
            rapidjson::Document schema;
            schema.Parse(content.str().c_str());
            // A file that could not be opened leaves the text empty, which RapidJSON counts as a
            // parse error, so it stops the test here with the file name.
            ASSERT_FALSE(schema.HasParseError()) << file;
            for (const bool every_member : {true, false}) {
                const std::string sample = SampleMaker(schema, every_member).make(schema);
                const std::string where = file + (every_member ? " full: " : " minimal: ") + sample;
                // Compares text rather than parsed values, since two JSON objects with reordered
                // members would otherwise count as equal.
                EXPECT_EQ(action.rewrite(registry, request, sample), sample) << where;
                rapidjson::Document doc;
                doc.Parse(sample.c_str());
                ocpp::json::JsonValidator* validator = validators.getValidator(action.name, request);
                // Fatal, unlike the checks around it, because the next line dereferences the
                // validator.
                ASSERT_NE(validator, nullptr) << where;
                EXPECT_TRUE(validator->isValid(doc)) << where << ": " << validator->lastError();
                EXPECT_EQ(peer.checkMessage(action.name, request ? "req" : "conf", sample), "") << where;
                samples++;
            }
        }
    }
    // 64 actions, two directions and two samples each make 256; the count also fails if the action
    // list comes out shorter than expected.
    EXPECT_EQ(samples, 256u);
}

}  // namespace
