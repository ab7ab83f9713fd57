#pragma once

// The harness of the random session tests that run an OCPP service in the test's own process:
// the seeds they run, the station they drive (simulated charge points, the service on a clock of
// the test's, a central system double), a sequence's folder and its failure report, and the
// pieces their generators and judges share.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db_test_support.h"
#include "kesl/service/process_stop.h"
#include "ocpp_cs_double.h"
#include "ocpp_session_judge.h"
#include "protocol_station_support.h"
#include "rfid_manager_support.h"

namespace randomsessions {

// The seeds CI runs, each a sequence of random steps.
// Run as kShards ctest entries side by side, kSeedsPerShard seeds each
constexpr unsigned kShards = 40;
constexpr unsigned kSeedsPerShard = 25;
// Seeds 1 to 1000, and under ThreadSanitizer 1001 to 2000
constexpr unsigned kFirstSeed = sessionjudge::firstSeedOfBuild(kShards * kSeedsPerShard);
// The charge points, numbered from 1 as the service numbers its connectors (EVSEs)
constexpr int kPoints = 3;
// A Late answer comes so long after its call
constexpr auto kLateBy = std::chrono::milliseconds(150);
// Of the transaction messages the central system would answer at once, the shares (%) answered
// after their resend, twice, and on a link it then closes
constexpr int kResentPercent = 2;
constexpr int kTwicePercent = 3;
constexpr int kDroppedPercent = 2;
// The energy a charging charge point adds each step (Wh): more than the judges' tolerance, and
// not a round number in binary
constexpr float kStepWh = 2.0833334f;
// The energies the central system is told and the reports hold are whole Wh
constexpr double kToleranceWh = 1.0;

// A stream of the seed's own apart from the steps' and the answers', so that a seed keeps them
inline std::mt19937 sideStream(unsigned seed, unsigned which) {
    std::seed_seq seq{seed, which};
    return std::mt19937(seq);
}

// Of (weight, step) choices, the one `pick(total weight)` falls on.
template <class Step, class Pick>
const Step& weighted(const std::vector<std::pair<int, Step>>& choices, Pick&& pick) {
    int total = 0;
    for (const auto& choice : choices) total += choice.first;
    int at = pick(total);
    for (const auto& [weight, s] : choices) {
        if (at < weight) return s;
        at -= weight;
    }
    return choices.back().second;
}

// What a generator gave each charge point so far (`Kind` the steps' kinds): a car, a card (or a
// remote start) and a charge.
template <class Kind>
struct Given {
    bool car[kPoints + 1] = {};
    bool card[kPoints + 1] = {};
    bool charging[kPoints + 1] = {};

    // The session steps on charge point n, weighted by what it was given so that sessions get to
    // charge; the card shown is pick(4) of K1, K2, K3 (unknown to the central system) and auto.
    template <class Step, class Pick>
    void offer(std::vector<std::pair<int, Step>>& choices, int n, Pick&& pick) const {
        static const char* const cards[] = {"K1", "K2", "K3", "auto"};
        choices.push_back({car[n] ? 2 : 6, Step{car[n] ? Kind::Unplug : Kind::Plug, n}});
        choices.push_back({card[n] ? 2 : 6, Step{Kind::Authorise, n, cards[pick(4)]}});
        choices.push_back({1, Step{Kind::Deauthorise, n}});
        choices.push_back({car[n] && card[n] && !charging[n] ? 10 : 1, Step{Kind::Charge, n}});
        choices.push_back({charging[n] ? 3 : 0, Step{Kind::StopCharging, n}});
        choices.push_back({2, Step{Kind::Inoperative, n}});
        choices.push_back({2, Step{Kind::Operative, n}});
    }
    // A step of `kind` on charge point n (none for the whole station) was taken
    void take(Kind kind, int n) {
        switch (kind) {
            case Kind::Plug: car[n] = true; break;
            case Kind::Unplug: car[n] = card[n] = charging[n] = false; break;
            case Kind::Authorise:
            case Kind::RemoteStart: card[n] = true; break;
            case Kind::Deauthorise:
            case Kind::RemoteStop:
            case Kind::StopCharging: endSession(n); break;
            case Kind::Charge: charging[n] = car[n] && card[n]; break;
            case Kind::KillGone:
                for (int k = 1; k <= kPoints; ++k) car[k] = card[k] = charging[k] = false;
                break;
            default: break;
        }
    }
    // Charge point n's card and charge end (0: every charge point's)
    void endSession(int n) {
        for (int k = n == 0 ? 1 : n; k <= (n == 0 ? kPoints : n); ++k) card[k] = charging[k] = false;
    }
};

// `count` random steps of `seed`: each the weighted choice among the session steps of every
// charge point (Given::offer), what `point(choices, n, given, pick)` adds for charge point n and
// `station(choices, pick)` for the station; `took(step, given, pick)` notes the step chosen.
template <class Step, class Kind, class Point, class Whole, class Took>
std::vector<Step> generateSteps(unsigned seed, int count, Point&& point, Whole&& station, Took&& took) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Given<Kind> given;
    std::vector<Step> steps;
    while (static_cast<int>(steps.size()) < count) {
        std::vector<std::pair<int, Step>> choices;  // weight, step
        for (int n = 1; n <= kPoints; ++n) {
            given.offer(choices, n, pick);
            point(choices, n, given, pick);
        }
        station(choices, pick);
        steps.push_back(weighted(choices, pick));
        took(steps.back(), given, pick);
    }
    return steps;
}

