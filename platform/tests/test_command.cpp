#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "scratch_dir.h"
#include "zyl/command.h"
#include "zyl/fs.h"

namespace {

using zyl::ErrorE;
using zyl::system::executeWithOutput;

TEST(CommandRun, ReturnsOutputErrorsAndExitCode) {
    const struct {
        const char* command;
        std::string out;
        std::string err;
        int exitCode;
    } cases[] = {
        {"echo hi", "hi\n", "", 0},
        {"exit 3", "", "", 3},
        {"kill -15 $$", "", "", -15},
        {"echo out; echo oops >&2; exit 1", "out\n", "oops\n", 1},
        {"printf 'a\\000b'; printf 'c\\000' >&2", std::string("a\0b", 3), std::string("c\0", 2), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out = "stale", err = "stale";
        int exitCode = 99;
        EXPECT_EQ(executeWithOutput(c.command, 10000, out, err, exitCode), ErrorE::Ok);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(exitCode, c.exitCode);
    }
}

TEST(CommandRun, MissingCommandIsTheShellsFailureNotOurs) {
    std::string out, err;
    int exitCode = 0;
    EXPECT_EQ(executeWithOutput("no_such_command_kesl_test", 10000, out, err, exitCode), ErrorE::Ok);
    EXPECT_EQ(exitCode, 127);
    EXPECT_FALSE(err.empty());
}

TEST(CommandRun, LargeOutputArrivesCompleteAndInOrder) {
    std::string out, err;
    int exitCode = -1;
    ASSERT_EQ(executeWithOutput("seq 1 20000; seq 1 3000 >&2", 30000, out, err, exitCode), ErrorE::Ok);
    std::string expected;
    std::string expectedErr;
    for (int i = 1; i <= 20000; ++i) {
        expected += std::to_string(i) + "\n";
        if (i == 3000) expectedErr = expected;
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(err, expectedErr);
    EXPECT_EQ(exitCode, 0);
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    const char state = paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
    return state == 'Z' || state == 'X';
}

TEST(CommandTimeout, KillsTheWholeGroupAndKeepsOutputSoFar) {
    std::string out, err = "earlier";
    int exitCode = 0;
    const auto start = std::chrono::steady_clock::now();
    const ErrorE result =
        executeWithOutput("sleep 30 & echo $!; echo partial >&2; wait", 500, out, err, exitCode);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, ErrorE::OperationTimedOut);
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(err, "Command timed out");
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));

    // The background sleep was in the group and is gone too.
    ASSERT_FALSE(out.empty());
    const pid_t grandchild = static_cast<pid_t>(std::stol(out));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = processGone(grandchild);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "pid " << grandchild;
}

TEST(CommandTimeout, BackgroundChildHoldingThePipeDoesNotDelayTheResult) {
    std::string out, err;
    int exitCode = -1;
    const auto start = std::chrono::steady_clock::now();
    // The shell exits at once; its background child keeps stdout open for 20 s.
    ASSERT_EQ(executeWithOutput("sleep 20 & echo $!", 60000, out, err, exitCode), ErrorE::Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(exitCode, 0);
    ASSERT_FALSE(out.empty());
    ::kill(static_cast<pid_t>(std::stol(out)), SIGKILL);
}

TEST(CommandRunProgram, ArgumentsStayWholeInputArrivesAndStatusComesBack) {
    testdir::ScratchDir dir;
    const std::string out = (dir.path() / "out").string();
    // Each argument reaches the program as one word: no shell splits or expands it.
    EXPECT_EQ(zyl::system::runProgram({"sh", "-c", "cat > \"$0\"; printf '%s|' \"$1\" >> \"$0\"; exit 3", out,
                                       "a b; $HOME"},
                                      10000, "secret line\n"),
              3);
    std::ifstream file(out);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "secret line\na b; $HOME|");
    EXPECT_EQ(zyl::system::runProgram({"no-such-program-here"}, 10000), -1);
    EXPECT_EQ(zyl::system::runProgram({}, 10000), -1);
    // A program that never reads its input does not hang or kill the caller.
    EXPECT_EQ(zyl::system::runProgram({"true"}, 10000, std::string(1 << 20, 'x')), 0);
}

