// Parse an OCPP-J CALL as the receive path does (in recycled frame memory) and validate its
// payload against the installed official schema. scripts/bench-ocpp.sh runs the frames of
// bench/frames.json (BM_Frame_<name>) side by side with ocpp-rpc's own checks on the same text.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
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

/** @brief Names of the properties that the schema declares "date-time", at any depth */
void dateTimeNames(const rapidjson::Value& schema, std::set<std::string>& names) {
    if (schema.IsArray()) {
        for (const auto& item : schema.GetArray()) {
            dateTimeNames(item, names);
        }
        return;
    }
    if (!schema.IsObject()) {
        return;
    }
    const auto properties = schema.FindMember("properties");
    if ((properties != schema.MemberEnd()) && properties->value.IsObject()) {
        for (const auto& property : properties->value.GetObject()) {
            const auto format = property.value.IsObject() ? property.value.FindMember("format")
                                                          : property.value.MemberEnd();
            if ((format != property.value.MemberEnd()) && format->value.IsString() &&
                (std::strcmp(format->value.GetString(), "date-time") == 0)) {
                names.insert(property.name.GetString());
            }
        }
    }
    for (const auto& member : schema.GetObject()) {
        dateTimeNames(member.value, names);
    }
}

/** @brief Whether a member name is one of the names */
bool isDateTimeName(const rapidjson::Value& name, const std::vector<std::string>& names) {
    for (const std::string& candidate : names) {
        if ((candidate.size() == name.GetStringLength()) &&
            (std::memcmp(candidate.data(), name.GetString(), candidate.size()) == 0)) {
            return true;
        }
    }
    return false;
}

/** @brief Reads every date-time of the payload as the converters do; false on one that is not */
bool checkDateTimes(const rapidjson::Value& value, const std::vector<std::string>& names) {
    if (value.IsArray()) {
        for (const auto& item : value.GetArray()) {
            if (!checkDateTimes(item, names)) {
                return false;
            }
        }
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            if (member.value.IsString() && isDateTimeName(member.name, names)) {
                ocpp::types::DateTime date_time;
                if (!date_time.assign(std::string(member.value.GetString(), member.value.GetStringLength()))) {
                    return false;
                }
            } else if ((member.value.IsObject() || member.value.IsArray()) && !checkDateTimes(member.value, names)) {
                return false;
            }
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
    std::set<std::string> name_set;
    dateTimeNames(schema_doc, name_set);
    const std::vector<std::string> names(name_set.begin(), name_set.end());
    for (auto _ : state) {
        ocpp::json::FrameDocument parsed;
        const rapidjson::Document& document = parsed.document();
        bool valid = parsed.parse(frame.data(), frame.size()) && document.IsArray() && (document.Size() == 4u) &&
                     validator.isValid(document[3]) && checkDateTimes(document[3], names);
        if (!valid) {
            state.SkipWithError("frame rejected");
            break;
        }
        benchmark::DoNotOptimize(valid);
    }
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