// Whether a step of `kind` may end a transaction wherever it falls: never a car plugged, a
// charge, a wait, a remote start or a change to Operative; always a reset or a kill; otherwise
// (none) as where it falls tells.
template <class Kind>
std::optional<bool> endsAnywhere(Kind kind) {
    switch (kind) {
        case Kind::Plug:
        case Kind::Charge:
        case Kind::Wait:
        case Kind::RemoteStart:
        case Kind::Operative:
            return false;
        case Kind::Reset:
        case Kind::Kill:
        case Kind::KillGone:
            return true;
        default:
            return std::nullopt;
    }
}

// How the central system answers a seed's transaction messages: a roll (0 to 99) of the seed's
// own stream for each, and one of a side stream that may answer one due at once after its
// resend, twice, or not at all on a link closed meanwhile (so that the seed keeps the others).
class AnswerRolls {
public:
    AnswerRolls(unsigned seed, unsigned side) : m_rolls(seed), m_others(sideStream(seed, side)) {}
    // The next message's roll and the side stream's
    std::pair<int, int> next() {
        const int roll = static_cast<int>(m_rolls() % 100);
        return {roll, static_cast<int>(m_others() % 100)};
    }

private:
    std::mt19937 m_rolls;
    std::mt19937 m_others;
};

// An answer due at once (`atOnce`), unless the side stream's `other` has it come after its
// resend, twice, or on a link closed meanwhile (never while the service starts).
inline cstest::AnswerE unlessResent(int other, bool starting, cstest::AnswerE atOnce) {
    using cstest::AnswerE;
    if (other < kResentPercent) return AnswerE::Resent;
    if (other < kResentPercent + kTwicePercent) return AnswerE::Twice;
    if (other < kResentPercent + kTwicePercent + kDroppedPercent && !starting) return AnswerE::Dropped;
    return atOnce;
}

// The step during or before which something at `mark` came: the last whose start (`starts`,
// in order) is not after it, the first when all are.
template <class T>
size_t stepAt(const std::vector<T>& starts, T mark) {
    size_t k = 0;
    while (k + 1 < starts.size() && starts[k + 1] <= mark) ++k;
    return k;
}

// A JSON object's member (a null value without it) and its string or int value.
inline const rapidjson::Value& member(const rapidjson::Value& v, const char* name) {
    static const rapidjson::Value none;
    return v.IsObject() && v.HasMember(name) ? v[name] : none;
}
inline std::string str(const rapidjson::Value& v, const char* name) {
    const rapidjson::Value& m = member(v, name);
    return m.IsString() ? std::string(m.GetString()) : std::string();
}
inline int num(const rapidjson::Value& v, const char* name, int otherwise = -1) {
    const rapidjson::Value& m = member(v, name);
    return m.IsInt() ? m.GetInt() : otherwise;
}

// The central system's subprotocol and delays (Late answers come after kLateBy).
struct CentralSystem {
    std::string subprotocol;
    std::chrono::milliseconds tooLateBy;
    std::chrono::milliseconds slowBy;
    std::chrono::milliseconds resentBy;
    std::chrono::milliseconds stalledBy{0};
};

// A station of kPoints simulated charge points and `Service` on a `Clock` of the test's, against
// the central system double; the test's parameter is its shard.
template <class Service, class Clock>
class Station : public stationtest::SimulatedStation, public ::testing::WithParamInterface<unsigned> {
protected:
    explicit Station(CentralSystem cs) : m_csSetup(std::move(cs)) {}

    void SetUp() override {
        m_home = std::filesystem::current_path();
        std::vector<stationtest::InternalId> added;
        for (int n = 0; n < kPoints; ++n) added.push_back(addChargePoint());
        // Indexed by the service's numbering
        m_points.resize(kPoints);
        for (const stationtest::InternalId& id : added) {
            const unsigned int n = manager().connectorIdOf(id);
            ASSERT_TRUE(n >= 1 && n <= static_cast<unsigned int>(kPoints));
            m_points[n - 1] = id;
        }
        m_port = stationtest::freePort();
        ASSERT_TRUE(m_cs.start(m_port, kLateBy, m_csSetup.subprotocol, m_csSetup.tooLateBy, m_csSetup.slowBy,
                               m_csSetup.resentBy, m_csSetup.stalledBy));
        kesl::service::setProcessStopHook(&stationtest::countProcessStop);
    }
    void TearDown() override {
        m_service.destroy();
        kesl::service::setProcessStopHook(nullptr);
        m_cs.stop();
        dbtest::closeDatabase();
        std::filesystem::current_path(m_home);
        stationtest::SimulatedStation::TearDown();
    }

