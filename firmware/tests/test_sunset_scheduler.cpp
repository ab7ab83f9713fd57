// The sunset scheduler against a local HTTPS server on 127.0.0.1 whose certificates the test
// makes with the openssl tool; time zones through TZ.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db_test_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/kesl_sunset_scheduler.h"
#include "support/log_lines.h"
#include "support/test_pki.h"

using kesl::ConfigManager;
using kesl::SunsetData;
using kesl::SunsetScheduler;
using nlohmann::json;
using testsupport::LogLines;
using zyl::ErrorE;

namespace {

// Checks how the scheduler turns a service's UTC sunrise and sunset into a local night-mode
// window, how it falls back on cached times and what status it reports. The plain tests cover
// reading and converting times; the fixture tests fetch over real TLS from a server in the same
// process. Such a test starts a server, sets its answer, writes its port into the configuration
// and calls the fetch directly instead of waiting for the worker. The configuration and the
// certificates are shared by the whole process, while each fixture test has its own database and
// scheduler.
std::filesystem::path configFile() {
    static testdir::ScratchDir dir;
    return dir / "config.json";
}

ConfigManager& config() {
    // The static runs init() on the first call only and keeps its result, so after a failed init
    // every later call reports the failure again.
    static const bool ready = ConfigManager::instance().init(configFile()) == ErrorE::Ok;
    EXPECT_TRUE(ready);
    return ConfigManager::instance();
}

// Test CAs and server certificates, made once per process.
testsupport::TestPki& pki() {
    static testsupport::TestPki instance;
    static const bool made = [] {
        // The CAs come first, as the server certificates are signed by them. The bad certificates
        // differ from "good" in one respect each: "foreign" has the right names but another CA,
        // "wrong-host" the right CA but another name.
        instance.ca("test-ca")
            .ca("other-ca")
            .server("good", "DNS:localhost,IP:127.0.0.1", "test-ca")
            .server("foreign", "DNS:localhost,IP:127.0.0.1", "other-ca")
            .server("wrong-host", "DNS:other.example", "test-ca")
            .server("self", "DNS:localhost,IP:127.0.0.1", "");
        return instance.ok();
    }();
    (void)made;
    return instance;
}

// The sunrise/sunset service: answers GET /json with the status and body it is given.
class SunsetServer {
public:
    // The order matters: the handler is registered and the port bound before the thread starts, so
    // port() is valid as soon as the constructor returns. The wait lets the listener come up
    // before a test sends a request or the destructor stops it.
    explicit SunsetServer(const std::string& cert)
        : m_server(pki().path(cert + ".crt").c_str(), pki().path(cert + ".key").c_str()) {
        m_server.Get("/json", [this](const httplib::Request& request, httplib::Response& response) {
            // Requests are handled on the server's own threads while the test calls answer() and
            // queries(), so all three take the same lock.
            std::lock_guard<std::mutex> lock(m_mutex);
            // Rebuilt from the decoded parameters in a fixed order, so a test can compare plain
            // text whatever order the client sent them in.
            m_queries.push_back("lat=" + request.get_param_value("lat") + "&lng=" + request.get_param_value("lng") +
                                "&formatted=" + request.get_param_value("formatted"));
            response.status = m_status;
            response.set_content(m_body, "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        testsupport::eventually([this] { return m_server.is_running(); }, 5000);
    }
    ~SunsetServer() {
        // stop() makes listen_after_bind() return; joining first would wait forever.
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    void answer(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_body = body;
    }
    // Returns a copy made under the lock, which later requests cannot change.
    std::vector<std::string> queries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }

private:
    httplib::SSLServer m_server;
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;
    std::vector<std::string> m_queries;
    int m_port = 0;
    std::thread m_thread;
};

// Sets TZ for the life of the object and then puts back the earlier state. The environment belongs
// to the whole process, so each change is followed by tzset() to make the C library take up the
// new zone.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        const char* old = std::getenv("TZ");
        // Remembers whether TZ was set at all, since an unset TZ and an empty one can mean
        // different zones. The text is copied because setenv() may invalidate the pointer from
        // getenv().
        m_had = old != nullptr;
        if (m_had) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (m_had) {
            ::setenv("TZ", m_old.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

std::string answer(const std::string& sunrise, const std::string& sunset) {
    return json{{"status", "OK"}, {"results", {{"sunrise", sunrise}, {"sunset", sunset}, {"day_length", 54329}}}}
        .dump();
}

// Sunrise 03:53 and sunset 19:08 in UTC; the windows expected in the tests below are worked out
// from these.
const std::string kJuneAnswer = answer("2024-06-01T03:53:12+00:00", "2024-06-01T19:08:41+00:00");

class SunsetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked first, so that missing certificates fail here and don't show up later as a
        // puzzling connection error.
        ASSERT_TRUE(pki().ok());
        config();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), ErrorE::Ok);
    }
    void TearDown() override { dbtest::closeDatabase(); }

    // Night mode and automatic sunset on, the service at `port` trusted through the test CA.
    void configure(int port, const std::string& caFile = pki().path("test-ca.crt"), bool enabled = true,
                   bool autoSunset = true) {
        // Every call writes the window 22:00 to 06:00 again, which none of the fetched or cached
        // times give. A test can therefore tell a window the scheduler wrote from one it left
        // alone.
        json led = {{"brightness_max", 100}};
        led["night_mode"] = {{"enabled", enabled}, {"auto_sunset", autoSunset}, {"brightness", 10},
                             {"start_hour", 22},   {"start_minute", 0},         {"end_hour", 6},
                             {"end_minute", 0},
                             {"sunset_service", {{"host", "127.0.0.1"}, {"port", port}, {"ca_file", caFile}}}};
        config().setSection("led", led);
    }
    // Start hour and minute, then end hour and minute. Night starts at sunset and ends at sunrise,
    // so the sunset comes first: {19, 8, 3, 53} is 19:08 to 03:53.
    std::vector<int> window() {
        const json night = config().getSection("led")["night_mode"];
        return {night["start_hour"].get<int>(), night["start_minute"].get<int>(), night["end_hour"].get<int>(),
                night["end_minute"].get<int>()};
    }
    // Stores a row as if from an earlier success. The times are UTC and, unlike window(), sunrise
    // comes first; the fixed time stamp is looked for again in the start-up test.
    void cache(int riseHour, int riseMinute, int setHour, int setMinute) {
        SunsetData data;
        data.last_fetch_time = 1700000000;
        data.last_success_time = 1700000000;
        data.sunrise_hour = riseHour;
        data.sunrise_minute = riseMinute;
        data.sunset_hour = setHour;
        data.sunset_minute = setMinute;
        ASSERT_EQ(kesl::KESLDatabase::instance().saveSunsetData(data), ErrorE::Ok);
    }

    testdir::ScratchDir m_dir;
    // New for each test, so its fetch and success counts start at 0.
    SunsetScheduler scheduler;
};

}  // namespace

// Only the hour and minute after the T count: the date may be missing, as in "T00:00", but the T
// may not, as in "03:53". Seconds and offset are not applied here. Hour 24, minute 60, a missing
// minute and a null pointer are refused.
TEST(SunsetTimeText, HourAndMinuteAfterTheT) {
    struct Case {
        const char* text;
        bool ok;
        int hour;
        int minute;
    };
    const Case cases[] = {
        {"2024-06-01T03:53:12+00:00", true, 3, 53}, {"2024-06-01T19:08:41+00:00", true, 19, 8},
        {"T00:00", true, 0, 0},                     {"2024-06-01T23:59:59Z", true, 23, 59},
        {"03:53", false, 0, 0},                     {"2024-06-01T24:00:00+00:00", false, 0, 0},
        {"2024-06-01T12:60:00+00:00", false, 0, 0}, {"2024-06-01T12", false, 0, 0},
        {"", false, 0, 0},                          {nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        // -1 is no valid hour or minute, so a parser that reports success without writing them is
        // caught. After a refusal the values are not looked at.
        int hour = -1, minute = -1;
        EXPECT_EQ(SunsetScheduler::_parseIsoTime(c.text, hour, minute), c.ok) << (c.text ? c.text : "null");
        if (c.ok) {
            EXPECT_EQ(hour, c.hour) << c.text;
            EXPECT_EQ(minute, c.minute) << c.text;
        }
    }
}

// The offset is subtracted to reach UTC: 05:53:12+02:00 and 22:53:12-05:00 of the day before are
// both 03:53:12Z. Without seconds the result is 12 s less, 1717213980; a fraction is dropped and a
// missing offset counts as UTC. Trailing text makes the whole string invalid.
TEST(SunsetTimeText, IsoDateTimesInUtc) {
    struct Case {
        const char* text;
        bool ok;
        int64_t utc;
    };
    const Case cases[] = {
        {"2024-06-01T03:53:12+00:00", true, 1717213992}, {"2024-06-01T05:53:12+02:00", true, 1717213992},
        {"2024-05-31T22:53:12-05:00", true, 1717213992}, {"2024-06-01T03:53:12Z", true, 1717213992},
        {"2024-06-01T03:53:12.25Z", true, 1717213992},   {"2024-06-01T03:53", true, 1717213980},
        {"2024-12-01T06:45:00+0000", true, 1733035500},  {"03:53", false, 0},
        {"2024-13-01T00:00:00Z", false, 0},              {"2024-06-01T03:53:12 junk", false, 0},
    };
    for (const Case& c : cases) {
        int64_t utc = 0;
        EXPECT_EQ(SunsetScheduler::isoToUtcSeconds(c.text, utc), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(utc, c.utc) << c.text;
        }
    }
}

TEST(SunsetTimeZone, UtcInstantsInLocalTime) {
    struct Case {
        const char* tz;
        int64_t utc;
        int hour;
        int minute;
    };
    // The sign in a POSIX TZ is reversed: CET-1 is one hour ahead of UTC, EST5 five hours behind.
    // The summer time rules are written out, so no time zone database is needed. In the last case
    // 19:08 plus 5:30 passes midnight and gives 0:38.
    const Case cases[] = {
        {"UTC0", 1717213992, 3, 53},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1717213992, 5, 53},  // summer time
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1733035500, 7, 45},  // winter time
        {"EST5EDT,M3.2.0,M11.1.0", 1717268921, 15, 8},      // 19:08:41 UTC
        {"EST5EDT,M3.2.0,M11.1.0", 1717213992, 23, 53},     // the evening before
        {"<+0530>-5:30", 1717268921, 0, 38},
    };
    for (const Case& c : cases) {
        // Made inside the loop, so each zone is undone before the next one is set.
        ScopedTz tz(c.tz);
        int hour = -1, minute = -1;
        SunsetScheduler::localTimeOfDay(c.utc, hour, minute);
        EXPECT_EQ(hour, c.hour) << c.tz << " " << c.utc;
        EXPECT_EQ(minute, c.minute) << c.tz << " " << c.utc;
    }
}

