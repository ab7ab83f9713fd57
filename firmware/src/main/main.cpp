// Entry of the charging-station service process.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "drivers/board/gpio.h"
#include "kesl/config/config_manager.h"
#include "kesl/incident/incident_reporter.h"
#include "kesl/incident/incident_sink.h"
#include "kesl/security/audit_logger.h"
#include "kesl/service/kesl_service.h"
#include "kesl/service/process_stop.h"
#include "log/logging.h"
#include "zyl/development.h"
#include "zyl/fs.h"
#include "zyl/init.h"
#include "zyl/thread.h"
#include "zyl/time.h"
#include "zyl/unique_ptr.h"
#include "zyl/version.h"

namespace {

std::atomic<bool> serviceStop{false};
std::atomic<int32_t> signalCount{0};
// Wakes the main thread's wait at a stop request: the signal handlers write to it, which is
// async-signal-safe. -1 while it is not made.
int stopPipe[2] = {-1, -1};
// The signal mask the process started with. SIGINT and SIGTERM stay blocked in every thread but
// while the main thread waits for a stop: a stop signal goes to that wait alone, never to a
// thread that may be blocked elsewhere for long.
sigset_t s_startMask;
std::shared_ptr<kesl::incident::IncidentReporter> s_incidentReporter;
zyl::UniquePtr<zyl::driver::board::GPIO> ft4232ResetGPIO;

const zyl::Version kVersion(3, 0, 0);

constexpr const char* kRunningMarker = ".running";
// Held with an exclusive lock for the process's life; holds the pid of the holder.
constexpr const char* kFolderLock = ".lock";
constexpr const char* kIncidentSpool = "incident_spool.jsonl";
// Root under which the fixed target paths (/data, /proc, /sys, /dev ...) resolve.
constexpr const char* kRootPrefixVariable = "KESL_ROOT_PREFIX";

constexpr const char* kUsage =
    "Usage: %s [--config <path>] [--db <path>] [-h|--help]\n"
    "  --config <path>  Path to unified config JSON (default: ./config.json)\n"
    "  --db <path>      Path to SQLite database file (default: ./database)\n"
    "Relative paths, and the files the service keeps beside them (.lock, .running,\n"
    "incident_spool.jsonl, ocpp/, schemas/ read by the OCPP stacks), are in the working folder.\n"
    "The fixed target paths (/data, /etc/kesl, /proc, /sys, /dev) resolve under the folder\n"
    "named by the environment variable KESL_ROOT_PREFIX (default /).\n";

void printUsage(const char* program) { std::fprintf(stderr, kUsage, program); }

// Takes "<name> <value>" or "<name>=<value>" at argv[index]; advances `index` past a separate value.
bool consumeStringFlag(int argc, char** argv, int& index, const char* name, void (*setter)(const char*)) {
    const char* arg = argv[index];
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0) return false;
    if (arg[length] == '=') {
        setter(arg + length + 1);
        return true;
    }
    if (arg[length] != '\0') return false;
    if (index + 1 >= argc) return false;
    ++index;
    setter(argv[index]);
    return true;
}

void writeStderr(const char* text, size_t length) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, length);
    (void)ignored;
}

void requestStop() {
    const int savedErrno = errno;
    serviceStop.store(true, std::memory_order_release);
    if (stopPipe[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

// Returns once a stop is requested; without the pipe it looks every 500 ms. The stop signals
// are taken during the wait, and from its end on (a second one forces the exit).
void waitForStopRequest() {
    sigset_t open = s_startMask;
    sigdelset(&open, SIGINT);
    sigdelset(&open, SIGTERM);
    const struct timespec look {0, 500 * 1000 * 1000};
    while (!serviceStop.load(std::memory_order_acquire)) {
        struct pollfd wake {};
        wake.fd = stopPipe[0];
        wake.events = POLLIN;
        (void)::ppoll(&wake, 1, (stopPipe[0] >= 0) ? nullptr : &look, &open);
    }
    ::pthread_sigmask(SIG_SETMASK, &open, nullptr);
}

void sigIntHandler(int) {
    const int32_t count = signalCount.fetch_add(1, std::memory_order_relaxed) + 1;
    requestStop();
    if (count == 1) {
        static const char kHint[] = "\n[Main] Shutting down... (press Ctrl+C again to force)\n";
        writeStderr(kHint, sizeof(kHint) - 1);
        return;
    }
    static const char kForced[] = "\n[Main] Forced exit (second signal)\n";
    writeStderr(kForced, sizeof(kForced) - 1);
    ::_exit(1);
}

void sigTermHandler(int) {
    const int32_t count = signalCount.fetch_add(1, std::memory_order_relaxed) + 1;
    requestStop();
    if (count > 1) ::_exit(1);
}

void installHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
}

bool increaseFileDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_WARN("Failed to get file descriptor limit");
        return false;
    }
    LOG_DEBUG("Current file descriptor limit: soft={}, hard={}", limit.rlim_cur, limit.rlim_max);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            LOG_WARN("Failed to increase file descriptor limit");
            return false;
        }
        LOG_INFO("Increased file descriptor limit to {}", limit.rlim_cur);
    }
    if (limit.rlim_cur < 1024) LOG_WARN("File descriptor limit {} is low, may cause issues", limit.rlim_cur);
    return true;
}

