#pragma once

// Test helper: runs the service binary in a working folder with its standard output and
// error captured, and waits for texts and for its end with generous upper bounds.
//
// A test program that includes this header moves itself, before main, into a network
// namespace of its own that holds only the loopback interface, where the machine allows it
// (root, or unprivileged user namespaces while the program has one thread). The services it
// starts and every peer it runs (node, mosquitto, socat ...) share that namespace, so they
// reach each other on 127.0.0.1 and nothing they send leaves the machine. Elsewhere the
// program stays in the host network (the simulated station's configuration keeps discovery
// on loopback there).

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testproc {

constexpr auto kPatience = std::chrono::seconds(60);

namespace detail {

inline bool writeText(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

inline bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

// A new network namespace with only "lo", up; false (still in the host network) when the
// machine refuses one.
inline bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) return loopbackUp();
    // Unprivileged: a user namespace mapping only the own ids, the capabilities of which are
    // dropped again once loopback is up (the program keeps the rights of its user).
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    const bool mapped = writeText("/proc/self/setgroups", "deny") &&
                        writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
                        writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    const bool up = mapped && loopbackUp();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    ::syscall(SYS_capset, &header, none);
    return up;
}

inline bool privateNetworkAtStart() {
    const bool entered = enterPrivateNetwork();
    if (!entered) {
        std::fprintf(stderr, "service_process.h: no private network namespace here, the tests use the host network\n");
    }
    return entered;
}

inline const bool g_privateNetwork = privateNetworkAtStart();

}  // namespace detail

// True when this program and everything it starts run in a namespace with only loopback.
inline bool privateNetwork() { return detail::g_privateNetwork; }

// The lines of the service's output, colours taken out, that `keep` takes.
inline std::string linesWhere(const std::string& out, const std::function<bool(const std::string&)>& keep) {
    std::istringstream lines(std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), ""));
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        if (keep(line)) found += line + "\n";
    }
    return found;
}

// The lines at one of `levels` ("erro", "crit" ...).
inline std::string linesAt(const std::string& out, const std::vector<std::string>& levels) {
    return linesWhere(out, [&](const std::string& line) {
        for (const std::string& level : levels) {
            if (line.find("][" + level + "][") != std::string::npos) return true;
        }
        return false;
    });
}

// The lines at error level or above, the OCPP stacks' "[ ERROR ]" lines included.
inline std::string errorLines(const std::string& out) {
    return linesWhere(out, [](const std::string& line) {
        return line.find("][erro][") != std::string::npos || line.find("][crit][") != std::string::npos ||
               line.find("[ ERROR ]") != std::string::npos;
    });
}

class ServiceProcess {
public:
    // `rootPrefix` is handed to the service as its root for fixed target paths.
    ServiceProcess(const std::string& binary, const std::filesystem::path& workDir, std::vector<std::string> args,
                   const std::filesystem::path& rootPrefix) {
        std::vector<std::string> argvStore{binary};
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "KESL_ROOT_PREFIX=", 17) != 0) envStore.emplace_back(*e);
        }
        envStore.push_back("KESL_ROOT_PREFIX=" + rootPrefix.string());
        // Each run's HTTP API on a port of its own, unless the test chose one.
        if (std::getenv("KESL_HTTP_PORT") == nullptr) envStore.push_back("KESL_HTTP_PORT=0");
        std::vector<char*> argv = pointers(argvStore);
        std::vector<char*> envp = pointers(envStore);
        const std::string dir = workDir.string();

        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        m_reader = std::thread(&ServiceProcess::readAll, this, out[0], err[0]);
    }

    ~ServiceProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_reader.joinable()) m_reader.join();
    }

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // The base URL of its HTTP API ("http://127.0.0.1:<port>") from the server's start line; empty
    // before that line.
    std::string httpBase() {
        const std::string text = out();
        const std::string listening = "HTTP server listening on 127.0.0.1:";
        const size_t at = text.find(listening);
        if (at == std::string::npos) return "";
        return "http://127.0.0.1:" + std::to_string(std::stoi(text.substr(at + listening.size())));
    }

    // True once standard output holds `text`.
    bool waitForStdout(const std::string& text) { return waitFor(m_out, text); }
    bool waitForStderr(const std::string& text) { return waitFor(m_err, text); }
    // True once standard output holds `text` past its first `from` characters; woken by each read
    // of the output, not polled.
    bool waitForStdoutAfter(size_t from, const std::string& text) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto seen = [&] { return m_out.find(text, std::min(from, m_out.size())) != std::string::npos; };
        return m_changed.wait_for(lock, kPatience, [&] { return seen() || m_closed; }) && seen();
    }

    void signal(int sig) { ::kill(m_pid, sig); }
    // A signal pending for the main thread alone, apart from the process-wide one.
    void signalMainThread(int sig) { ::syscall(SYS_tgkill, m_pid, m_pid, sig); }

    // Halts the process and returns once it is stopped.
    bool suspend() {
        ::kill(m_pid, SIGSTOP);
        int status = 0;
        return ::waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status);
    }
    void resume() { ::kill(m_pid, SIGCONT); }

    // Exit code, 128 + signal for a process ended by a signal, -1 when it does not end in time.
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                if (m_reader.joinable()) m_reader.join();
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string out() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_out;
    }
    std::string err() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_err;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& t : texts) result.push_back(t.data());
        result.push_back(nullptr);
        return result;
    }

    bool waitFor(const std::string& stream, const std::string& text) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience,
                                  [&] { return stream.find(text) != std::string::npos || m_closed; }) &&
               stream.find(text) != std::string::npos;
    }

    void readAll(int outFd, int errFd) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int open = 2;
        char buffer[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                (i == 0 ? m_out : m_err).append(buffer, static_cast<size_t>(n));
                m_changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    bool m_reaped = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    bool m_closed = false;
};

}  // namespace testproc
