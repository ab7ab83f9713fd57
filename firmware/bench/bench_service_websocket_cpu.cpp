// CPU use of the whole service process on the simulated station with one local websocket
// client connected: 10 s warm-up, then 30 s measured from /proc/<pid>/stat. Per-thread
// shares from /proc/<pid>/task/*/stat go to standard error.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// utime + stime in clock ticks, and the thread name, of a stat file.
bool readStat(fs::path const& path, std::string& name, long& ticks) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = text.find('(');
    // A thread name may itself contain spaces or parentheses, so it runs from the first "(" to the
    // last ")". For "42 (a) b) S" the name is "a) b".
    const size_t close = text.rfind(')');
    // A thread that has just ended yields no text; the caller's ticks are then left untouched.
    if (open == std::string::npos || close == std::string::npos) return false;
    name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // The text after the name starts at field 3, the state, so counting from 3 keeps the field
    // numbers of the proc manual page.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    ticks = utime + stime;
    return true;
}

std::map<std::string, long> threadTicks(pid_t pid) {
    std::map<std::string, long> result;
    std::error_code ec;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        long ticks = 0;
        // The thread id in the key keeps threads with equal names apart and lets two snapshots be
        // matched.
        if (readStat(task.path() / "stat", name, ticks)) result[name + " [" + task.path().filename().string() + "]"] = ticks;
    }
    return result;
}

// Runs args[0], looked up on PATH, in a child with its own working directory and both output
// streams sent to one file. The parent gets the pid, or -1 if fork fails. The child never returns
// from here: it either becomes the program or leaves with 127. Its death signal has the kernel
// kill it if the benchmark dies first.
pid_t spawn(std::vector<std::string> args, fs::path const& dir, fs::path const& output,
            std::vector<std::string> const& env = {}) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // putenv keeps the pointer rather than a copy, which works because env stays alive until
    // execvp replaces the process.
    for (std::string const& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    // args is passed by value, so these pointers refer to writable strings that last until execvp.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

void BM_ServiceCpuWithOneClient(benchmark::State& state) {
    char pattern[] = "/tmp/kesl_bench_XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    // Deriving the port from the pid makes a clash between parallel runs less likely: pid 1234
    // gives 25900 + 64 = 25964.
    const int port = 25900 + static_cast<int>(::getpid() % 90);
    {
        std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
        nlohmann::json config = nlohmann::json::parse(in);
        // This replaces the whole "services" object of the simulated station, so only the
        // websocket entry remains in it.
        config["services"] = {{"websocket", {{"port", port}}}};
        std::ofstream(dir / "config.json") << config.dump(2);
    }
    const std::string root = "KESL_ROOT_PREFIX=" + dir.string();
    const pid_t service = spawn({KESL_SERVICE_BINARY}, dir, dir / "service.log", {root, "KESL_HTTP_PORT=0"});
    // Gives the service time to open its port, since the client script connects once and does not
    // retry.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The client counts messages and prints the total every 5 s, and exits with 1 if the
    // connection closes.
    const std::string script = "const W=require('ws');const s=new W('ws://127.0.0.1:" + std::to_string(port) +
                               "/');let n=0;s.on('message',()=>{n++});s.on('close',()=>process.exit(1));"
                               "setInterval(()=>console.log('messages',n),5000);";
    const std::string nodePath = "NODE_PATH=" + std::string(KESL_SOURCE_DIR) + "/tools/node_modules";
    const pid_t client = spawn({"node", "-e", script}, dir, dir / "client.log", {nodePath});

    double percent = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(10));  // warm-up
        const long hz = ::sysconf(_SC_CLK_TCK);
        std::string name;
        long before = 0;
        long after = 0;
        const auto threadsBefore = threadTicks(service);
        readStat("/proc/" + std::to_string(service) + "/stat", name, before);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        readStat("/proc/" + std::to_string(service) + "/stat", name, after);
        const auto threadsAfter = threadTicks(service);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Ticks divided by hz are CPU seconds: at 100 ticks per second, 45 ticks over 30 s are
        // 0.45 s, or 1.5 % of one core. Several busy threads can push it above 100.
        percent = 100.0 * static_cast<double>(after - before) / static_cast<double>(hz) / seconds;
        std::fprintf(stderr, "whole process: %.2f %% of one core over %.1f s\n", percent, seconds);
        for (auto const& [thread, ticks] : threadsAfter) {
            auto const was = threadsBefore.find(thread);
            // A thread born during the window has no earlier entry, so all its ticks count. One
            // that ended is missing from this list, though its time remains in the process total.
            const long used = ticks - (was == threadsBefore.end() ? 0 : was->second);
            if (used > 0) {
                std::fprintf(stderr, "  %-32s %.2f %%\n", thread.c_str(),
                             100.0 * static_cast<double>(used) / static_cast<double>(hz) / seconds);
            }
        }
    }
    state.counters["cpu_percent"] = percent;
    std::ifstream clientLog(dir / "client.log");
    std::string lastLine;
    // Keeps the client's last line, which shows whether messages were really arriving during the
    // measurement.
    for (std::string line; std::getline(clientLog, line);) lastLine = line;
    std::fprintf(stderr, "client: %s\n", lastLine.c_str());
    ::kill(client, SIGTERM);
    ::kill(service, SIGTERM);
    int status = 0;
    ::waitpid(client, &status, 0);
    ::waitpid(service, &status, 0);
    // Both children have been waited for by now, so neither can still write to its log while the
    // folder is deleted.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Manual time reports only the measured window, without start-up and warm-up.
BENCHMARK(BM_ServiceCpuWithOneClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
