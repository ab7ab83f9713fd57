// An OCPP 2.0.1 MeterValues CALL of 8 sampled values through the receive path (parse as the RPC
// layer does, validate against the installed schema, convert the meter values) and the send path
// (record, toJson, frame text). ocpp-rpc's own receive checks on the same frame run beside it, in
// a node process started once; the reference rate and the ratio are reported as counters.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "messages/ocpp20/meter_value_converters.h"
#include "tools/json/json_parse.h"
#include "tools/json/json_validator.h"

// Times the receive and send paths of one fixed MeterValues frame, and compares receiving with a
// node process that handles the same text. The frame is built once at start-up and shared by the
// three benchmarks. Schema loading, the node run and the fixture's conversion happen before the
// timed loops, so only work done per frame is measured. A step that fails ends its benchmark with
// an error instead of timing a path that stopped early.
extern char** environ;

namespace {

using namespace ocpp::types::ocpp20;

// The value goes in without quotes and becomes a JSON number: "16.2" gives "value":16.2. Nothing
// is escaped, so the arguments must be plain text.
std::string sample(const char* value, const char* measurand, const char* phase, const char* unit) {
    return std::string(R"({"value":)") + value + R"(,"context":"Sample.Periodic","measurand":")" + measurand +
           R"(","phase":")" + phase + R"(","unitOfMeasure":{"unit":")" + unit + R"("}})";
}

// The array holds message type, message id, action and payload, which is why the benchmarks read
// the payload at index 3. The receive benchmark checks for exactly one meter value with eight
// samples, so a change here has to be made there too.
const std::string FRAME =
    R"([2,"19223201","MeterValues",{"evseId":1,"meterValue":[{"sampledValue":[)" +
    sample("16777217.5", "Energy.Active.Import.Register", "L1", "Wh") + "," +
    sample("7200.0", "Power.Active.Import", "L1", "W") + "," + sample("16.2", "Current.Import", "L1", "A") +
    "," + sample("16.1", "Current.Import", "L2", "A") + "," + sample("15.9", "Current.Import", "L3", "A") +
    "," + sample("230.1", "Voltage", "L1-N", "V") + "," + sample("229.8", "Voltage", "L2-N", "V") + "," +
    sample("231.0", "Voltage", "L3-N", "V") + R"(],"timestamp":"2024-05-01T10:00:00Z"}]}])";

