#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "zyl/assert.h"
#include "zyl/init.h"

namespace {

void stdoutToStderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

TEST(Assert, TrueConditionReturnsTrueSilently) {
    testing::internal::CaptureStdout();
    const bool a = zyl::_Assert(true, "f", 12);
    const bool b = zyl::_Assert(true, "f", 12, "msg");
    const bool c = ZYL_ASSERT(1 + 1 == 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(a && b && c);
}

TEST(AssertDeathTest, FailurePrintsOneLineAndExitsWith255) {
    struct Case {
        const char* file;
        unsigned long line;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {"f", 12, nullptr, "^\\[assert\\] f:12\n$"},
        {"f", 12, "bad index", "^\\[assert\\] f:12 - bad index\n$"},
        {"string.cpp", 4294967296ul, nullptr, "^\\[assert\\] string\\.cpp:4294967296\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                stdoutToStderr();
                if (c.message == nullptr) {
                    zyl::_Assert(false, c.file, c.line);
                } else {
                    zyl::_Assert(false, c.file, c.line, c.message);
                }
                std::fputs("returned", stdout);
            },
            testing::ExitedWithCode(255), c.expected)
            << c.expected;
    }
}

TEST(AssertDeathTest, MacrosPassBaseNameAndLine) {
    const int line = __LINE__ + 4;
    EXPECT_EXIT(
        {
            stdoutToStderr();
            ZYL_ASSERT_MSG(false, "why");
        },
        testing::ExitedWithCode(255),
        "^\\[assert\\] test_assert\\.cpp:" + std::to_string(line) + " - why\n$");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            ZYL_ASSERT(nullptr != nullptr);
        },
        testing::ExitedWithCode(255), "^\\[assert\\] test_assert\\.cpp:[0-9]+\n$");
}

TEST(AssertDeathTest, TerminateExitsWithStatusAndFlushesStdio) {
    EXPECT_EXIT(
        {
            stdoutToStderr();
            std::fputs("pending", stdout);  // still buffered when terminate is called
            zyl::proces::terminate(3);
        },
        testing::ExitedWithCode(3), "^pending$");
}

TEST(AssertDeathTest, PanicPrintsAndKeepsTheProcessIdle) {
    EXPECT_EXIT(
        {
            stdoutToStderr();
            std::thread([] { zyl::proces::panic(); }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            std::fflush(stdout);
            std::_Exit(7);  // panic never ended the process on its own
        },
        testing::ExitedWithCode(7), "^\\*\\*\\* SYSTEM PANICKED! \\*\\*\\*\n$");
}

TEST(Init, ReadyWhenTheNetworkLibraryStarts) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(zyl::init(), 0);
    EXPECT_EQ(zyl::init(), 0);  // a repeated call stays harmless
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Could not init network library"),
              std::string::npos);
}