// Follows one successful fetch through everything it touches: the request, the log, the window,
// the database row, the status and the saved file.
TEST_F(SunsetTest, FetchWritesTheWindowAndCachesTheTimes) {
    // In UTC the window shows the service's hours unchanged; the conversion has its own test.
    ScopedTz tz("UTC0");
    SunsetServer server("good");
    server.answer(200, kJuneAnswer);
    configure(server.port());
    LogLines log;
    ASSERT_EQ(scheduler._fetchAndUpdateSunsetTimes(), ErrorE::Ok) << scheduler.getStatus().dump();
    // configure() gives no location, so the scheduler sends its default coordinates, with six
    // decimals.
    EXPECT_EQ(server.queries(), std::vector<std::string>({"lat=50.075500&lng=14.437800&formatted=0"}));
    EXPECT_TRUE(log.contains("Sunset scheduler: GET /json?lat=50.075500&lng=14.437800&formatted=0"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Sunset scheduler: Sunrise 3:53, Sunset 19:08"));
    // The window runs over midnight: it starts at the sunset, 19:08, and ends at the sunrise,
    // 3:53.
    EXPECT_EQ(window(), (std::vector<int>{19, 8, 3, 53}));

    SunsetData row;
    ASSERT_EQ(kesl::KESLDatabase::instance().getSunsetData(row), ErrorE::Ok);
    ASSERT_TRUE(row.valid);
    EXPECT_EQ(row.sunrise_hour, 3);
    EXPECT_EQ(row.sunrise_minute, 53);
    EXPECT_EQ(row.sunset_hour, 19);
    EXPECT_EQ(row.sunset_minute, 8);
    EXPECT_DOUBLE_EQ(row.location_lat, 50.0755);
    EXPECT_DOUBLE_EQ(row.location_lng, 14.4378);
    EXPECT_GT(row.last_fetch_time, 0u);
    // A successful fetch stamps both times with the same value; they part only when a later fetch
    // fails.
    EXPECT_EQ(row.last_success_time, row.last_fetch_time);

    const json status = scheduler.getStatus();
    EXPECT_EQ(status["last_fetch_status"], "success");
    EXPECT_EQ(status["last_error_message"], "");
    EXPECT_EQ(status["fetch_count"], 1);
    EXPECT_EQ(status["success_count"], 1);
    EXPECT_EQ(status["last_success_time"], row.last_success_time);
    EXPECT_EQ(status["last_fetch_time"], row.last_fetch_time);
    // The fetch was called straight from the test, so no worker is running and no retry is
    // waiting.
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["next_retry_scheduled"], false);
    // The window is saved.
    const json saved = json::parse(testdir::readFile(configFile()));
    EXPECT_EQ(saved["led"]["night_mode"]["start_hour"], 19);
    EXPECT_EQ(saved["led"]["night_mode"]["end_minute"], 53);
}

TEST_F(SunsetTest, WindowIsLocalTime) {
    struct Case {
        const char* tz;
        std::string body;
        std::vector<int> window;
    };
    // Central Europe is at UTC+2 in June, so 19:08 and 03:53 become 21:08 and 5:53; in December it
    // is at UTC+1 and 15:00 becomes 16:00. New York is at UTC-4 in June, which puts the sunrise at
    // 23:53. The offset has to follow the date in the answer, not the day the test runs.
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJuneAnswer, {21, 8, 5, 53}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", answer("2024-12-01T06:45:00+00:00", "2024-12-01T15:00:00+00:00"),
         {16, 0, 7, 45}},
        {"EST5EDT,M3.2.0,M11.1.0", kJuneAnswer, {15, 8, 23, 53}},
    };
    SunsetServer server("good");
    configure(server.port());
    for (const Case& c : cases) {
        ScopedTz tz(c.tz);
        server.answer(200, c.body);
        ASSERT_EQ(scheduler._fetchAndUpdateSunsetTimes(), ErrorE::Ok) << c.tz;
        EXPECT_EQ(window(), c.window) << c.tz;
        // The cache keeps the service's UTC times.
        SunsetData row;
        ASSERT_EQ(kesl::KESLDatabase::instance().getSunsetData(row), ErrorE::Ok);
        // The expected values are read from the answer without any zone. If the cache held local
        // times, loading them would shift them a second time.
        int riseHour = 0, riseMinute = 0;
        ASSERT_TRUE(SunsetScheduler::_parseIsoTime(json::parse(c.body)["results"]["sunrise"].get<std::string>().c_str(),
                                                   riseHour, riseMinute));
        EXPECT_EQ(row.sunrise_hour, riseHour) << c.tz;
        EXPECT_EQ(row.sunrise_minute, riseMinute) << c.tz;
    }
}

