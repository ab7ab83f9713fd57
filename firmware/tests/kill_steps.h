#pragma once

// The seeded step lists of the kill tests: the car's leaving, a second card on a busy charge
// point, answers at once, late or past the call timeout, short pauses, and one or two kills after
// any step (right after an action too), weighted so that sessions get to charge; after a kill, one
// or two more may cut the restart short: during its recovery and its take-up of what the killed
// run left, or its first sends. Steps: "plug C", "unplug C", "auth C Kn", "charge C", "slow N",
// "pause S", "kill", and where asked for one "outage N" (the central system refuses the station
// for N s), which a kill always follows. The kills of a restart, each right after a kill:
// "kill N" (N ms after the service was started again), "kill stack N" (after it told its OCPP
// stack started: its recovery and take-up follow), "kill boot N", "kill status N" and "kill tx N"
// (after the restart's BootNotification, its first StatusNotification, its first transaction
// message; as it is up when it has none to send).

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace killsteps {

// A kill of the restart that a kill began.
inline std::string restartKill(std::mt19937& random) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    switch (pick(5)) {
        case 0: return "kill " + std::to_string(pick(301));
        case 1: return "kill stack " + std::to_string(pick(201));
        case 2: return "kill boot " + std::to_string(pick(201));
        case 3: return "kill status " + std::to_string(pick(201));
        default: return "kill tx " + std::to_string(pick(201));
    }
}

inline std::string generate(std::mt19937& random, int callTimeoutMs, bool outage = false) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // The kills of the restarts are drawn from the seed's stream far ahead: the other steps of a
    // seed are those it drew before there were any
    std::mt19937 restarts = random;
    restarts.discard(1u << 20);
    const int length = 10 + pick(8);
    int kills = 1 + pick(2);
    struct {
        bool car = false, card = false, charging = false;
    } point[3];
    int cards = 0;
    std::vector<std::string> steps;
    for (int i = 1; i <= length; ++i) {
        std::vector<std::pair<int, std::string>> choices;  // weight, step
        for (int p = 1; p <= 2; ++p) {
            const std::string c = std::to_string(p);
            if (!point[p].car) {
                choices.push_back({4, "plug " + c});
                continue;
            }
            choices.push_back({point[p].charging ? 3 : 1, "unplug " + c});
            choices.push_back({!point[p].card ? 6 : point[p].charging ? 2 : 1, "auth " + c});
            if (point[p].card && !point[p].charging) choices.push_back({8, "charge " + c});
        }
        const bool charging = point[1].charging || point[2].charging;
        choices.push_back({2, "slow"});
        choices.push_back({charging ? 5 : 1, "pause"});
        // The outage ends with the kill after it
        if (outage && kills > 0) choices.push_back({1, "outage"});
        int total = 0;
        for (const auto& choice : choices) total += choice.first;
        int at = pick(total);
        std::string step;
        for (const auto& [weight, text] : choices) {
            if (at < weight) {
                step = text;
                break;
            }
            at -= weight;
        }
        const int p = step.back() - '0';  // of a step of a charge point
        if (step == "slow") {
            const int kind = pick(3);
            step += " " + std::to_string(kind == 0 ? 0 : kind == 1 ? 100 + pick(400) : callTimeoutMs + 200 + pick(1300));
        } else if (step == "pause") {
            std::ostringstream seconds;
            seconds.precision(1);
            seconds << std::fixed << 0.1 * (1 + pick(25));
            step += " " + seconds.str();
        } else if (step == "outage") {
            step += " " + std::to_string(1 + pick(3));
            outage = false;
        } else if (step.rfind("plug", 0) == 0) {
            point[p].car = true;
        } else if (step.rfind("unplug", 0) == 0) {
            point[p] = {};
        } else if (step.rfind("auth", 0) == 0) {
            step += " K" + std::to_string(++cards);
            point[p].card = true;
        } else if (step.rfind("charge", 0) == 0) {
            point[p].charging = true;
        }
        steps.push_back(step);
        // A kill more likely while a charge runs or just after one ended; one at least, after the
        // last step at the latest
        const bool busy = point[1].charging || point[2].charging || step.rfind("unplug", 0) == 0;
        if (kills > 0 && (pick(100) < (busy ? 35 : 5) || i == length)) {
            --kills;
            steps.push_back("kill");
            for (auto& each : point) each = {};
            // Its restart cut short, once or twice
            if (restarts() % 100u < 45u) {
                steps.push_back(restartKill(restarts));
                if (restarts() % 100u < 35u) steps.push_back(restartKill(restarts));
            }
        }
    }
    std::string out;
    for (const std::string& step : steps) out += (out.empty() ? "" : "; ") + step;
    return out;
}

}  // namespace killsteps
