// Test helpers for the OCPP 2.0.1 records: reading and writing through a converter, the
// installed schemas' definitions, and the ocpp-rpc validator as a node peer.
#ifndef OCPP_TESTS_OCPP20_RECORDS_SUPPORT_H
#define OCPP_TESTS_OCPP20_RECORDS_SUPPORT_H

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages/record_converter.h"
#include "node_peer.h"
#include "tools/json/json_validator.h"

namespace records20 {

inline std::string text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

struct Written {
    bool ok;
    std::string json;
};

/** Writes through a converter; the document's text is taken from its value, never via a cut frame */
template <typename C, typename T>
Written write(const T& record) {
    rapidjson::Document doc;
    doc.SetObject();
    C converter;
    converter.setAllocator(&doc.GetAllocator());
    const bool ok = converter.toJson(record, doc);
    return {ok, ok ? text(doc) : std::string()};
}

struct Outcome {
    bool ok;
    std::string code;
    std::string message;
    /** Text of the parse exception, empty when none was thrown */
    std::string thrown;
};

/** Reads with code and message preset to "preset" to show where they are left alone */
template <typename C, typename T>
Outcome read(const std::string& json, T& record) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    EXPECT_FALSE(doc.HasParseError()) << json;
    std::unique_ptr<ocpp::messages::IMessageConverter<T>> converter(C().clone());
    Outcome outcome{false, "preset", "preset", ""};
    try {
        outcome.ok = converter->fromJson(doc, record, outcome.code, outcome.message);
    } catch (const rapidjson::parse_exception& e) {
        outcome.thrown = e.what();
    }
    return outcome;
}

template <typename T>
T recordOf(const ocpp::messages::IMessageConverter<T>&);
/** Record type of a converter */
template <typename C>
using RecordOf = decltype(recordOf(std::declval<C>()));

/** Reads into a new record and writes it back: the written text, or what failed */
template <typename C>
std::string roundTrip(const std::string& json) {
    RecordOf<C> record;
    const Outcome in = read<C>(json, record);
    if (!in.ok) {
        return "read failed: " + in.message + in.thrown;
    }
    const Written out = write<C>(record);
    return out.ok ? out.json : "write failed";
}

/** Reads into a new record of the converter */
template <typename C>
Outcome readNew(const std::string& json) {
    RecordOf<C> record;
    return read<C>(json, record);
}

/** What reading gives: the parse exception's text, else the message of a refusal, else "ok" */
inline std::string verdict(const Outcome& out) {
    if (!out.thrown.empty()) {
        return "throws " + out.thrown;
    }
    if (!out.ok) {
        return out.code + ": " + out.message;
    }
    return ((out.code == "preset") && (out.message == "preset")) ? "ok" : "ok, but the strings were touched";
}

/** A payload and what reading it gives, or what is written back after reading it */
struct Case {
    std::string (*run)(const std::string&);
    std::string input;
    std::string expected;
};
template <typename C>
std::string verdictOf(const std::string& json) {
    return verdict(readNew<C>(json));
}
template <typename C>
Case refusal(const std::string& input, const std::string& expected) {
    return {&verdictOf<C>, input, expected};
}
template <typename C>
Case rewrite(const std::string& input, const std::string& expected) {
    return {&roundTrip<C>, input, expected};
}
inline void checkCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(c.input), c.expected) << c.input;
    }
}

/** A record's text that reads and writes back unchanged, valid against its definition */
struct Fixture {
    std::string definition;
    std::string (*roundTrip)(const std::string&);
    std::string json;
};
template <typename C>
Fixture fixture(const std::string& definition, const std::string& json) {
    return {definition, &roundTrip<C>, json};
}

/** Every definition of the installed schemas by name, from the first file that holds it */
class Schemas {
public:
    static const Schemas& get() {
        static const Schemas schemas;
        return schemas;
    }

    /** The definition, null when no schema has it */
    const rapidjson::Value* definition(const std::string& name) const {
        const auto it = m_definitions.find(name);
        return (it != m_definitions.end()) ? it->second : nullptr;
    }

