/*
 * Starts child processes and waits for them under a time limit, and restarts the machine. One path
 * collects the child's output through two pipes while polling for its end; the other discards
 * output and can feed input through a socket. In both, the child leads its own process group, so a
 * timeout can kill it together with the descendants that stayed in that group. execute() goes
 * through std::system instead and has no time limit.
 */
#include "zyl/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "log/logging.h"
#include "zyl/fs.h"

extern char** environ;

namespace zyl::system {
namespace {

int systemReboot() { return ::reboot(RB_AUTOBOOT); }

// Atomic because one thread may replace the call while another is rebooting. It never holds null,
// since setRebootCall() puts the default in its place.
std::atomic<RebootCall> g_rebootCall{&systemReboot};

// Whole milliseconds since `start`: never more than have passed, so a time limit never ends early.
int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

enum class ChildState { Running, Ended, Failed };

// Asks without blocking. An interrupted call counts as Running so that the caller's loop simply
// asks again; Failed means waitpid() has no such child to report on, for example because it was
// already reaped elsewhere.
ChildState checkChild(pid_t pid, int& status) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ChildState::Ended;
    if (r == 0 || (r < 0 && errno == EINTR)) return ChildState::Running;
    return ChildState::Failed;
}

void closeAll(int a, int b) {
    ::close(a);
    ::close(b);
}

}  // namespace

namespace {

// Appends what fits under `cap`; the rest is read and dropped so the child never blocks on a full pipe.
void appendCapped(std::string& text, const char* data, size_t n, size_t cap) {
    if (text.size() >= cap) return;
    // The subtraction cannot wrap because a full text has already returned above. With a cap of 10
    // and 8 bytes stored, a chunk of 5 adds 2.
    text.append(data, n < cap - text.size() ? n : cap - text.size());
}

// Reads one chunk; false at end of data (EOF) or on an error other than EAGAIN/EINTR.
bool readCapped(int fd, std::string& text, size_t cap) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        appendCapped(text, buffer, static_cast<size_t>(n), cap);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

void drainCapped(int fd, std::string& text, size_t cap) {
    while (readCapped(fd, text, cap)) {
        pollfd pfd{fd, POLLIN, 0};
        // Stops as soon as nothing is waiting instead of reading up to the end of data: a
        // background process started by the child may still hold the write end, and that end might
        // not come for a long time.
        if (::poll(&pfd, 1, 0) <= 0) return;
    }
}

// Ok means that the child ran, not that it succeeded; the caller has to look at exitCode for that.
// Both texts are cleared first, so nothing from an earlier call survives.
zyl::ErrorE spawnWithOutput(const std::vector<std::string>& args, unsigned timeoutMs, std::string& out,
                            std::string& err, int& exitCode, size_t cap) {
    out.clear();
    err.clear();
    exitCode = -1;
    if (args.empty()) return zyl::ErrorE::InvalidArgument;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers refer to the strings in args, which must stay unchanged until the spawn call
    // has returned.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps these ends out of children that other threads start meanwhile. The dup2
    // actions below give this child its own copies without that flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return zyl::ErrorE::UnknownError;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        closeAll(outPipe[0], outPipe[1]);
        return zyl::ErrorE::UnknownError;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id equals its pid, which is what the
    // kill on -pid relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // The child would otherwise inherit the signals blocked in the calling thread and might ignore
    // a request to end.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Only the read ends stay open in the parent. A write end kept here would prevent the end of
    // data from ever being seen.
    const int outFd = outPipe[0];
    const int errFd = errPipe[0];
    if (rc != 0) {
        closeAll(outFd, errFd);
        err = "Command could not be started";
        return zyl::ErrorE::UnknownError;
    }
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, ::fcntl(errFd, F_GETFL) | O_NONBLOCK);

    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool finished = false;
    bool outOpen = true;
    bool errOpen = true;
    for (;;) {
        const int64_t elapsed = msSince(start);
        // After the kill, the blocking waitpid() reaps the child so that no zombie remains. Output
        // collected so far stays in out, while err is replaced by the timeout text. A limit of 0
        // ends the child on the first pass.
        if (elapsed >= static_cast<int64_t>(timeoutMs)) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            closeAll(outFd, errFd);
            exitCode = -1;
            err = "Command timed out";
            return zyl::ErrorE::OperationTimedOut;
        }

