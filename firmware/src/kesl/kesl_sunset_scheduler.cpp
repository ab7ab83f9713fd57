#include "kesl/kesl_sunset_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/database/kesl_database.h"
#include "log/logging.h"
#include "parsers/json.h"
#include "zyl/runnable_wait.h"
#include "zyl/time.h"

namespace kesl {

using nlohmann::json;

namespace {

// The night window of the "led" section: start = sunset, end = sunrise (local time).
void writeWindow(int startHour, int startMinute, int endHour, int endMinute) {
    auto handle = ConfigManager::instance().section("led");
    json& led = *handle;
    if (!led.is_object()) led = json::object();
    json& nightMode = led["night_mode"];
    if (!nightMode.is_object()) nightMode = json::object();
    nightMode["start_hour"] = startHour;
    nightMode["start_minute"] = startMinute;
    nightMode["end_hour"] = endHour;
    nightMode["end_minute"] = endMinute;
}

// Sleeps `totalMs`; false (at once) when a stop was requested.
bool waitFor(const zyl::RunnableBase::Params* params, long totalMs) { return zyl::waitUnlessStopped(params, totalMs); }

uint64_t nowUtcSeconds() { return static_cast<uint64_t>(zyl::time::getUTCTimestamp().value() / 1000); }

struct FetchSettings {
    bool enabled = false;
    bool autoSunset = false;
    double lat = SunsetScheduler::DEFAULT_LAT;
    double lng = SunsetScheduler::DEFAULT_LNG;
    SunsetScheduler::ServiceEndpoint endpoint;
};

bool flag(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

double number(const json& object, const char* key, double fallback) {
    const auto it = object.find(key);
    double out = fallback;
    if (it != object.end()) config::readNumber(*it, out);
    return out;
}

void readEndpoint(const json& nightMode, SunsetScheduler::ServiceEndpoint& endpoint) {
    const auto it = nightMode.find("sunset_service");
    if (it == nightMode.end() || !it->is_object()) return;
    const json& service = *it;
    const auto host = service.find("host");
    if (host != service.end() && host->is_string() && !host->get<std::string>().empty()) {
        endpoint.host = host->get<std::string>();
    }
    const auto port = service.find("port");
    uint16_t number = 0;
    if (port != service.end() && config::readNumber(*port, number, config::Fraction::Refuse) && number > 0) {
        endpoint.port = number;
    }
    const auto ca = service.find("ca_file");
    if (ca != service.end() && ca->is_string()) {
        endpoint.caFile = ca->get<std::string>();
    }
}

FetchSettings readSettings() {
    FetchSettings settings;
    try {
        auto handle = ConfigManager::instance().sectionConst("led");
        const json& led = *handle;
        const auto nightMode = led.find("night_mode");
        if (nightMode != led.end() && nightMode->is_object()) {
            settings.enabled = flag(*nightMode, "enabled");
            settings.autoSunset = flag(*nightMode, "auto_sunset");
            readEndpoint(*nightMode, settings.endpoint);
        }
        const auto location = led.find("location");
        if (location != led.end() && location->is_object()) {
            settings.lat = number(*location, "lat", SunsetScheduler::DEFAULT_LAT);
            settings.lng = number(*location, "lng", SunsetScheduler::DEFAULT_LNG);
        }
    } catch (...) {
        LOG_WARN("Sunset scheduler: Error reading LED config");
    }
    return settings;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

SunsetScheduler& SunsetScheduler::instance() {
    static SunsetScheduler scheduler;
    return scheduler;
}

SunsetScheduler::SunsetScheduler() : Runnable("Sunset-Scheduler") {}

SunsetScheduler::~SunsetScheduler() {
    // The worker uses the members below; it ends (or is detached) before they go.
    if (running()) {
        RunnableBase::stop();
    }
}

const char* SunsetScheduler::fetchStatusToString(FetchStatusE value) {
    switch (value) {
        case FetchStatusE::NeverRun: return "never_run";
        case FetchStatusE::Success: return "success";
        case FetchStatusE::Skipped: return "skipped";
        case FetchStatusE::ConnectionError: return "connection_error";
        case FetchStatusE::ParseError: return "parse_error";
        case FetchStatusE::SaveError: return "save_error";
        case FetchStatusE::Error: return "error";
    }
    return "unknown";
}

bool SunsetScheduler::start() {
    try {
        Runnable::start(&SunsetScheduler::worker, this);
        LOG_INFO("Sunset scheduler started - will fetch sunset times once per week (retry after 1h on failure)");
        return true;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Sunset scheduler exception: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Sunset scheduler unknown exception");
    }
    return false;
}

void SunsetScheduler::stop() {
    try {
        RunnableBase::stop();
        LOG_INFO("Sunset scheduler stopped");
    } catch (...) {
        LOG_CRITICAL("Sunset scheduler stop exception");
    }
}

json SunsetScheduler::getStatus() const {
    const bool isRunning = running();
    zyl::LockGuard<zyl::Mutex> lock(statusMutex);
    return json{{"running", isRunning},
                {"last_fetch_time", lastFetchTime},
                {"last_success_time", lastSuccessTime},
                {"last_fetch_status", fetchStatusToString(status)},
                {"last_error_message", lastErrorMessage.c_str()},
                {"fetch_count", fetchCount},
                {"success_count", successCount},
                {"next_retry_scheduled", nextRetryScheduled}};
}

void SunsetScheduler::_setStatus(FetchStatusE value, const char* message) {
    zyl::LockGuard<zyl::Mutex> lock(statusMutex);
    status = value;
    lastErrorMessage = message != nullptr ? message : "";
}

bool SunsetScheduler::_parseIsoTime(const char* text, int& hour, int& minute) {
    if (text == nullptr) return false;
    const char* t = std::strchr(text, 'T');
    if (t == nullptr) return false;
    int h = 0;
    int m = 0;
    if (std::sscanf(t + 1, "%d:%d", &h, &m) != 2) return false;
    if (h < 0 || h > 23 || m < 0 || m > 59) return false;
    hour = h;
    minute = m;
    return true;
}

bool SunsetScheduler::isoToUtcSeconds(const char* text, int64_t& utcSeconds) {
    if (text == nullptr) return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d%n", &year, &month, &day, &hour, &minute, &used) != 5) return false;
    const char* rest = text + used;
    if (*rest == ':') {
        int consumed = 0;
        if (std::sscanf(rest, ":%2d%n", &second, &consumed) != 1) return false;
        rest += consumed;
        if (*rest == '.') {
            ++rest;
            while (*rest >= '0' && *rest <= '9') ++rest;
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    int64_t offset = 0;
    if (*rest == '+' || *rest == '-') {
        const int sign = *rest == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (std::sscanf(rest + 1, "%2d:%2d", &oh, &om) != 2 && std::sscanf(rest + 1, "%2d%2d", &oh, &om) != 2) {
            return false;
        }
        offset = sign * (static_cast<int64_t>(oh) * 3600 + static_cast<int64_t>(om) * 60);
    } else if (*rest != 'Z' && *rest != '\0') {
        return false;
    }
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    utcSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return true;
}

void SunsetScheduler::localTimeOfDay(int64_t utcSeconds, int& hour, int& minute) {
    const time_t t = static_cast<time_t>(utcSeconds);
    struct tm local {};
    tzset();
    if (localtime_r(&t, &local) == nullptr) {
        const int64_t daySeconds = ((utcSeconds % 86400) + 86400) % 86400;
        hour = static_cast<int>(daySeconds / 3600);
        minute = static_cast<int>(daySeconds % 3600 / 60);
        return;
    }
    hour = local.tm_hour;
    minute = local.tm_min;
}

void SunsetScheduler::utcClockToLocal(int64_t utcDaySeconds, int utcHour, int utcMinute, int& hour, int& minute) {
    const int64_t midnight = utcDaySeconds - (((utcDaySeconds % 86400) + 86400) % 86400);
    localTimeOfDay(midnight + utcHour * 3600 + utcMinute * 60, hour, minute);
}

void SunsetScheduler::writeCachedWindow(const SunsetData& data, bool save) {
    const int64_t today = static_cast<int64_t>(nowUtcSeconds());
    int riseHour = 0, riseMinute = 0, setHour = 0, setMinute = 0;
    utcClockToLocal(today, data.sunrise_hour, data.sunrise_minute, riseHour, riseMinute);
    utcClockToLocal(today, data.sunset_hour, data.sunset_minute, setHour, setMinute);
    writeWindow(setHour, setMinute, riseHour, riseMinute);
    if (save) {
        ConfigManager::instance().saveIfDirty();
    }
}

zyl::ErrorE SunsetScheduler::_fetchAndUpdateSunsetTimes() {
    const uint64_t now = nowUtcSeconds();
    {
        zyl::LockGuard<zyl::Mutex> lock(statusMutex);
        lastFetchTime = now;
        ++fetchCount;
    }
    const FetchSettings settings = readSettings();
    if (!settings.enabled) {
        LOG_DEBUG("Sunset scheduler: Night mode not enabled, skipping fetch");
        _setStatus(FetchStatusE::Skipped, "Night mode not enabled (enable night_mode.enabled first)");
        return zyl::ErrorE::NotSupported;
    }
    if (!settings.autoSunset) {
        LOG_INFO("Sunset scheduler: Auto sunset not enabled, skipping fetch");
        _setStatus(FetchStatusE::Skipped, "Auto sunset not enabled (enable night_mode.auto_sunset)");
        return zyl::ErrorE::NotSupported;
    }

    LOG_INFO("Sunset scheduler: Fetching sunset times for location ({}, {})", settings.lat, settings.lng);
    std::string body;
    try {
        httplib::SSLClient client(settings.endpoint.host, settings.endpoint.port);
        LOG_INFO("Sunset scheduler: SSLClient constructed");
        client.enable_server_certificate_verification(true);
        if (!settings.endpoint.caFile.empty()) {
            client.set_ca_cert_path(settings.endpoint.caFile);
        }
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(30, 0);
        client.set_write_timeout(10, 0);

        char path[128];
        std::snprintf(path, sizeof path, "/json?lat=%.6f&lng=%.6f&formatted=0", settings.lat, settings.lng);
        LOG_INFO("Sunset scheduler: GET {}", path);
        const httplib::Result response = client.Get(path);
        if (!response) {
            LOG_WARN("Sunset scheduler: HTTP request failed: {}", httplib::to_string(response.error()));
            _setStatus(FetchStatusE::ConnectionError, "Failed to connect to API");
            _useCachedSunsetTimes();
            return zyl::ErrorE::ConnectionError;
        }
        LOG_INFO("Sunset scheduler: HTTP {} body {} bytes", response->status, response->body.size());
        if (response->status != 200) {
            LOG_WARN("Sunset scheduler: HTTP {} from API", response->status);
            _setStatus(FetchStatusE::ConnectionError, "Failed to connect to API");
            _useCachedSunsetTimes();
            return zyl::ErrorE::ConnectionError;
        }
        if (response->body.empty()) {
            LOG_WARN("Sunset scheduler: Empty response from API");
            _setStatus(FetchStatusE::ConnectionError, "Empty response from API");
            _useCachedSunsetTimes();
            return zyl::ErrorE::NoData;
        }
        body = response->body;
    } catch (const std::exception& e) {
        LOG_WARN("Sunset scheduler: HTTPS exception: {}", e.what());
        _setStatus(FetchStatusE::ConnectionError, "HTTPS exception");
        _useCachedSunsetTimes();
        return zyl::ErrorE::ConnectionError;
    } catch (...) {
        LOG_WARN("Sunset scheduler: HTTPS unknown exception");
        _setStatus(FetchStatusE::ConnectionError, "HTTPS unknown exception");
        _useCachedSunsetTimes();
        return zyl::ErrorE::ConnectionError;
    }

    try {
        json answer;
        if (zyl::parser::JSON_parse(body, answer) != zyl::ErrorE::Ok) {
            throw std::runtime_error("the answer is not JSON");
        }
        const auto statusIt = answer.find("status");
        if (statusIt == answer.end() || !statusIt->is_string() || statusIt->get<std::string>() != "OK") {
            LOG_WARN("Sunset scheduler: API returned error status");
            _setStatus(FetchStatusE::ParseError, "API returned error status");
            _useCachedSunsetTimes();
            return zyl::ErrorE::RequestDenied;
        }
        const auto results = answer.find("results");
        if (results == answer.end()) {
            LOG_WARN("Sunset scheduler: No results in API response");
            _setStatus(FetchStatusE::ParseError, "No results in API response");
            _useCachedSunsetTimes();
            return zyl::ErrorE::UnexpectedResponse;
        }
        if (!results->contains("sunrise") || !results->contains("sunset")) {
            LOG_WARN("Sunset scheduler: Missing sunrise/sunset in response");
            _setStatus(FetchStatusE::ParseError, "Missing sunrise/sunset in response");
            _useCachedSunsetTimes();
            return zyl::ErrorE::UnexpectedResponse;
        }
        const std::string sunriseText = results->at("sunrise").get<std::string>();
        const std::string sunsetText = results->at("sunset").get<std::string>();
        int riseHour = 0, riseMinute = 0, setHour = 0, setMinute = 0;
        if (!_parseIsoTime(sunriseText.c_str(), riseHour, riseMinute) ||
            !_parseIsoTime(sunsetText.c_str(), setHour, setMinute)) {
            LOG_WARN("Sunset scheduler: Failed to parse time strings");
            _setStatus(FetchStatusE::ParseError, "Failed to parse time strings");
            _useCachedSunsetTimes();
            return zyl::ErrorE::ParserError;
        }
        LOG_INFO("Sunset scheduler: Sunrise {}:{:02d}, Sunset {}:{:02d}", riseHour, riseMinute, setHour, setMinute);

        // The service answers in UTC; the render loop compares the window with local time.
        int64_t riseUtc = 0;
        int64_t setUtc = 0;
        if (!isoToUtcSeconds(sunriseText.c_str(), riseUtc)) {
            riseUtc = static_cast<int64_t>(now) - static_cast<int64_t>(now % 86400) + riseHour * 3600 + riseMinute * 60;
        }
        if (!isoToUtcSeconds(sunsetText.c_str(), setUtc)) {
            setUtc = static_cast<int64_t>(now) - static_cast<int64_t>(now % 86400) + setHour * 3600 + setMinute * 60;
        }
        int localRiseHour = 0, localRiseMinute = 0, localSetHour = 0, localSetMinute = 0;
        localTimeOfDay(riseUtc, localRiseHour, localRiseMinute);
        localTimeOfDay(setUtc, localSetHour, localSetMinute);
        LOG_INFO("Sunset scheduler: Night window in local time {}:{:02d} - {}:{:02d}", localSetHour, localSetMinute,
                 localRiseHour, localRiseMinute);

        writeWindow(localSetHour, localSetMinute, localRiseHour, localRiseMinute);
        const zyl::ErrorE saved = ConfigManager::instance().saveIfDirty();
        if (saved != zyl::ErrorE::Ok) {
            LOG_ERROR("Sunset scheduler: Failed to save config");
            _setStatus(FetchStatusE::SaveError, "Failed to save config");
            return saved;
        }

        // The cache keeps the UTC times.
        const int64_t riseDay = ((riseUtc % 86400) + 86400) % 86400;
        const int64_t setDay = ((setUtc % 86400) + 86400) % 86400;
        SunsetData data;
        data.last_fetch_time = now;
        data.last_success_time = now;
        data.location_lat = settings.lat;
        data.location_lng = settings.lng;
        data.sunrise_hour = static_cast<int32_t>(riseDay / 3600);
        data.sunrise_minute = static_cast<int32_t>(riseDay % 3600 / 60);
        data.sunset_hour = static_cast<int32_t>(setDay / 3600);
        data.sunset_minute = static_cast<int32_t>(setDay % 3600 / 60);
        if (KESLDatabase::instance().saveSunsetData(data) != zyl::ErrorE::Ok) {
            LOG_WARN("Sunset scheduler: Failed to save sunset data to database");
        } else {
            LOG_DEBUG("Sunset scheduler: Saved sunset data to database");
        }

        LOG_INFO("Sunset scheduler: Updated night mode times based on sunset/sunrise");
        _setStatus(FetchStatusE::Success, "");
        zyl::LockGuard<zyl::Mutex> lock(statusMutex);
        lastSuccessTime = now;
        ++successCount;
        return zyl::ErrorE::Ok;
    } catch (const std::exception& e) {
        LOG_WARN("Sunset scheduler: JSON parse error: {}", e.what());
        _setStatus(FetchStatusE::ParseError, e.what());
        _useCachedSunsetTimes();
        return zyl::ErrorE::ParserError;
    } catch (...) {
        LOG_WARN("Sunset scheduler: Unknown parse error");
        _setStatus(FetchStatusE::ParseError, "Unknown parse error");
        _useCachedSunsetTimes();
        return zyl::ErrorE::ParserError;
    }
}

void SunsetScheduler::_useCachedSunsetTimes() {
    SunsetData data;
    // The failure itself was the warning; what stays in force is said at info either way.
    if (KESLDatabase::instance().getSunsetData(data) != zyl::ErrorE::Ok || !data.valid) {
        LOG_INFO("Sunset scheduler: No cached sunset data available, night mode times unchanged");
        return;
    }
    LOG_INFO("Sunset scheduler: Using cached sunset times from database (sunrise {}:{:02d}, sunset {}:{:02d})",
             data.sunrise_hour, data.sunrise_minute, data.sunset_hour, data.sunset_minute);
    writeCachedWindow(data, true);
}

void SunsetScheduler::_loadCachedSunsetTimes() {
    SunsetData data;
    if (KESLDatabase::instance().getSunsetData(data) != zyl::ErrorE::Ok || !data.valid) {
        LOG_DEBUG("Sunset scheduler: No cached sunset data found in database");
        return;
    }
    try {
        bool enabled = false;
        bool autoSunset = false;
        bool haveNightMode = false;
        {
            auto handle = ConfigManager::instance().sectionConst("led");
            const json& led = *handle;
            const auto nightMode = led.find("night_mode");
            if (nightMode != led.end() && nightMode->is_object()) {
                haveNightMode = true;
                enabled = flag(*nightMode, "enabled");
                autoSunset = flag(*nightMode, "auto_sunset");
            }
        }
        if (!haveNightMode || !enabled) {
            LOG_DEBUG("Sunset scheduler: Night mode not enabled, skipping cache load");
            return;
        }
        if (!autoSunset) {
            LOG_DEBUG("Sunset scheduler: Auto sunset not enabled, skipping cache load");
            return;
        }
    } catch (...) {
        LOG_WARN("Sunset scheduler: Error reading LED config for cache load");
        return;
    }
    LOG_INFO("Sunset scheduler: Loading cached sunset times from database (sunrise {}:{:02d}, sunset {}:{:02d})",
             data.sunrise_hour, data.sunrise_minute, data.sunset_hour, data.sunset_minute);
    writeCachedWindow(data, false);
    zyl::LockGuard<zyl::Mutex> lock(statusMutex);
    lastSuccessTime = data.last_success_time;
}

void SunsetScheduler::worker(const zyl::RunnableBase::Params* params, SunsetScheduler* scheduler) {
    if (params == nullptr || scheduler == nullptr) {
        return;
    }
    scheduler->workerLoop(params);
}

const char* SunsetScheduler::retryNotice(zyl::ErrorE result) {
    if (result == zyl::ErrorE::Ok || result == zyl::ErrorE::NotSupported) return nullptr;
    return "Sunset scheduler: Fetch failed, will retry in 1 hour";
}

void SunsetScheduler::workerLoop(const zyl::RunnableBase::Params* params) {
    if (!waitFor(params, INITIAL_DELAY_MS)) {
        return;
    }
    _loadCachedSunsetTimes();
    zyl::ErrorE result = zyl::ErrorE::NoData;
    {
        zyl::LockGuard<zyl::Mutex> lock(fetchMutex);
        result = _fetchAndUpdateSunsetTimes();
    }
    for (;;) {
        if (params->stopRequested.load()) break;
        const bool ok = result == zyl::ErrorE::Ok;
        const long interval = ok ? SUCCESS_INTERVAL_MS : RETRY_INTERVAL_MS;
        {
            zyl::LockGuard<zyl::Mutex> lock(statusMutex);
            nextRetryScheduled = !ok;
        }
        if (const char* notice = retryNotice(result)) {
            LOG_INFO("{}", notice);
        }
        if (!waitFor(params, interval)) break;
        zyl::LockGuard<zyl::Mutex> lock(fetchMutex);
        result = _fetchAndUpdateSunsetTimes();
    }
    zyl::LockGuard<zyl::Mutex> lock(statusMutex);
    nextRetryScheduled = false;
}

}  // namespace kesl