    /** Kind and bound of a schema property, in the terms of ocpp::messages::rows::RowInfo */
    ocpp::messages::rows::RowInfo kindOf(const rapidjson::Value& property) const {
        if (property.HasMember("$ref")) {
            const std::string ref = property["$ref"].GetString();
            const rapidjson::Value* target = definition(ref.substr(ref.rfind('/') + 1));
            if ((target != nullptr) && target->HasMember("enum")) {
                return {"", "enum", true, 0u};
            }
            return {"", "object", true, 0u};
        }
        if (!property.HasMember("type")) {
            return {"", "any", true, 0u};
        }
        const std::string type = property["type"].GetString();
        if (type == "array") {
            ocpp::messages::rows::RowInfo element = kindOf(property["items"]);
            element.kind = "array:" + element.kind;
            return element;
        }
        if ((type == "string") && property.HasMember("format") &&
            (std::string(property["format"].GetString()) == "date-time")) {
            return {"", "date-time", true, 0u};
        }
        const std::size_t bound = property.HasMember("maxLength") ? property["maxLength"].GetUint() : 0u;
        return {"", type, true, bound};
    }

    /** Differences between the rows and the definition of the same name, one line each */
    std::vector<std::string> compare(const std::string& name,
                                     const std::vector<ocpp::messages::rows::RowInfo>& rows) const {
        return compare(name, definition(name), rows);
    }

    /** The same against the payload of a schema file ("BootNotificationRequest") */
    std::vector<std::string> compareFile(const std::string& file,
                                         const std::vector<ocpp::messages::rows::RowInfo>& rows) const {
        const auto it = m_files.find(file);
        return compare(file, (it != m_files.end()) ? it->second : nullptr, rows);
    }

    /** Names of the schema files, without the extension */
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& file : m_files) {
            names.push_back(file.first);
        }
        return names;
    }

private:
    std::vector<std::string> compare(const std::string& name, const rapidjson::Value* schema,
                                     const std::vector<ocpp::messages::rows::RowInfo>& rows) const {
        std::vector<std::string> faults;
        if (schema == nullptr) {
            return {name + ": no such definition"};
        }
        std::vector<std::string> required;
        if (schema->HasMember("required")) {
            for (const auto& r : (*schema)["required"].GetArray()) {
                required.emplace_back(r.GetString());
            }
        }
        const rapidjson::Value& properties = (*schema)["properties"];
        for (const auto& row : rows) {
            if (!properties.HasMember(row.key.c_str())) {
                faults.push_back(name + "." + row.key + ": not in the schema");
                continue;
            }
            ocpp::messages::rows::RowInfo expected = kindOf(properties[row.key.c_str()]);
            expected.required = std::find(required.begin(), required.end(), row.key) != required.end();
            if ((row.kind != expected.kind) || (row.required != expected.required) ||
                (row.bound != expected.bound)) {
                std::ostringstream line;
                line << name << "." << row.key << ": rows " << row.kind << (row.required ? " required" : "")
                     << " bound " << row.bound << ", schema " << expected.kind
                     << (expected.required ? " required" : "") << " bound " << expected.bound;
                faults.push_back(line.str());
            }
        }
        for (auto it = properties.MemberBegin(); it != properties.MemberEnd(); ++it) {
            const std::string key = it->name.GetString();
            if (std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return row.key == key; })) {
                faults.push_back(name + "." + key + ": no row");
            }
        }
        return faults;
    }

    Schemas() {
        const std::string folder = KESL_SOURCE_DIR "/schemas/ocpp20";
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".json") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file);
            std::stringstream content;
            content << in.rdbuf();
            m_documents.emplace_back(new rapidjson::Document());
            rapidjson::Document& doc = *m_documents.back();
            doc.Parse(content.str().c_str());
            if (doc.HasParseError()) {
                continue;
            }
            m_files.emplace(file.stem().string(), &doc);
            if (!doc.HasMember("definitions")) {
                continue;
            }
            for (auto it = doc["definitions"].MemberBegin(); it != doc["definitions"].MemberEnd(); ++it) {
                m_definitions.emplace(it->name.GetString(), &it->value);
            }
        }
    }

    std::vector<std::unique_ptr<rapidjson::Document>> m_documents;
    std::map<std::string, const rapidjson::Value*> m_definitions;
    std::map<std::string, const rapidjson::Value*> m_files;
};

/** The ocpp-rpc validator of the installed schemas' definitions */
class Validator {
public:
    Validator() { m_started = m_peer.start("validate20.js", {KESL_SOURCE_DIR "/schemas/ocpp20"}); }

    bool started() const { return m_started; }

    /** Empty when the payload is valid against the definition, else the validator's text */
    std::string check(const std::string& definition, const std::string& payload) {
        return ask("\"definition\":\"" + definition + "\",\"payload\":" + payload);
    }

