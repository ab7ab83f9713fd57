#pragma once

// Pieces of the random session tests' judges: the charging report's words for the OCPP stop
// reasons, the times the central system writes, and energy as the judges print it.

#include <ctime>
#include <map>
#include <sstream>
#include <string>

namespace sessionjudge {

// The report's stop_reason for an OCPP stop reason (none: Local).
inline std::string reportReason(const std::string& ocpp) {
    static const std::map<std::string, std::string> reasons = {
        {"DeAuthorized", "deauthorized"}, {"EmergencyStop", "emergency_stop"}, {"EVDisconnected", "ev_disconnected"},
        {"HardReset", "hard_reset"},      {"Local", "local"},                  {"Other", "other"},
        {"PowerLoss", "power_loss"},      {"Reboot", "reboot"},                {"Remote", "remote"},
        {"SoftReset", "soft_reset"},      {"UnlockCommand", "unlock_command"},
    };
    const auto it = reasons.find(ocpp.empty() ? "Local" : ocpp);
    return it == reasons.end() ? "other" : it->second;
}

// A time `seconds` from now as OCPP writes it.
inline std::string isoIn(int seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

inline std::string wh(double value) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << value;
    return out.str();
}

}  // namespace sessionjudge
