// Test helper: runs a program from an argv vector (never through a shell) and waits for it.
#ifndef OCPP_TESTS_SUPPORT_ARGVRUN_H
#define OCPP_TESTS_SUPPORT_ARGVRUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace testrun {

/** Exit code of the program (-1 when it could not run or was killed); output, when given, gets
 *  its standard output and, unless with_errors is false, its standard error */
inline int runArgv(const std::vector<std::string>& args, std::string* output = nullptr, bool with_errors = true) {
    if (args.empty()) {
        return -1;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (with_errors) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((rc == 0) && ((n = ::read(out[0], buffer, sizeof(buffer))) > 0)) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (output != nullptr) {
        *output = text;
    }
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testrun

#endif  // OCPP_TESTS_SUPPORT_ARGVRUN_H
