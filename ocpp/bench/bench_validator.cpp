// Parse an OCPP-J CALL as the receive path does (in recycled frame memory) and validate its
// payload against the installed official schema. scripts/bench-ocpp.sh runs the frames of
// bench/frames.json (BM_Frame_<name>) side by side with ocpp-rpc's own checks on the same text.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "date_time.h"
#include "tools/json/json_parse.h"
#include "tools/json/json_validator.h"

namespace {

const std::string SCHEMAS = KESL_SOURCE_DIR "/schemas/";

const char* const METER_VALUES_CALL =
    R"([2,"19223201","MeterValues",{"connectorId":1,"transactionId":42,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z",)"
    R"("sampledValue":[)"
    R"({"value":"12345.6","context":"Sample.Periodic","format":"Raw","measurand":"Energy.Active.Import.Register","location":"Outlet","unit":"Wh"},)"
    R"({"value":"7200","context":"Sample.Periodic","measurand":"Power.Active.Import","location":"Outlet","unit":"W"},)"
    R"({"value":"16.2","context":"Sample.Periodic","measurand":"Current.Import","phase":"L1","location":"Outlet","unit":"A"},)"
    R"({"value":"230.1","context":"Sample.Periodic","measurand":"Voltage","phase":"L1-N","location":"Outlet","unit":"V"},)"
    R"({"value":"55","context":"Sample.Periodic","measurand":"SoC","location":"EV","unit":"Percent"}]}]}])";

const char* const BOOT_NOTIFICATION_CALL =
    R"([2,"1","BootNotification",{"chargePointVendor":"Didodoza","chargePointModel":"KESL-22","chargePointSerialNumber":"KS-000123",)"
    R"("chargeBoxSerialNumber":"CB-000123","firmwareVersion":"3.0.0","iccid":"8944500102198304826","imsi":"234150999999999",)"
    R"("meterType":"SDM630","meterSerialNumber":"0012345678"}])";

const char* const BOOT_NOTIFICATION_20_CALL =
    R"([2,"1","BootNotification",{"reason":"PowerUp","chargingStation":{"model":"KESL-22","vendorName":"Didodoza",)"
    R"("serialNumber":"KS-000123","firmwareVersion":"3.0.0","modem":{"iccid":"8944500102198304826","imsi":"234150999999999"}}}])";