TEST(CommandRunProgram, TimeLimitKillsTheGroup) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zyl::system::runProgram({"sh", "-c", "sleep 30 & wait"}, 300), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(CommandRunArgv, NoShellOutputCappedAndFailuresReported) {
    std::string out, err;
    int exitCode = 0;
    // Metacharacters stay text: the program sees one word.
    ASSERT_EQ(executeWithOutput({"printf", "%s|", "a b; $HOME `id`"}, 10000, out, err, exitCode), ErrorE::Ok);
    EXPECT_EQ(out, "a b; $HOME `id`|");
    EXPECT_EQ(exitCode, 0);

    ASSERT_EQ(executeWithOutput({"sh", "-c", "echo e >&2; exit 4"}, 10000, out, err, exitCode), ErrorE::Ok);
    EXPECT_EQ(err, "e\n");
    EXPECT_EQ(exitCode, 4);

    // Output past the cap is read and dropped, so the child still ends normally.
    ASSERT_EQ(executeWithOutput({"seq", "1", "200000"}, 30000, out, err, exitCode, 1000), ErrorE::Ok);
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(out.compare(0, 8, "1\n2\n3\n4\n"), 0);
    EXPECT_EQ(exitCode, 0);

    EXPECT_EQ(executeWithOutput(std::vector<std::string>{"no-such-program-here"}, 10000, out, err, exitCode), ErrorE::UnknownError);
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(executeWithOutput(std::vector<std::string>{}, 10000, out, err, exitCode), ErrorE::InvalidArgument);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(executeWithOutput({"sh", "-c", "sleep 30 & wait"}, 300, out, err, exitCode),
              ErrorE::OperationTimedOut);
    EXPECT_EQ(exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(CommandExecute, StoresTheRawWaitStatus) {
    int status = 0;
    EXPECT_EQ(zyl::system::execute("exit 3", status), ErrorE::Ok);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(status, 3 << 8);
}

class Reboot : public testing::Test {
protected:
    static int s_calls;
    static int fakeOk() {
        ++s_calls;
        return 0;
    }
    static int fakeFail() {
        ++s_calls;
        return -1;
    }
    void SetUp() override {
        s_calls = 0;
        zyl::system::setRebootCall(&fakeOk);
        zyl::fs::setRootPrefix(root.path());
    }
    void TearDown() override {
        zyl::fs::setRootPrefix("/");
        zyl::system::setRebootCall(nullptr);
    }
    void placeReboot(mode_t mode) {
        std::filesystem::create_directories(root / "sbin");
        testdir::writeFile(root / "sbin" / "reboot", "#!/bin/sh\n");
        ::chmod((root / "sbin" / "reboot").c_str(), mode);
    }
    testdir::ScratchDir root;
};
int Reboot::s_calls = 0;

TEST_F(Reboot, NeedsAnExecutableRebootProgram) {
    EXPECT_EQ(zyl::system::rebootPossible(), ErrorE::FileNotOpen);
    EXPECT_EQ(zyl::system::reboot(), ErrorE::FileNotOpen);
    placeReboot(0644);
    EXPECT_EQ(zyl::system::rebootPossible(), ErrorE::PermissionError);
    EXPECT_EQ(zyl::system::reboot(), ErrorE::PermissionError);
    EXPECT_EQ(s_calls, 0);
    placeReboot(0744);
    EXPECT_EQ(zyl::system::rebootPossible(), ErrorE::Ok);
}

TEST_F(Reboot, CallsTheRebootSeamAndReportsItsFailure) {
    placeReboot(0755);
    EXPECT_EQ(zyl::system::reboot(), ErrorE::Ok);
    EXPECT_EQ(s_calls, 1);
    zyl::system::setRebootCall(&fakeFail);
    EXPECT_EQ(zyl::system::reboot(), ErrorE::UnknownError);
    EXPECT_EQ(s_calls, 2);
}

}  // namespace