        // poll() skips an entry with a negative descriptor. Without this, a stream that has ended
        // would report its hang-up at once on every pass and the loop would spin.
        pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
        const int64_t remaining = static_cast<int64_t>(timeoutMs) - elapsed;
        // The child's exit does not by itself wake poll(), so the wait is cut into slices: with
        // 250 ms left it lasts at most 100 ms, with 40 ms left at most 40.
        const int wait = static_cast<int>(remaining < 100 ? remaining : 100);
        const int ready = ::poll(fds, 2, wait);
        if (ready > 0) {
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) outOpen = readCapped(outFd, out, cap);
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) errOpen = readCapped(errFd, err, cap);
        }

        const ChildState state = checkChild(pid, status);
        if (state == ChildState::Ended) {
            finished = true;
            break;
        }
        if (state == ChildState::Failed) break;
    }

    // The child may have written between the last read and its exit; that remainder is still in
    // the pipes.
    if (finished) {
        drainCapped(outFd, out, cap);
        drainCapped(errFd, err, cap);
    }
    closeAll(outFd, errFd);

    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Death by a signal is given as a negative number, so SIGKILL yields -9 and cannot be
        // mixed up with an exit code of 0 to 255.
        exitCode = -WTERMSIG(status);
    } else {
        exitCode = -1;
    }
    return zyl::ErrorE::Ok;
}

}  // namespace

// The shell interprets the text, including quotes, pipes and variables. The shell itself starts
// even if the command does not exist, so that case appears as its exit code and not as an error.
// The largest size_t value means no output cap.
zyl::ErrorE executeWithOutput(const std::string& command, unsigned timeoutMs, std::string& out, std::string& err,
                              int& exitCode) {
    return spawnWithOutput({"/bin/sh", "-c", command}, timeoutMs, out, err, exitCode, static_cast<size_t>(-1));
}

// No shell is involved: each element reaches the program as one argument, unchanged.
zyl::ErrorE executeWithOutput(const std::vector<std::string>& argv, unsigned timeoutMs, std::string& out,
                              std::string& err, int& exitCode, size_t maxOutputBytes) {
    return spawnWithOutput(argv, timeoutMs, out, err, exitCode, maxOutputBytes);
}

// Returns the program's exit code, or -1 if it could not be started, ran past the limit or was
// killed by a signal.
int runProgram(const std::vector<std::string>& args, unsigned timeoutMs, const std::string& input) {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // A socket rather than a pipe for the input: send() with MSG_NOSIGNAL cannot raise SIGPIPE
    // when the program exits without reading.
    int feed[2] = {-1, -1};
    if (!input.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, feed) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, feed[1], STDIN_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the child's end so that send() fails once the program has gone.
    // Closing the other end after the loop tells the program that its input is complete.
    if (!input.empty()) {
        ::close(feed[1]);
        if (rc == 0) {
            // A program that never reads its input cannot hold the caller past the limit.
            timeval limit{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
            ::setsockopt(feed[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            size_t done = 0;
            while (done < input.size()) {
                const ssize_t n = ::send(feed[0], input.data() + done, input.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                // A timeout or a closed peer ends the feeding early. The rest of the input is
                // dropped, and the program's own exit still decides the result.
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
        ::close(feed[0]);
    }
    if (rc != 0) return -1;

    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        // The state is checked before the limit, so a program that has already ended is reported
        // by its exit code even if the time is up.
        const ChildState state = checkChild(pid, status);
        if (state == ChildState::Ended) break;
        if (state == ChildState::Failed) return -1;
        if (msSince(start) >= static_cast<int64_t>(timeoutMs)) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The status is the raw value from std::system, which on POSIX is a wait status: exit code 3
// arrives as 768 and needs WEXITSTATUS.
zyl::ErrorE execute(const std::string& command, int& status) {
    status = std::system(command.c_str());
    return zyl::ErrorE::Ok;
}

// Looks under the configured root prefix and tests the owner's execute bit. The file serves only
// as a precondition; reboot() does not run it.
zyl::ErrorE rebootPossible() {
    struct stat st {};
    if (::stat(zyl::fs::rootPath("/sbin/reboot").c_str(), &st) != 0) return zyl::ErrorE::FileNotOpen;
    if ((st.st_mode & S_IXUSR) == 0) return zyl::ErrorE::PermissionError;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE reboot() {
    const zyl::ErrorE possible = rebootPossible();
    if (possible != zyl::ErrorE::Ok) return possible;
    ::sync();
    // The reboot system call does not write out cached file data itself, so the sync must come
    // before it.
    if (g_rebootCall.load()() != 0) return zyl::ErrorE::UnknownError;
    return zyl::ErrorE::Ok;
}

void setRebootCall(RebootCall call) { g_rebootCall.store(call != nullptr ? call : &systemReboot); }

}  // namespace zyl::system
