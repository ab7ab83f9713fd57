#pragma once

// Helpers shared by the network tests: log capture, a private network namespace
// and a socat peer process.

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nettest {

// Collects what the logger writes to standard output while it lives.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() {
        if (!m_done) testing::internal::GetCapturedStdout();
    }
    std::string text() {
        if (!m_done) {
            fflush(stdout);
            m_text = testing::internal::GetCapturedStdout();
            m_done = true;
        }
        return m_text;
    }

private:
    bool m_done = false;
    std::string m_text;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

inline int runShell(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Number of open descriptors of this process.
inline int openFdCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

// A network namespace of the test's own, with lo up; removed on destruction.
// Entering it switches only the calling thread.
class Netns {
public:
    explicit Netns(const std::string& tag, const std::vector<std::string>& setup = {}) {
        m_name = "kesl-" + tag + "-" + std::to_string(getpid());
        runShell("ip netns del " + m_name);
        if (runShell("ip netns add " + m_name) != 0) {
            m_error = "cannot create a network namespace (ip netns add not permitted)";
            return;
        }
        m_created = true;
        std::vector<std::string> all = {"link set lo up"};
        all.insert(all.end(), setup.begin(), setup.end());
        for (const std::string& cmd : all) {
            if (runShell("ip -n " + m_name + " " + cmd) != 0) {
                m_error = "namespace set-up failed: ip " + cmd;
                return;
            }
        }
        m_ok = true;
    }
    ~Netns() {
        leave();
        if (m_created) runShell("ip netns del " + m_name);
    }

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    const std::string& name() const { return m_name; }

    bool enter() {
        m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        if (!entered) m_error = "cannot enter the network namespace (setns not permitted)";
        return entered;
    }
    void leave() {
        if (m_home >= 0) {
            setns(m_home, CLONE_NEWNET);
            close(m_home);
            m_home = -1;
        }
    }

private:
    std::string m_name;
    std::string m_error;
    bool m_created = false;
    bool m_ok = false;
    int m_home = -1;
};

#define NETTEST_ENTER_NETNS(ns)                          \
    do {                                                 \
        if (!(ns).ok()) GTEST_SKIP() << (ns).error();    \
        if (!(ns).enter()) GTEST_SKIP() << (ns).error(); \
    } while (0)

// A socat process; its standard input and output are pipes of the test.
class Socat {
public:
    explicit Socat(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {"socat"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawnp(&m_pid, "socat", &actions, nullptr, raw.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~Socat() {
        closeInput();
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout >= 0) close(m_stdout);
    }

    bool started() const { return m_pid > 0; }

    void write(const std::string& data) {
        if (m_stdin >= 0) (void)!::write(m_stdin, data.data(), data.size());
    }
    void closeInput() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
    }
    // Reads until `count` bytes arrived, the output ended or the time ran out.
    std::string read(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_stdout, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(m_stdout, buf, sizeof(buf));
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        return data;
    }
    // Waits for the process to end; its exit status, or -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

// Polls `condition` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace nettest
