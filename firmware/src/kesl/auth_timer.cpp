#include "kesl/auth_timer.h"

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "log/logging.h"

namespace kesl {

namespace {

constexpr long kSecondsPerDay = 86400;
constexpr uint32_t kLastWeekday = 6;  // Sunday; Monday is 0

// A number T holds (a fraction dropped where `fraction` says so); anything else is a value
// of the wrong type and raises the JSON library's type error, as a string would.
template <typename T>
T required(nlohmann::json const& value, const char* key,
           config::Fraction fraction = config::Fraction::Whole) {
    T out{};
    if (!config::readNumber(value, out, fraction)) {
        throw nlohmann::json::type_error::create(302, std::string("'") + key + "' is not a number in range",
                                                 &value);
    }
    return out;
}

long secondOfDay(zyl::time::TimeValue const& time) {
    long const seconds = zyl::time::Sec(time).value() % kSecondsPerDay;
    return seconds < 0 ? seconds + kSecondsPerDay : seconds;
}

std::string weekdayText(std::vector<uint32_t> const& days) {
    std::string text;
    for (uint32_t const day : days) {
        text += std::to_string(day);
        text += ' ';
    }
    return text;
}

}  // namespace

bool AuthTimer::active(zyl::time::DateTime const& now) const {
    if (!enable.value()) {
        return false;
    }
    bool listed = false;
    for (uint32_t const day : day_of_week) {
        if (static_cast<long>(day) == now.weekDay()) {
            listed = true;
            break;
        }
    }
    if (!listed) {
        return false;
    }
    long const t = now.hours() * 3600 + now.minutes() * 60 + now.seconds();
    long const start = secondOfDay(start_time);
    long const stop = secondOfDay(stop_time);
    if (stop > start) {
        return start <= t && t < stop;
    }
    if (stop < start) {
        return t >= start || t < stop;
    }
    return false;
}

zyl::ErrorE AuthTimer::deserialize(nlohmann::json const& data, bool requireId) {
    auto it = data.find("internal_id");
    if (it == data.end()) {
        if (requireId) {
            LOG_ERROR("Missing internal_id field in AuthTimer JSON");
            return zyl::ErrorE::InvalidArgument;
        }
    } else if (uint32_t id = 0; config::readNumber(*it, id, config::Fraction::Refuse)) {
        internal_id.set(kesl::cp::InternalId(id));
    }

    it = data.find("name");
    if (it != data.end() && it->is_string()) {
        name.set(zyl::String(it->get_ref<std::string const&>().c_str()));
    }
    it = data.find("sync_version");
    if (uint64_t version = 0;
        it != data.end() && config::readNumber(*it, version, config::Fraction::Refuse)) {
        sync_version.set(version);
    }

    it = data.find("enable");
    if (it == data.end()) {
        LOG_ERROR("Missing enable field in AuthTimer JSON");
        return zyl::ErrorE::InvalidArgument;
    }
    enable.set(it->get<bool>());

    it = data.find("start_time");
    if (it == data.end()) {
        LOG_ERROR("Missing start_time field in AuthTimer JSON");
        return zyl::ErrorE::InvalidArgument;
    }
    start_time = zyl::time::Mins(required<int64_t>(*it, "start_time", config::Fraction::Cut));
    schedule_changed = true;

    it = data.find("stop_time");
    if (it == data.end()) {
        LOG_ERROR("Missing stop_time field in AuthTimer JSON");
        return zyl::ErrorE::InvalidArgument;
    }
    stop_time = zyl::time::Mins(required<int64_t>(*it, "stop_time", config::Fraction::Cut));

    it = data.find("day_of_week");
    if (it == data.end()) {
        LOG_ERROR("Missing day_of_week field in AuthTimer JSON");
        return zyl::ErrorE::InvalidArgument;
    }
    std::vector<uint32_t> days;
    if (it->is_number()) {
        days.push_back(required<uint32_t>(*it, "day_of_week"));
    } else if (!it->is_null()) {
        for (nlohmann::json const& day : it->get_ref<nlohmann::json::array_t const&>()) {
            days.push_back(required<uint32_t>(day, "day_of_week"));
        }
    }
    // A day the window could never fall on (a bit mask such as 127, say) is refused rather
    // than stored as a timer that never opens.
    for (uint32_t const day : days) {
        if (day > kLastWeekday) {
            LOG_ERROR("day_of_week {} in AuthTimer JSON is no weekday (0 Monday to 6 Sunday)", day);
            return zyl::ErrorE::InvalidArgument;
        }
    }
    day_of_week = std::move(days);
    return zyl::ErrorE::Ok;
}

nlohmann::json AuthTimer::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    out["internal_id"] = internal_id.value().value();
    out["name"] = name.value().c_str();
    out["enable"] = enable.value();
    out["sync_version"] = sync_version.value();
    out["start_time"] = zyl::time::Mins(start_time).value();
    out["stop_time"] = zyl::time::Mins(stop_time).value();
    nlohmann::json days = nlohmann::json::array();
    for (uint32_t const day : day_of_week) {
        days.push_back(day);
    }
    out["day_of_week"] = std::move(days);
    return out;
}

void AuthTimer::print() const {
    LOG_DEBUG("AuthTimer: {}\n  Enable: {}\n  Start: {}\n  Stop: {}\n  Dow: {}", internal_id.value().toString(),
              enable.value(), zyl::time::Nanos(start_time).value(), zyl::time::Nanos(stop_time).value(),
              weekdayText(day_of_week));
}

}  // namespace kesl