    /** The same for a payload of an action, kind "req" or "conf", by ocpp-rpc's own schemas */
    std::string checkMessage(const std::string& action, const std::string& kind, const std::string& payload) {
        return ask("\"action\":\"" + action + "\",\"kind\":\"" + kind + "\",\"payload\":" + payload);
    }

private:
    /** Sends the command's members after its id; the validator's text, empty when valid */
    std::string ask(const std::string& members) {
        const int id = ++m_next;
        m_peer.command("{\"id\":" + std::to_string(id) + "," + members + "}");
        const auto event = m_peer.waitFor(
            "validated", [id](const rapidjson::Document& doc) { return doc["id"].GetInt() == id; });
        if (!event) {
            return "no answer from the validator";
        }
        return (*event)["ok"].GetBool() ? std::string() : std::string((*event)["error"].GetString());
    }

    peertest::NodePeer m_peer;
    bool m_started = false;
    int m_next = 0;
};

/** Validator's reasons for what the writing rules produce: an empty required array, "" for a
    value outside its table */
constexpr const char* TOO_FEW_ITEMS = "must NOT have fewer than 1 items";
constexpr const char* NOT_IN_TABLE = "must be equal to one of the allowed values";

/** The text was written as expected, and the validator refuses it for the reason given */
inline void expectRefused(Validator& validator, const std::string& definition, const std::string& written,
                          const std::string& expected, const std::string& reason) {
    EXPECT_EQ(written, expected) << definition;
    const std::string refusal = validator.check(definition, written);
    EXPECT_NE(refusal.find(reason), std::string::npos) << definition << ": " << refusal;
}

/** Every fixture comes back as it went in, and the validator takes what was written */
inline void checkFixtures(const std::vector<Fixture>& fixtures) {
    Validator validator;
    ASSERT_TRUE(validator.started());
    for (const Fixture& f : fixtures) {
        const std::string written = f.roundTrip(f.json);
        EXPECT_EQ(written, f.json) << f.definition;
        EXPECT_EQ(validator.check(f.definition, written), "") << f.definition << " " << written;
    }
}

/** The project's validator of a payload against schemas/ocpp20/<file>.json: empty when valid */
inline std::string projectCheck(const std::string& file, const std::string& payload) {
    static std::map<std::string, std::unique_ptr<ocpp::json::JsonValidator>> validators;
    auto& validator = validators[file];
    if (!validator) {
        validator = std::make_unique<ocpp::json::JsonValidator>();
        if (!validator->init(KESL_SOURCE_DIR "/schemas/ocpp20/" + file + ".json")) {
            validator.reset();
            return "no schema " + file;
        }
    }
    rapidjson::Document doc;
    doc.Parse(payload.c_str());
    if (doc.HasParseError()) {
        return "not JSON";
    }
    return validator->isValid(doc) ? std::string() : "refused: " + validator->lastError();
}

/** A payload of an action that reads and writes back unchanged, valid for both validators */
struct MessageFixture {
    std::string action;
    /** "req" or "conf" */
    std::string kind;
    std::string (*roundTrip)(const std::string&);
    std::string json;
};
template <typename C>
MessageFixture request(const std::string& action, const std::string& json) {
    return {action, "req", &roundTrip<C>, json};
}
template <typename C>
MessageFixture response(const std::string& action, const std::string& json) {
    return {action, "conf", &roundTrip<C>, json};
}

inline std::string schemaFile(const std::string& action, const std::string& kind) {
    return action + ((kind == "req") ? "Request" : "Response");
}

/** Every fixture comes back as it went in; the project's validator and ocpp-rpc's take it */
inline void checkMessageFixtures(const std::vector<MessageFixture>& fixtures) {
    Validator validator;
    ASSERT_TRUE(validator.started());
    for (const MessageFixture& f : fixtures) {
        const std::string written = f.roundTrip(f.json);
        EXPECT_EQ(written, f.json) << f.action << "." << f.kind;
        if (written.rfind('{', 0) != 0) {
            continue;  // not read or not written: nothing to validate
        }
        EXPECT_EQ(projectCheck(schemaFile(f.action, f.kind), written), "") << f.action << "." << f.kind;
        EXPECT_EQ(validator.checkMessage(f.action, f.kind, written), "") << f.action << "." << f.kind;
    }
}

}  // namespace records20

#endif  // OCPP_TESTS_OCPP20_RECORDS_SUPPORT_H