void reserveFT4232ResetHighIfCM5() {
    std::string model;
    {
        std::ifstream in(zyl::fs::rootPath("/proc/device-tree/model"), std::ios::binary);
        if (in) std::getline(in, model);
    }
    if (model.find("Compute Module 5") == std::string::npos) {
        LOG_INFO("[Main] Not a CM5 \u2014 skipping FT4232H nRESET (GPIO 21) hold.");
        return;
    }
    static bool attempted = false;
    if (!attempted) {
        attempted = true;
        ft4232ResetGPIO = zyl::driver::board::GPIO_reserve(21, false);
    }
    if (!ft4232ResetGPIO) {
        LOG_WARN("[Main] CM5: could not reserve GPIO 21 \u2014 FT4232H may flap.");
        return;
    }
    if (ft4232ResetGPIO->set(zyl::driver::board::GPIODirE::Output) != zyl::ErrorE::Ok) {
        LOG_WARN("[Main] CM5: could not set GPIO 21 to output.");
        return;
    }
    if (ft4232ResetGPIO->set(zyl::driver::board::GPIOLvlE::High) != zyl::ErrorE::Ok) {
        LOG_WARN("[Main] CM5: could not drive GPIO 21 HIGH.");
        return;
    }
    LOG_INFO("[Main] CM5: GPIO 21 reserved and held HIGH (FT4232H nRESET).");
}

uint64_t monotonicMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint64_t>(ns.count()) / 1000000u;
}

std::string bannerText() {
    constexpr size_t kWidth = 69;
    static const char* const kArt[] = {
        "##   ##  #######   ######   ##     ",
        "##  ##   ##       ##        ##     ",
        "#####    #####     #####    ##     ",
        "##  ##   ##            ##   ##     ",
        "##   ##  ##            ##   ##     ",
        "##    ## #######  ######    #######",
    };
    auto framed = [&](const std::string& inner) {
        const size_t room = kWidth - 2;
        const size_t left = (room - inner.size()) / 2;
        return "#" + std::string(left, ' ') + inner + std::string(room - left - inner.size(), ' ') + "#";
    };
    std::string text = std::string(kWidth, '#');
    for (const char* line : kArt) text += "\n" + framed(line);
    text += "\n" + framed("");
    text += "\n" + std::string(kWidth, '#');
    text += "\n# KESL Service [ Version {} ]";
    text += "\n# Start time: weekday {} (UTC: {})";
    text += "\n" + std::string(2 * kWidth, '#');
    return text;
}

void logBanner() {
    const zyl::time::DateTime now;
    const std::string format = bannerText();
    LOG_INFO("{}", fmt::format(fmt::runtime(format), kVersion.toString(), now.weekDay(),
                               zyl::time::getUTCTimestamp().value()));
}

std::string workingFolder() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string(".");
}

// Takes the working folder for this process: an exclusive lock on its lock file, kept open
// (and so held) until the process ends. Another holder leaves the folder as it is and ends
// the start with a message naming the folder and, where the file holds it, the holder's pid.
bool lockWorkingFolder() {
    const int fd = ::open(kFolderLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_CRITICAL("[Main] Cannot open the lock file {}/{}: {}", workingFolder(), kFolderLock, std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
            std::string pid(text, got > 0 ? static_cast<size_t>(got) : 0);
            while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
            const bool known = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
            LOG_CRITICAL("[Main] The working folder {} is in use by another kesl-service ({}); not started",
                         workingFolder(), known ? "pid " + pid : std::string("pid unknown"));
        } else {
            LOG_CRITICAL("[Main] Cannot lock {}/{}: {}", workingFolder(), kFolderLock, std::strerror(error));
        }
        ::close(fd);
        return false;
    }
    const std::string pid = std::to_string(static_cast<long long>(::getpid())) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        LOG_WARN("[Main] Could not write the pid into {}", kFolderLock);
    }
    return true;  // the descriptor stays open on purpose
}