    // Starts the service and waits for its registration.
    virtual bool startService() = 0;

    // The service's settings, against the central system double
    nlohmann::json ocppSettings(const std::string& version, std::chrono::milliseconds callTimeout) const {
        return {{"enabled", true},
                {"version", version},
                {"server_url", "ws://127.0.0.1:" + std::to_string(m_port) + "/ocpp"},
                {"station_id", "station-1"},
                {"call_request_timeout_ms", callTimeout.count()}};
    }

    // While the service starts no link is closed on the station (see unlessResent)
    class Starting {
    public:
        explicit Starting(std::atomic<bool>& flag) : m_on(flag) { m_on = true; }
        ~Starting() { m_on = false; }
        Starting(const Starting&) = delete;
        Starting& operator=(const Starting&) = delete;

    private:
        std::atomic<bool>& m_on;
    };

    stationtest::InternalId point(int n) const { return m_points[static_cast<size_t>(n - 1)]; }
    double energyOf(int n) const { return status(point(n)).overall_energy.value(); }
    void act(int n, kesl::cp::simulator::SimActionKindE kind, const std::string& token = std::string(),
             stationtest::AuthorizedByE by = stationtest::AuthorizedByE::rfid) {
        kesl::cp::simulator::SimAction action;
        action.kind = kind;
        action.token = zyl::String(token.c_str());
        action.authorizedBy = by;
        kesl::cp::simulator::SimulatorManager::instance().applyAction(point(n), action);
    }
    // Every charge point stops charging and its car leaves; `deauthorise`: its card is taken too
    void endCharges(bool deauthorise) {
        using kesl::cp::simulator::SimActionKindE;
        for (int n = 1; n <= kPoints; ++n) {
            act(n, SimActionKindE::StopCharging);
            act(n, SimActionKindE::DisconnectVehicle);
            if (deauthorise) act(n, SimActionKindE::Deauthorize);
        }
    }

    // A CALL of the central system; the "status" of the answer ("none" without one).
    std::string csStatus(const std::string& action, const std::string& payload) {
        rapidjson::Document answer;
        const std::string text = m_cs.call(action, payload, std::chrono::seconds(10));
        answer.Parse(text.c_str());
        return answer.IsObject() && answer.HasMember("status") && answer["status"].IsString() ? answer["status"].GetString()
                                                                                             : std::string("none");
    }

    // Until the worker has taken and carried out every input given (10 s at most)
    void waitForWorker() { m_service.waitInputsTaken(std::chrono::seconds(10)); }

    // After a drop of the service (its central system's link refused meanwhile): the link taken
    // again, the service started again from its files
    std::string reopen() {
        m_cs.refuse(false);
        return startService() ? "restarted" : "NOT RESTARTED";
    }

    // A folder of the test's own (see folder), the working directory: its database, the schemas
    // and the stack's files. False without a database
    bool openFolder(const std::filesystem::path& dir) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::create_directory_symlink(std::filesystem::path(KESL_SOURCE_DIR) / "schemas", dir / "schemas");
        std::filesystem::current_path(dir);
        return dbtest::openAt(dir / "database") == zyl::ErrorE::Ok;
    }
    // The folder `name` of this process (`seed`'s when it is not 0)
    std::filesystem::path folder(const std::string& name, unsigned seed = 0) const {
        return m_home / (name + "-" + std::to_string(::getpid()) + (seed == 0 ? "" : "-" + std::to_string(seed)));
    }
    // Back in the test's folder; `dir` removed unless `keep`
    void closeFolder(const std::filesystem::path& dir, bool keep) {
        dbtest::closeDatabase();
        std::filesystem::current_path(m_home);
        if (!keep) std::filesystem::remove_all(dir);
    }

    // What a broken sequence prints: its seed (as `prefix`_SEED names it), what it broke, its
    // steps, `details` and where its station was left.
    static std::string brokeReport(const std::string& prefix, unsigned seed, const std::vector<std::string>& failures,
                                   const std::vector<std::string>& log, const std::string& details,
                                   const std::filesystem::path& dir) {
        std::ostringstream out;
        out << "seed " << seed << " (" << prefix << "_SEED=" << seed << ") broke:\n";
        for (const std::string& f : failures) out << "  " << f << "\n";
        out << "steps:\n";
        for (const std::string& line : log) out << "  " << line << "\n";
        out << details << "station left in " << dir.string() << "\n";
        return out.str();
    }

    std::filesystem::path m_home;
    std::vector<stationtest::InternalId> m_points;
    uint16_t m_port = 0;
    cstest::CsDouble m_cs;
    Clock m_clock;
    rfidtest::FakeWebsocket m_websocket;
    Service m_service;
    // The central system's frames before the current sequence's
    size_t m_from = 0;
    std::atomic<bool> m_starting{false};  // the service starts: its link is not closed
    double m_initial[kPoints + 1] = {};   // each charge point's register at the sequence's start

private:
    CentralSystem m_csSetup;
};

}  // namespace randomsessions