/** ocpp-rpc's frames per second on FRAME, 0 when node or the peer is missing */
double referenceRate() {
    // A static local runs the node process on the first call only; later calls, also from repeated
    // runs of the benchmark, get the stored rate.
    static const double rate = [] {
        const std::string script = KESL_SOURCE_DIR "/ocpp/bench/ocpp_rpc_validator.js";
        std::vector<std::string> args{"node", script, "2", "ocpp2.0.1", FRAME};
        std::vector<char*> argv;
        for (auto& a : args) {
            // These pointers lead into the strings of args, which must stay alive and unchanged
            // until the spawn.
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            return 0.0;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes its result to stdout, which becomes the pipe's write end; it has no use
        // for the read end.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The peer's package from the tree's own node modules
        std::vector<std::string> env_text{"NODE_PATH=" KESL_SOURCE_DIR "/tools/node_modules"};
        for (char** e = environ; *e != nullptr; e++) {
            // An inherited NODE_PATH is dropped, so the entry put in first is the only one. 10 is
            // the length of "NODE_PATH=".
            if (std::strncmp(*e, "NODE_PATH=", 10) != 0) {
                env_text.emplace_back(*e);
            }
        }
        std::vector<char*> env;
        for (auto& e : env_text) {
            env.push_back(&e[0]);
        }
        env.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end must be closed before reading, or read would never
        // see the end of the output.
        close(out[1]);
        std::string text;
        char buffer[256];
        ssize_t n;
        // Reads to the end before waiting for the child, so that it cannot block on a full pipe.
        // After a failed spawn the loop is skipped.
        while ((rc == 0) && ((n = read(out[0], buffer, sizeof(buffer))) > 0)) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        int status = 0;
        // waitpid runs only if the spawn succeeded, as pid is not valid otherwise. A signal or a
        // non-zero exit code also gives 0.
        if ((rc != 0) || (waitpid(pid, &status, 0) != pid) || !WIFEXITED(status) ||
            (WEXITSTATUS(status) != 0)) {
            return 0.0;
        }
        // atof gives 0 for text that is no number, which callers treat like a missing reference.
        return std::atof(text.c_str());
    }();
    return rate;
}

/** Receive path per frame: parse the CALL, validate its payload, convert its meter values */
void BM_MeterValues20_Receive(benchmark::State& state) {
    ocpp::json::JsonValidator validator;
    if (!validator.init(KESL_SOURCE_DIR "/schemas/ocpp20/MeterValuesRequest.json")) {
        state.SkipWithError(validator.lastError().c_str());
        return;
    }
    const double reference = referenceRate();
    MeterValueTypeConverter converter;
    std::string code;
    std::string message;
    for (auto _ : state) {
        // A new document for each frame, so its set-up and release are part of the measured cost.
        ocpp::json::FrameDocument frame;
        const rapidjson::Document& document = frame.document();
        // The order matters: the array type and the size of 4 must be known before document[3] is
        // read.
        bool ok = frame.parse(FRAME.data(), FRAME.size()) && document.IsArray() && (document.Size() == 4u) &&
                  validator.isValid(document[3]);
        std::vector<MeterValueType> values;
        if (ok) {
            for (const auto& element : document[3]["meterValue"].GetArray()) {
                values.emplace_back();
                // After a first failure the remaining elements are no longer converted, and ok
                // stays false.
                ok = ok && converter.fromJson(element, values.back(), code, message);
            }
        }
        // The counts catch a conversion that reports success but drops samples, which would look
        // faster than it is.
        if (!ok || (values.size() != 1u) || (values[0].sampledValue.size() != 8u)) {
            state.SkipWithError("frame rejected");
            break;
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations());
    if (reference > 0.0) {
        state.counters["ocpp_rpc_per_s"] = reference;
        // kIsRate divides by the elapsed time, so the counter is frames per second over the
        // reference rate. 200000 iterations in 1 s against a reference of 50000 give 4.
        state.counters["ratio"] = benchmark::Counter(static_cast<double>(state.iterations()) / reference,
                                                     benchmark::Counter::kIsRate);
    } else {
        state.SetLabel("no node reference: node or ocpp-rpc missing (scripts/install-deps.sh)");
    }
}

/** The three steps of the receive path alone: 0 parse, 1 validate, 2 convert */
void BM_MeterValues20_ReceiveStep(benchmark::State& state) {
    ocpp::json::JsonValidator validator;
    if (!validator.init(KESL_SOURCE_DIR "/schemas/ocpp20/MeterValuesRequest.json")) {
        state.SkipWithError(validator.lastError().c_str());
        return;
    }
    // Parsed once outside the loop, so steps 1 and 2 do not include any parsing.
    rapidjson::Document parsed;
    parsed.Parse(FRAME.c_str());
    MeterValueTypeConverter converter;
    std::string code;
    std::string message;
    for (auto _ : state) {
        bool ok = true;
        if (state.range(0) == 0) {
            ocpp::json::FrameDocument frame;
            ok = frame.parse(FRAME.data(), FRAME.size());
        } else if (state.range(0) == 1) {
            ok = validator.isValid(parsed[3]);
        } else {
            MeterValueType value;
            // Converts the first meter value only, which is the only one FRAME has.
            ok = converter.fromJson(parsed[3]["meterValue"][0], value, code, message);
            benchmark::DoNotOptimize(value.sampledValue.data());
        }
        if (!ok) {
            state.SkipWithError("frame rejected");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

/** Send path per frame: the meter value record written and the CALL text built */
void BM_MeterValues20_Send(benchmark::State& state) {
    rapidjson::Document parsed;
    parsed.Parse(FRAME.c_str());
    MeterValueType record;
    std::string code;
    std::string message;
    MeterValueTypeConverter converter;
    // The record to send is read from the same frame, so both directions work on the same data.
    if (!converter.fromJson(parsed[3]["meterValue"][0], record, code, message)) {
        state.SkipWithError("fixture not read");
        return;
    }
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        rapidjson::Document payload;
        payload.SetObject();
        payload.AddMember("evseId", 1, payload.GetAllocator());
        rapidjson::Document value;
        value.SetObject();
        // Must be set again on each pass: the payload owns the allocator and is destroyed at the
        // end of the pass, so the previous pointer no longer holds.
        converter.setAllocator(&payload.GetAllocator());
        bool ok = converter.toJson(record, value);
        rapidjson::Value list(rapidjson::kArrayType);
        // RapidJSON moves on insertion: the list takes over the content, and value is null
        // afterwards. The same happens to list when it is added to the payload.
        list.PushBack(value, payload.GetAllocator());
        payload.AddMember("meterValue", list, payload.GetAllocator());
        // Clearing keeps the buffer's memory, so later passes write without growing it again.
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartArray();
        writer.Uint(2u);
        writer.String("19223201");
        writer.String("MeterValues");
        // After a failed toJson the payload is not written; the array is still closed, but the
        // text is dropped by the check below.
        ok = ok && payload.Accept(writer);
        writer.EndArray();
        if (!ok) {
            state.SkipWithError("record not written");
            break;
        }
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MeterValues20_Receive);
// Each Arg is a separate run, and its number arrives as state.range(0), which picks the step.
BENCHMARK(BM_MeterValues20_ReceiveStep)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_MeterValues20_Send);
