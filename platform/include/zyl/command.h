#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zyl/error.h"

namespace zyl::system {

// Runs `command` under /bin/sh -c in its own process group. Ok with everything written to
// stdout/stderr and the exit code (exit status, minus the signal number, or -1) when it
// ended; OperationTimedOut when the limit passed (the whole group is killed, `out` keeps
// what was read, `err` is "Command timed out", exit code -1); UnknownError when the
// pipes or the child cannot be created.
zyl::ErrorE executeWithOutput(const std::string& command, unsigned timeoutMs, std::string& out, std::string& err,
                              int& exitCode);

// The same for argv[0] (looked up on PATH) with these arguments, no shell; standard input is
// /dev/null. Each of `out` and `err` keeps at most `maxOutputBytes` (the rest is read and dropped).
// InvalidArgument for an empty argv, UnknownError when the program cannot be started. A one-word
// braced argv is ambiguous with the shell variant: spell it std::vector<std::string>{...}.
constexpr size_t kCommandOutputCap = 1024 * 1024;
zyl::ErrorE executeWithOutput(const std::vector<std::string>& argv, unsigned timeoutMs, std::string& out,
                              std::string& err, int& exitCode, size_t maxOutputBytes = kCommandOutputCap);

// Runs argv[0] (looked up on PATH) with these arguments, no shell, in its own process group.
// `input` is written to its standard input, which is then closed (empty: standard input is
// /dev/null); standard output and error are discarded. Returns the exit status; -1 when it
// could not be started, was killed by a signal, or ran past `timeoutMs` (the whole group is
// then killed).
int runProgram(const std::vector<std::string>& argv, unsigned timeoutMs, const std::string& input = std::string());

// Runs `command` through the system shell and stores the raw wait status (-1 when the
// shell cannot be started). Always Ok.
zyl::ErrorE execute(const std::string& command, int& status);

// FileNotOpen without /sbin/reboot (under the root prefix), PermissionError when it is
// not executable by its owner, else Ok.
zyl::ErrorE rebootPossible();

// Syncs the filesystems and restarts the machine at once through the reboot call.
// Does not return on success; UnknownError when the call fails.
zyl::ErrorE reboot();

// The reboot call used by reboot(): returns 0 on success, -1 on failure. Replaceable
// (tests install a stand-in); an empty function restores the system call.
using RebootCall = int (*)();
void setRebootCall(RebootCall call);

}  // namespace zyl::system