/** @brief One frame per iteration: parse the CALL text, validate its payload */
void parseAndValidate(benchmark::State& state, const std::string& schema, const char* frame) {
    ocpp::json::JsonValidator validator;
    if (!validator.init(SCHEMAS + schema)) {
        state.SkipWithError(validator.lastError().c_str());
        return;
    }
    const std::size_t size = std::strlen(frame);
    for (auto _ : state) {
        ocpp::json::FrameDocument parsed;
        const rapidjson::Document& document = parsed.document();
        bool valid = parsed.parse(frame, size) && document.IsArray() && (document.Size() == 4u) &&
                     validator.isValid(document[3]);
        if (!valid) {
            state.SkipWithError("frame rejected");
            break;
        }
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

/** @brief Parsing alone, as the receive path parses a CALL */
void parseOnly(benchmark::State& state, const char* frame) {
    const std::size_t size = std::strlen(frame);
    for (auto _ : state) {
        ocpp::json::FrameDocument parsed;
        bool valid = parsed.parse(frame, size);
        if (!valid) {
            state.SkipWithError("frame rejected");
            break;
        }
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

/** @brief Parsing alone into a document of its own (the form of results given to the caller) */
void parseInPlace(benchmark::State& state, const char* frame) {
    const std::size_t size = std::strlen(frame);
    rapidjson::Document document;
    for (auto _ : state) {
        bool valid = ocpp::json::parseInPlace(document, frame, size);
        if (!valid) {
            state.SkipWithError("frame rejected");
            break;
        }
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

/** @brief Validation alone, on a payload parsed once */
void validateOnly(benchmark::State& state, const std::string& schema, const char* frame) {
    ocpp::json::JsonValidator validator;
    if (!validator.init(SCHEMAS + schema)) {
        state.SkipWithError(validator.lastError().c_str());
        return;
    }
    rapidjson::Document document;
    document.Parse(frame);
    for (auto _ : state) {
        bool valid = validator.isValid(document[3]);
        if (!valid) {
            state.SkipWithError("payload rejected");
            break;
        }
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MeterValues16_ParseAndValidate(benchmark::State& state) {
    parseAndValidate(state, "ocpp16/MeterValues.json", METER_VALUES_CALL);
}
void BM_MeterValues16_ParseOnly(benchmark::State& state) { parseOnly(state, METER_VALUES_CALL); }
void BM_MeterValues16_ParseInPlace(benchmark::State& state) { parseInPlace(state, METER_VALUES_CALL); }
void BM_MeterValues16_ValidateOnly(benchmark::State& state) {
    validateOnly(state, "ocpp16/MeterValues.json", METER_VALUES_CALL);
}
void BM_BootNotification16_ParseAndValidate(benchmark::State& state) {
    parseAndValidate(state, "ocpp16/BootNotification.json", BOOT_NOTIFICATION_CALL);
}
void BM_BootNotification20_ParseAndValidate(benchmark::State& state) {
    parseAndValidate(state, "ocpp20/BootNotificationRequest.json", BOOT_NOTIFICATION_20_CALL);
}

/** @brief Where a payload holds date-times: the members of an object that are, and those leading to more */
struct DateTimePlaces {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, DateTimePlaces>> inner;  // objects, or arrays of them

    bool empty() const { return names.empty() && inner.empty(); }
};

/** @brief The schema a local "$ref" names, or the schema itself */
const rapidjson::Value& resolved(const rapidjson::Value& schema, const rapidjson::Document& document) {
    if (schema.IsObject() && schema.HasMember("$ref") && schema["$ref"].IsString()) {
        const char* ref = schema["$ref"].GetString();
        if (ref[0] == '#') {
            const rapidjson::Value* target = rapidjson::Pointer(ref + 1).Get(document);
            if (target) {
                return *target;
            }
        }
    }
    return schema;
}

/** @brief The places of the properties that the schema declares "date-time", at any depth */
DateTimePlaces placesOf(const rapidjson::Value& node, const rapidjson::Document& document, int depth) {
    DateTimePlaces places;
    const rapidjson::Value* schema = &resolved(node, document);
    if (!schema->IsObject() || (depth > 16)) {
        return places;
    }
    if (schema->HasMember("items")) {
        // An array: the places of its items
        schema = &resolved((*schema)["items"], document);
        if (!schema->IsObject()) {
            return places;
        }
    }
    const auto properties = schema->FindMember("properties");
    if ((properties == schema->MemberEnd()) || !properties->value.IsObject()) {
        return places;
    }
    for (const auto& property : properties->value.GetObject()) {
        const rapidjson::Value& value = resolved(property.value, document);
        const auto format = value.IsObject() ? value.FindMember("format") : value.MemberEnd();
        if ((format != value.MemberEnd()) && format->value.IsString() &&
            (std::strcmp(format->value.GetString(), "date-time") == 0)) {
            places.names.emplace_back(property.name.GetString());
        } else {
            DateTimePlaces inner = placesOf(value, document, depth + 1);
            if (!inner.empty()) {
                places.inner.emplace_back(property.name.GetString(), std::move(inner));
            }
        }
    }
    return places;
}

/** @brief Reads every date-time of the payload as the converters do (each member by its name in
 *         its object), counting them; false on one that is not */
bool readDateTimes(const rapidjson::Value& value, const DateTimePlaces& places, std::size_t& count) {
    if (value.IsArray()) {
        for (const auto& item : value.GetArray()) {
            if (!readDateTimes(item, places, count)) {
                return false;
            }
        }
        return true;
    }
    if (!value.IsObject()) {
        return true;
    }
    for (const std::string& name : places.names) {
        const auto member = value.FindMember(name.c_str());
        if ((member != value.MemberEnd()) && member->value.IsString()) {
            ocpp::types::DateTime date_time;
            if (!date_time.assign(member->value.GetString())) {
                return false;
            }
            count++;
        }
    }
    for (const auto& inner : places.inner) {
        const auto member = value.FindMember(inner.first.c_str());
        if ((member != value.MemberEnd()) && !readDateTimes(member->value, inner.second, count)) {
            return false;
        }
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

/** @brief One frame of bench/frames.json per iteration: the receive checks of the service on a
 *         CALL (parse, schema validation, the date-time reads of the converters), which are the
 *         checks ocpp-rpc makes (JSON.parse, ajv with its "date-time" format) */
void frameChecks(benchmark::State& state, const std::string& schema, const std::string& frame) {
    ocpp::json::JsonValidator validator;
    if (!validator.init(SCHEMAS + schema)) {
        state.SkipWithError(validator.lastError().c_str());
        return;
    }
    rapidjson::Document schema_doc;
    schema_doc.Parse(readFile(SCHEMAS + schema).c_str());
    const DateTimePlaces places = placesOf(schema_doc, schema_doc, 0);
    std::size_t date_times = 0;
    for (auto _ : state) {
        ocpp::json::FrameDocument parsed;
        const rapidjson::Document& document = parsed.document();
        date_times = 0;
        bool valid = parsed.parse(frame.data(), frame.size()) && document.IsArray() &&
                     (document.Size() == 4u) && validator.isValid(document[3]) &&
                     readDateTimes(document[3], places, date_times);
        if (!valid) {
            state.SkipWithError("frame rejected");
            break;
        }
        benchmark::DoNotOptimize(valid);
    }
    state.counters["date_times"] = static_cast<double>(date_times);  // read per frame
    state.SetItemsProcessed(state.iterations());
}

/** @brief BM_Frame_<name> for each frame of bench/frames.json */
[[maybe_unused]] const bool FRAMES_REGISTERED = [] {
    rapidjson::Document frames;
    frames.Parse(readFile(KESL_SOURCE_DIR "/ocpp/bench/frames.json").c_str());
    if (!frames.IsObject()) {
        return false;
    }
    for (const auto& entry : frames.GetObject()) {
        const rapidjson::Value& frame = entry.value;
        if (!frame.IsObject() || !frame.HasMember("schema") || !frame.HasMember("frame") ||
            !frame["schema"].IsString() || !frame["frame"].IsString()) {
            continue;
        }
        benchmark::RegisterBenchmark((std::string("BM_Frame_") + entry.name.GetString()).c_str(), frameChecks,
                                     std::string(frame["schema"].GetString()),
                                     std::string(frame["frame"].GetString()));
    }
    return true;
}();

}  // namespace

BENCHMARK(BM_MeterValues16_ParseAndValidate);
BENCHMARK(BM_MeterValues16_ParseOnly);
BENCHMARK(BM_MeterValues16_ParseInPlace);
BENCHMARK(BM_MeterValues16_ValidateOnly);
BENCHMARK(BM_BootNotification16_ParseAndValidate);
BENCHMARK(BM_BootNotification20_ParseAndValidate);