TEST_F(SunsetTest, LocationFromTheConfiguration) {
    ScopedTz tz("UTC0");
    SunsetServer server("good");
    server.answer(200, kJuneAnswer);
    configure(server.port());
    // Reads the section back and adds to it, so the night mode and the server's port from
    // configure() are kept.
    json led = config().getSection("led");
    led["location"] = {{"lat", 48.1486}, {"lng", -17.1077}};
    config().setSection("led", led);
    ASSERT_EQ(scheduler._fetchAndUpdateSunsetTimes(), ErrorE::Ok);
    // The negative longitude keeps its sign, and the values are padded to six decimals.
    EXPECT_EQ(server.queries(), std::vector<std::string>({"lat=48.148600&lng=-17.107700&formatted=0"}));
}

TEST_F(SunsetTest, FailedAnswersFallBackToTheCache) {
    // A zone without summer time, because the cached hours carry no date: in a zone with it, the
    // expected window would depend on the day the test runs.
    ScopedTz tz("<+03>-3");
    SunsetServer server("good");
    configure(server.port());
    cache(4, 0, 18, 30);
    struct Case {
        const char* what;
        int status;
        std::string body;
        ErrorE result;
        const char* statusText;
        const char* message;  // null: the exception text
    };
    // The cases follow the order of the checks: the status first, so an answer with results but no
    // status is still an error status, then the results, the two times and their text. A 500 and
    // an empty body are reported as connection errors although the server did answer.
    const std::vector<Case> cases = {
        {"error status", 200, R"({"status":"INVALID_REQUEST"})", ErrorE::RequestDenied, "parse_error",
         "API returned error status"},
        {"no status", 200, R"({"results":{}})", ErrorE::RequestDenied, "parse_error", "API returned error status"},
        {"no results", 200, R"({"status":"OK"})", ErrorE::UnexpectedResponse, "parse_error",
         "No results in API response"},
        {"no sunset", 200, R"({"status":"OK","results":{"sunrise":"2024-06-01T03:53:12+00:00"}})",
         ErrorE::UnexpectedResponse, "parse_error", "Missing sunrise/sunset in response"},
        {"time without date", 200, answer("03:53", "2024-06-01T19:08:41+00:00"), ErrorE::ParserError, "parse_error",
         "Failed to parse time strings"},
        {"hour 24", 200, answer("2024-06-01T24:00:00+00:00", "2024-06-01T19:08:41+00:00"), ErrorE::ParserError,
         "parse_error", "Failed to parse time strings"},
        {"minute 60", 200, answer("2024-06-01T03:53:12+00:00", "2024-06-01T19:60:00+00:00"), ErrorE::ParserError,
         "parse_error", "Failed to parse time strings"},
        {"not JSON", 200, "<html>", ErrorE::ParserError, "parse_error", nullptr},
        {"nested too deeply", 200, std::string(100, '[') + std::string(100, ']'), ErrorE::ParserError, "parse_error",
         nullptr},
        {"times of the wrong type", 200, R"({"status":"OK","results":{"sunrise":1,"sunset":2}})",
         ErrorE::ParserError, "parse_error", nullptr},
        {"server error", 500, "{}", ErrorE::ConnectionError, "connection_error", "Failed to connect to API"},
        {"empty body", 200, "", ErrorE::NoData, "connection_error", "Empty response from API"},
    };
    uint32_t attempts = 0;
    for (const Case& c : cases) {
        // Without the reset, the window written in the first case would satisfy the check in all
        // later ones.
        configure(server.port());  // window back to 22:00-06:00
        server.answer(c.status, c.body);
        // A new capture for each case, so a line logged for an earlier one cannot satisfy the
        // checks.
        LogLines log;
        EXPECT_EQ(scheduler._fetchAndUpdateSunsetTimes(), c.result) << c.what;
        ++attempts;
        const json status = scheduler.getStatus();
        EXPECT_EQ(status["last_fetch_status"], c.statusText) << c.what;
        if (c.message != nullptr) {
            EXPECT_EQ(status["last_error_message"], c.message) << c.what;
        } else {
            // The text comes from the JSON library and may differ between its versions, so only
            // its presence and the scheduler's own log prefix are checked.
            EXPECT_NE(status["last_error_message"], "") << c.what;
            EXPECT_TRUE(log.contains("Sunset scheduler: JSON parse error: ")) << c.what;
        }
        // A failed fetch counts as an attempt but not as a success.
        EXPECT_EQ(status["fetch_count"], attempts) << c.what;
        EXPECT_EQ(status["success_count"], 0) << c.what;
        EXPECT_TRUE(log.contains(
            "Sunset scheduler: Using cached sunset times from database (sunrise 4:00, sunset 18:30)"))
            << c.what;
        // The cached sunset 18:30 UTC becomes 21:30 and the sunrise 4:00 becomes 7:00.
        EXPECT_EQ(window(), (std::vector<int>{21, 30, 7, 0})) << c.what;  // UTC+3
    }
}

