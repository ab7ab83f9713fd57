#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kesl/sunset_data.h"
#include "zyl/error.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/string.h"

namespace kesl {

// Keeps the LED night-mode window ("led"."night_mode" start = sunset, end = sunrise, local
// time) in step with daylight: once a week it fetches sunrise and sunset for the configured
// location over HTTPS (certificate and host name verified), writes the window and caches the
// UTC times in the database; a failed fetch falls back to the cache and is retried hourly.
// The service is configured in "led"."night_mode"."sunset_service": "host", "port" and
// "ca_file" (a CA bundle instead of the system's trusted authorities).
class SunsetScheduler
    : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, SunsetScheduler*), SunsetScheduler*> {
public:
    enum class FetchStatusE : uint32_t {
        NeverRun = 0,
        Success = 1,
        Skipped = 2,
        ConnectionError = 3,
        ParseError = 4,
        SaveError = 5,
        Error = 6,
    };

    struct ServiceEndpoint {
        std::string host = DEFAULT_SERVICE_HOST;
        int port = DEFAULT_SERVICE_PORT;
        std::string caFile;  // empty: the system's trusted certificate authorities
    };

    static constexpr const char* DEFAULT_SERVICE_HOST = "api.sunrise-sunset.org";
    static constexpr int DEFAULT_SERVICE_PORT = 443;
    static constexpr double DEFAULT_LAT = 50.0755;
    static constexpr double DEFAULT_LNG = 14.4378;
    static constexpr long INITIAL_DELAY_MS = 30000;
    static constexpr long SUCCESS_INTERVAL_MS = 604800000;
    static constexpr long RETRY_INTERVAL_MS = 3600000;

    static SunsetScheduler& instance();

    // Further instances exist only in tests.
    SunsetScheduler();
    ~SunsetScheduler() override;

    bool start();
    void stop();
    nlohmann::json getStatus() const;

    // One complete fetch; the caller holds fetchMutex.
    zyl::ErrorE _fetchAndUpdateSunsetTimes();
    void _loadCachedSunsetTimes();
    void _useCachedSunsetTimes();
    void _setStatus(FetchStatusE status, const char* message);
    // Hour and minute right after the first 'T' ("%d:%d"), hour 0-23, minute 0-59.
    static bool _parseIsoTime(const char* text, int& hour, int& minute);

    static void worker(const zyl::RunnableBase::Params* params, SunsetScheduler* scheduler);
    void workerLoop(const zyl::RunnableBase::Params* params);

    static const char* fetchStatusToString(FetchStatusE status);
    // The line the worker logs before its wait after a fetch that returned `result`; null for a
    // fetch done or skipped (night mode or auto sunset off).
    static const char* retryNotice(zyl::ErrorE result);

    // UTC seconds of an ISO 8601 date-time ("YYYY-MM-DDTHH:MM[:SS[.f]]" with "Z", "+hh:mm",
    // "-hh:mm" or no zone, which counts as UTC).
    static bool isoToUtcSeconds(const char* text, int64_t& utcSeconds);
    // Hour and minute of a UTC instant in the process's local time zone (TZ).
    static void localTimeOfDay(int64_t utcSeconds, int& hour, int& minute);
    // UTC hour and minute on the UTC date of `utcDaySeconds`, in local time.
    static void utcClockToLocal(int64_t utcDaySeconds, int utcHour, int utcMinute, int& hour, int& minute);

    // Held around every fetch: the worker and a manual fetch.
    zyl::Mutex fetchMutex;

private:
    // The cached UTC times as the local-time window (in memory; saved when `save`).
    void writeCachedWindow(const SunsetData& data, bool save);

    mutable zyl::Mutex statusMutex;
    uint64_t lastFetchTime = 0;
    uint64_t lastSuccessTime = 0;
    FetchStatusE status = FetchStatusE::NeverRun;
    zyl::String lastErrorMessage;
    uint32_t fetchCount = 0;
    uint32_t successCount = 0;
    bool nextRetryScheduled = false;
};

}  // namespace kesl
