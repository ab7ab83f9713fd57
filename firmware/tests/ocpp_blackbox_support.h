#pragma once

// Shared pieces of the black-box tests of the service process against an OCPP central system:
// the binary, its start line and readers of the central system's JSON events.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../ocpp/tests/node_peer.h"
#include "db_test_support.h"
#include "service_process.h"

namespace ocppblackbox {

namespace fs = std::filesystem;
using testproc::ServiceProcess;
using Event = peertest::NodePeer::Event;

inline const std::string kBinary = KESL_SERVICE_BINARY;
inline const std::string kStarted = "[Main] KESL service started";

// An integer member of a JSON object; -1 when it is missing or of another type.
inline int number(const rapidjson::Value& value, const char* member) {
    return value.IsObject() && value.HasMember(member) && value[member].IsInt() ? value[member].GetInt() : -1;
}
// A member of a JSON object; null when it is missing.
inline const rapidjson::Value& member(const rapidjson::Value& value, const char* name) {
    static const rapidjson::Value kNull;
    return value.IsObject() && value.HasMember(name) ? value[name] : kNull;
}

// The next CALL of the station of `method` whose params pass `predicate` (any when null).
inline Event callOf(peertest::NodePeer& cs, const std::string& method,
                    const std::function<bool(const rapidjson::Value&)>& predicate, std::chrono::milliseconds timeout) {
    return cs.waitFor(
        "call",
        [&](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == method && (!predicate || predicate(doc["params"]));
        },
        timeout);
}

// Seconds since the epoch of an OCPP timestamp ("2026-01-02T03:04:05.678Z"); -1 when unreadable.
inline long long epochSeconds(const std::string& timestamp) {
    std::tm tm{};
    if (strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
    return static_cast<long long>(timegm(&tm));
}

// The simulated station's configuration speaking OCPP 1.6 (`v16`) or 2.0.1 to the central system
// on `csPort`, no charge point running its automatic scenario; `restoration`: sessions interrupted
// by a restart are taken back.
inline nlohmann::json simStation(bool v16, int csPort, bool restoration) {
    nlohmann::json config = nlohmann::json::parse(std::ifstream(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
    nlohmann::json& ocpp = config["protocols"]["ocpp"];
    ocpp["enabled"] = true;
    ocpp["version"] = v16 ? "1.6" : "2.0.1";
    ocpp["station_id"] = "sim-station";
    ocpp[v16 ? "ocpp16" : "ocpp20"]["server_url"] = "ws://127.0.0.1:" + std::to_string(csPort) + "/ocpp";
    for (auto& cp : config["charging_points"]) cp["auto_scenario"] = false;
    config["device"]["charging_restoration"] = restoration;
    return config;
}

// The station's folder: `config` as its config.json, readable by its owner only, beside the schemas.
inline void writeStation(const fs::path& dir, const nlohmann::json& config) {
    std::ofstream(dir / "config.json") << config.dump(2);
    fs::permissions(dir / "config.json", fs::perms(0600));
    fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", dir / "schemas");
}

// A test's end: the service, when it runs, stops cleanly on SIGTERM; the central system saw no
// message its schemas refuse.
inline void endSession(std::unique_ptr<ServiceProcess>& service, peertest::NodePeer& cs) {
    if (service) {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(), 0);
    }
    EXPECT_EQ(cs.count("strictValidationFailure"), 0);
}

// The base URL of the service's HTTP API ("http://127.0.0.1:<port>") once it started; empty when
// its output does not tell the port.
inline std::string httpBase(ServiceProcess& service) {
    if (!service.waitForStdout(kStarted)) return std::string();
    const std::string out = service.out();
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    const size_t at = out.find(listening);
    if (at == std::string::npos) return std::string();
    return "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
}

// Starts the station `config` describes in `dir` and waits until it booted and told the status
// of each of its three connectors (EVSEs in 2.0.1); `base` gets its HTTP API's URL.
inline void bootStation(std::unique_ptr<ServiceProcess>& service, std::string& base, peertest::NodePeer& cs,
                        const fs::path& dir, const nlohmann::json& config, bool v16,
                        std::chrono::milliseconds patience) {
    writeStation(dir, config);
    service = std::make_unique<ServiceProcess>(kBinary, dir, std::vector<std::string>{}, dir);
    base = httpBase(*service);
    ASSERT_FALSE(base.empty()) << service->out();
    ASSERT_TRUE(callOf(cs, "BootNotification", nullptr, patience)) << service->out();
    for (int c = 1; c <= 3; ++c) {
        ASSERT_TRUE(callOf(cs, "StatusNotification", [&](const rapidjson::Value& p) {
            return number(p, v16 ? "connectorId" : "evseId") == c;
        }, patience)) << "connector " << c << "\n" << service->out();
    }
}

// A finished charging report's whole and parts, from a row selected with kReportParts.
struct ReportParts {
    double energy = 0;      // stop_energy - start_energy
    double strategies = 0;  // the energies per strategy, summed
    long long chargingTime = 0;
    long long strategyTimes = 0;  // the times per strategy, summed
    long long startMs = 0;
    long long stopMs = 0;
    bool read = false;
};
inline const std::string kReportParts =
    "(stop_energy - start_energy) || '|' || (eko_energy + normal_energy + boost_energy) || '|' || charging_time || "
    "'|' || (eko_time + normal_time + boost_time) || '|' || start_timestamp || '|' || stop_timestamp";
inline ReportParts reportParts(const std::string& text) {
    std::vector<std::string> fields;
    for (size_t from = 0, bar = 0; bar != std::string::npos; from = bar + 1) {
        bar = text.find('|', from);
        fields.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    }
    ReportParts parts;
    if (fields.size() != 6) return parts;
    try {
        parts = {std::stod(fields[0]),  std::stod(fields[1]),  std::stoll(fields[2]), std::stoll(fields[3]),
                 std::stoll(fields[4]), std::stoll(fields[5]), true};
    } catch (const std::exception&) {
    }
    return parts;
}
// How often `part` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The energy register (Wh) of a TransactionEvent's meter values; NaN without one.
inline double eventEnergyRegister(const rapidjson::Value& params) {
    const rapidjson::Value& values = member(params, "meterValue");
    if (!values.IsArray()) return NAN;
    for (const auto& value : values.GetArray()) {
        const rapidjson::Value& samples = member(value, "sampledValue");
        if (!samples.IsArray()) continue;
        for (const auto& sample : samples.GetArray()) {
            if (peertest::text(sample, "measurand") == "Energy.Active.Import.Register" && member(sample, "value").IsNumber()) {
                return sample["value"].GetDouble();
            }
        }
    }
    return NAN;
}
// The station's charging report rows (the columns `columns`), oldest first; an empty array when
// the file does not read.
inline nlohmann::json reportRows(const fs::path& database, const std::string& columns) {
    const std::string out = dbtest::sqliteTool(
        database, ".timeout 10000\n.mode json\nSELECT " + columns + " FROM charging_reports ORDER BY id;");
    const nlohmann::json rows = nlohmann::json::parse(out, nullptr, false);
    return rows.is_array() ? rows : nlohmann::json::array();
}
// A column of a report row as text ("" when it is null or missing).
inline std::string reportField(const nlohmann::json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
}
// A report row's energy (Wh).
inline double reportEnergy(const nlohmann::json& row) {
    auto value = [&](const char* key) {
        const auto it = row.find(key);
        return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    return value("stop_energy") - value("start_energy");
}

}  // namespace ocppblackbox