TEST_F(SunsetTest, UntrustedCertificatesAreRefused) {
    ScopedTz tz("UTC0");
    struct Case {
        const char* what;
        const char* cert;
        bool withTestCa;
    };
    // The last case uses the certificate that works elsewhere, which shows that trust comes from
    // the configured CA file and not from the certificate itself.
    const Case cases[] = {
        {"signed by another CA", "foreign", true},
        {"self-signed", "self", true},
        {"issued for another host", "wrong-host", true},
        {"test CA not configured: system authorities only", "good", false},
    };
    for (const Case& c : cases) {
        SunsetServer server(c.cert);
        server.answer(200, kJuneAnswer);
        configure(server.port(), c.withTestCa ? pki().path("test-ca.crt") : "");
        LogLines log;
        EXPECT_EQ(scheduler._fetchAndUpdateSunsetTimes(), ErrorE::ConnectionError) << c.what;
        // The connection has to fail in the TLS handshake: no request, and so no coordinates, may
        // reach the server.
        EXPECT_TRUE(server.queries().empty()) << c.what;
        EXPECT_TRUE(log.contains(spdlog::level::warn, "Sunset scheduler: HTTP request failed: ")) << c.what;
        // One warning for the failed fetch; what stays in force follows at info
        EXPECT_TRUE(
            log.contains(spdlog::level::info,
                         "Sunset scheduler: No cached sunset data available, night mode times unchanged"))
            << c.what;
        size_t warnings = 0;
        for (const testsupport::LogLine& line : log.lines()) {
            // Counts the scheduler's own lines at warning level or above; warnings of other
            // components don't matter here.
            warnings +=
                line.level >= spdlog::level::warn && line.text.find("Sunset scheduler") != std::string::npos;
        }
        EXPECT_EQ(warnings, 1u) << c.what;
        const json status = scheduler.getStatus();
        EXPECT_EQ(status["last_fetch_status"], "connection_error") << c.what;
        EXPECT_EQ(status["last_error_message"], "Failed to connect to API") << c.what;
        // The test's database is new and holds no cached row, so there is nothing to fall back on
        // and the configured window stays.
        EXPECT_EQ(window(), (std::vector<int>{22, 0, 6, 0})) << c.what;
    }
}