bool pathExists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

void writeRunningMarker() {
    const int fd = ::open(kRunningMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = std::to_string(static_cast<long long>(::time(nullptr)));
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

void setUpIncidentReporting() {
    if (!s_incidentReporter) {
        s_incidentReporter = std::make_shared<kesl::incident::IncidentReporter>(kIncidentSpool, monotonicMs);
        s_incidentReporter->loadSpool();
    }
    kesl::incident::instanceSlot() = s_incidentReporter.get();
    logging::addSink(std::make_shared<kesl::incident::IncidentSink>(s_incidentReporter));
}

// Ends the process without destroying objects a still running stop thread may use.
[[noreturn]] void exitAfterFlush(int code) {
    logging::getLogger()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

int runService() {
    kesl::network::KESLService service;
    kesl::network::KESLService::s_instance = &service;

    LOG_INFO("[Main] Initializing required libraries .. ");
    if (zyl::init() != 0) {
        LOG_CRITICAL("[Main] Failed to initialize ZYL libraries");
        return -1;
    }
    LOG_INFO("[Main] Required libraries initialized");

    setUpIncidentReporting();
    if (pathExists(kRunningMarker)) {
        s_incidentReporter->report("abnormal_restart", "abnormal_restart",
                                   "previous firmware run terminated abnormally");
    }
    writeRunningMarker();

    reserveFT4232ResetHighIfCM5();

    if (!kesl::security::AuditLogger::instance().init("/data/logs/audit", 10485760, 5)) {
        LOG_WARN("[Main] Audit logger not initialized \u2014 audit logging disabled");
    }

    LOG_INFO("[Main] Starting KESL service .. ");
    if (!service.start()) {
        LOG_CRITICAL("[Main] Could not start KESL service!");
        service.stop();
        return -1;
    }
    LOG_INFO("[Main] KESL service started");

    waitForStopRequest();

    LOG_INFO("[Main] Stopping KESL service .. ");
    struct StopState {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<StopState>();
    std::thread([&service, state]() {
        zyl::thread::setName("Service-Stop");
        std::exception_ptr error;
        try {
            service.stop();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->error = error;
        state->done = true;
        state->ended.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->ended.wait_for(lock, std::chrono::seconds(15), [&state] { return state->done; })) {
        LOG_WARN("[Main] Shutdown timed out after 15 seconds, exiting");
        exitAfterFlush(0);
    }
    // An exception of the stop is handled like one of the start.
    if (state->error) std::rethrow_exception(state->error);
    LOG_INFO("[Main] KESL service stopped");
    ::unlink(kRunningMarker);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // At most 16 malloc arenas instead of eight per core: most threads wait most of the time, and
    // an arena of each one's own would keep its freed pages resident; but the HTTP request
    // threads allocate on every request, and with one arena for all a request thread preempted
    // while it holds the arena's lock stalls every other one behind it (tens of milliseconds on
    // one core).
    ::mallopt(M_ARENA_MAX, 16);
    // Before any thread starts: the threads keep the stop signals blocked
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &s_startMask);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            printUsage(argv[0]);
            return 0;
        }
        if (consumeStringFlag(argc, argv, i, "--config", kesl::setConfigPath)) continue;
        if (consumeStringFlag(argc, argv, i, "--db", kesl::setDatabasePath)) continue;
        std::fprintf(stderr, "Unknown argument: %s\n", argv[i]);
        printUsage(argv[0]);
        return 2;
    }

    // Info and above from the first line on; "log_level_max" may change it once the
    // configuration is read.
    logging::getLogger();
    logging::log = logging::LvlE::Info;
    logging::setLevel(logging::LvlE::Info);

    if (const char* prefix = std::getenv(kRootPrefixVariable)) zyl::fs::setRootPrefix(prefix);
    zyl::loadDevelopmentModeFromEnvironment();

    // Before anything reads or writes the working folder.
    if (!lockWorkingFolder()) return 1;

    // A soft reset or a protocol version switch ends the process like SIGTERM: bounded stop,
    // marker removed, status 0.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stopPipe[0] = -1;
        stopPipe[1] = -1;
    }
    kesl::service::setProcessStopHook(requestStop);
    installHandler(SIGINT, sigIntHandler);
    installHandler(SIGTERM, sigTermHandler);
    // Writes to closed sockets fail with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);

    increaseFileDescriptorLimit();
    logBanner();

    try {
        return runService();
    } catch (const std::exception& e) {
        LOG_CRITICAL("Exception caught: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Unknown exception caught");
    }
    LOG_CRITICAL("[Main] KESL service stopped due to unhandled exception");
    return -1;
}
