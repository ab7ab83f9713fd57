#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

long msLeft(Clock::time_point deadline) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

}  // namespace

PtyPair::PtyPair() {
    char pattern[] = "/tmp/kesl_pty_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    m_dir = dir != nullptr ? dir : "/tmp";
    m_near = m_dir / "ttyA";
    m_far = m_dir / "ttyB";
}

PtyPair::~PtyPair() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

bool PtyPair::start() {
    if (m_pid > 0) {
        return true;
    }
    const std::string nearArg = "pty,raw,echo=0,link=" + m_near.string();
    const std::string farArg = "pty,raw,echo=0,link=" + m_far.string();
    const std::string logPath = (m_dir / "socat.log").string();

    char* argv[] = {const_cast<char*>("socat"), const_cast<char*>("-d"), const_cast<char*>("-d"),
                    const_cast<char*>(nearArg.c_str()), const_cast<char*>(farArg.c_str()), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // socat ends with the test process, also when that one crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execvp("socat", argv);
        ::_exit(127);
    }
    m_pid = pid;

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (!(std::filesystem::exists(m_near, ec) && std::filesystem::exists(m_far, ec))) {
        if (msLeft(deadline) <= 0) {
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return openFar();
}

void PtyPair::stop() {
    closeFar();
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove(m_near, ec);
    std::filesystem::remove(m_far, ec);
}

bool PtyPair::openFar() {
    m_farFd = ::open(m_far.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_farFd < 0) {
        return false;
    }
    termios tty{};
    if (::tcgetattr(m_farFd, &tty) == 0) {
        ::cfmakeraw(&tty);
        ::tcsetattr(m_farFd, TCSANOW, &tty);
    }
    return true;
}

void PtyPair::closeFar() {
    if (m_farFd >= 0) {
        ::close(m_farFd);
        m_farFd = -1;
    }
}

bool PtyPair::farWrite(const Bytes& bytes) {
    size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (done < bytes.size()) {
        const ssize_t put = ::write(m_farFd, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (msLeft(deadline) <= 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes PtyPair::farRead(size_t count, long timeoutMs) {
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        const long left = msLeft(deadline);
        if (left <= 0 || m_farFd < 0) {
            break;
        }
        pollfd pfd{m_farFd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        uint8_t buffer[256];
        const size_t want = std::min(sizeof(buffer), count - out.size());
        const ssize_t got = ::read(m_farFd, buffer, want);
        if (got > 0) {
            out.insert(out.end(), buffer, buffer + got);
        } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    return out;
}

Bytes PtyPair::farReadFor(long ms) {
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (long left = msLeft(deadline); left > 0 && m_farFd >= 0; left = msLeft(deadline)) {
        pollfd pfd{m_farFd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        uint8_t buffer[256];
        const ssize_t got = ::read(m_farFd, buffer, sizeof(buffer));
        if (got > 0) {
            out.insert(out.end(), buffer, buffer + got);
        } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    return out;
}

}  // namespace testsupport