TEST_F(SunsetTest, NoServerIsAConnectionError) {
    int port = 0;
    {
        // Borrows a port that was just free: the server is destroyed at the end of the block, so
        // nobody listens there when the fetch runs.
        SunsetServer gone("good");
        port = gone.port();
    }
    configure(port);
    const ErrorE result = scheduler._fetchAndUpdateSunsetTimes();
    EXPECT_EQ(result, ErrorE::ConnectionError);
    EXPECT_EQ(scheduler.getStatus()["last_fetch_status"], "connection_error");
    EXPECT_STREQ(SunsetScheduler::retryNotice(result), "Sunset scheduler: Fetch failed, will retry in 1 hour");
}

TEST_F(SunsetTest, SkippedWhileNightModeOrAutoSunsetIsOff) {
    SunsetServer server("good");
    server.answer(200, kJuneAnswer);
    struct Case {
        bool enabled;
        bool autoSunset;
        const char* message;
    };
    // Night mode is checked before automatic sunset, so with both off the message names night
    // mode.
    const Case cases[] = {
        {false, true, "Night mode not enabled (enable night_mode.enabled first)"},
        {true, false, "Auto sunset not enabled (enable night_mode.auto_sunset)"},
        {false, false, "Night mode not enabled (enable night_mode.enabled first)"},
    };
    uint32_t attempts = 0;
    for (const Case& c : cases) {
        configure(server.port(), pki().path("test-ca.crt"), c.enabled, c.autoSunset);
        const ErrorE result = scheduler._fetchAndUpdateSunsetTimes();
        EXPECT_EQ(result, ErrorE::NotSupported);
        // Nothing failed: the worker says so with no line
        EXPECT_EQ(SunsetScheduler::retryNotice(result), nullptr);
        const json status = scheduler.getStatus();
        EXPECT_EQ(status["last_fetch_status"], "skipped");
        EXPECT_EQ(status["last_error_message"], c.message);
        // A skipped run still counts as a fetch in the status, although nothing is sent.
        EXPECT_EQ(status["fetch_count"], ++attempts);
    }
    // The server is up with a good answer, so an empty list means that the scheduler never asked.
    EXPECT_TRUE(server.queries().empty());
}

TEST_F(SunsetTest, CacheAtStartUp) {
    ScopedTz tz("<+03>-3");
    struct Case {
        const char* what;
        bool row;
        bool enabled;
        bool autoSunset;
        bool applied;
        const char* line;
    };
    const Case cases[] = {
        {"cached and enabled", true, true, true, true,
         "Sunset scheduler: Loading cached sunset times from database (sunrise 4:00, sunset 18:30)"},
        {"night mode off", true, false, true, false, "Sunset scheduler: Night mode not enabled, skipping cache load"},
        {"auto sunset off", true, true, false, false, "Sunset scheduler: Auto sunset not enabled, skipping cache load"},
        {"no row", false, true, true, false, "Sunset scheduler: No cached sunset data found in database"},
    };
    for (const Case& c : cases) {
        // A new scheduler for each case, so the status of an earlier load cannot show through. The
        // row is deleted as well, which keeps the cases independent of their order.
        SunsetScheduler fresh;
        dbtest::exec("DELETE FROM sunset_data;");
        if (c.row) cache(4, 0, 18, 30);
        // No server runs in this test: loading takes its times from the database, so the port is
        // not used.
        configure(1, "", c.enabled, c.autoSunset);
        LogLines log;
        fresh._loadCachedSunsetTimes();
        EXPECT_TRUE(log.contains(c.line)) << c.what;
        // 4:00 and 18:30 UTC are 7:00 and 21:30 at UTC+3; where the cache is not applied, the
        // window from configure() stays.
        const std::vector<int> expected = c.applied ? std::vector<int>({21, 30, 7, 0}) : std::vector<int>({22, 0, 6, 0});
        EXPECT_EQ(window(), expected) << c.what;
        // Loading takes over the time of the row's last success but is no fetch itself, so the
        // fetch status stays at "never_run".
        EXPECT_EQ(fresh.getStatus()["last_success_time"], c.applied ? 1700000000u : 0u) << c.what;
        EXPECT_EQ(fresh.getStatus()["last_fetch_status"], "never_run") << c.what;
    }
}

// Only the worker's life cycle is tested: it is stopped during its first wait, so neither a server
// nor a night mode configuration is needed.
TEST_F(SunsetTest, StartsAndStops) {
    LogLines log;
    ASSERT_TRUE(scheduler.start());
    EXPECT_TRUE(log.contains("Sunset scheduler started - will fetch sunset times once per week (retry after 1h on failure)"));
    EXPECT_EQ(scheduler.getStatus()["running"], true);
    scheduler.stop();
    EXPECT_EQ(scheduler.getStatus()["running"], false);
    EXPECT_TRUE(log.contains("Sunset scheduler stopped"));
    EXPECT_EQ(scheduler.getStatus()["fetch_count"], 0);  // the first fetch waits 30 s
}
