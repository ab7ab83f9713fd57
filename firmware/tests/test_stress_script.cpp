// scripts/stress.sh on a stand-in project: its usage, its refusal of a wrong option, its reuse of
// the trees it configured and built, and the cores it sets the load against. A copy of the
// scripts runs the real cmake, ninja and ctest on a project of one generated file and one test;
// only install-deps.sh is a stand-in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "zyl/command.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const Outcome& run) {
    return os << "exit " << run.code << "\nstdout:\n" << run.out << "stderr:\n" << run.err;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each configure appends a line to <tree>/configured, each build of the generated file one to
// <tree>/built; the file is built again when input.txt changes. A glob checked at each build,
// as the project's are, makes ninja's dry run always see work to do.
const char* const kProject = R"(cmake_minimum_required(VERSION 3.25)
project(stand_in NONE)
file(GLOB inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.txt)
file(APPEND ${CMAKE_BINARY_DIR}/configured "configured\n")
add_custom_command(OUTPUT stamp COMMAND sh ${CMAKE_SOURCE_DIR}/record.sh ${CMAKE_BINARY_DIR}/built
                   DEPENDS ${CMAKE_SOURCE_DIR}/input.txt)
add_custom_target(stand_in ALL DEPENDS stamp)
enable_testing()
add_test(NAME passes COMMAND true)
)";

class StressScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "scripts");
        for (const char* name : {"stress.sh", "test-trees.sh"}) {
            fs::copy_file(fs::path(KESL_SOURCE_DIR) / "scripts" / name, root() / "scripts" / name);
        }
        testdir::writeFile(root() / "scripts/install-deps.sh", "#!/bin/sh\nexit 0\n");
        fs::permissions(root() / "scripts/install-deps.sh", fs::perms::owner_all);
        testdir::writeFile(root() / "CMakeLists.txt", kProject);
        testdir::writeFile(root() / "record.sh", "echo built >>\"$1\"\ntouch stamp\n");
        testdir::writeFile(root() / "input.txt", "1\n");
    }

    fs::path root() const { return m_dir.path() / "project"; }
    fs::path asan() const { return root() / "build/test"; }
    fs::path tsan() const { return root() / "build/tsan"; }

    // stress.sh with these arguments, after `prefix` (a command that runs it, such as taskset)
    Outcome stress(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(),
                    {"/usr/bin/env", "KESL_BUILD_DIR=" + asan().string(), "KESL_TSAN_DIR=" + tsan().string(),
                     "KESL_JOBS=1", "KESL_CTEST_JOBS=1",
                     "KESL_STRESS_DIR=" + (m_dir.path() / ("stress" + std::to_string(++m_runs))).string(),
                     "/bin/sh", (root() / "scripts/stress.sh").string()});
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome run;
        zyl::system::executeWithOutput(argv, 120000, run.out, run.err, run.code);
        return run;
    }

    static size_t lines(const fs::path& file) {
        const std::string text = testdir::readFile(file);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    static size_t configures(const fs::path& tree) { return lines(tree / "configured"); }
    static size_t builds(const fs::path& tree) { return lines(tree / "built"); }

    // An edit of `file` after `output` was written (a whole run of the script lies between)
    static void edit(const fs::path& file, const std::string& text, const fs::path& output) {
        testdir::writeFile(file, text);
        ASSERT_GT(fs::last_write_time(file), fs::last_write_time(output));
    }

    testdir::ScratchDir m_dir;
    int m_runs = 0;
};

// The comment at the top of the script, without its marks: the whole usage text
std::string usageText() {
    std::istringstream in(testdir::readFile(fs::path(KESL_SOURCE_DIR) / "scripts/stress.sh"));
    std::string line;
    std::getline(in, line);  // #!/bin/sh
    std::string text;
    while (std::getline(in, line) && line.rfind('#', 0) == 0) {
        text += line.substr(line.rfind("# ", 0) == 0 ? 2 : 1) + "\n";
    }
    return text;
}

TEST_F(StressScriptTest, HelpPrintsTheWholeUsageAndAWrongOptionIsRefusedWithIt) {
    const std::string usage = usageText();
    ASSERT_TRUE(has(usage, "-l  busy loops") && has(usage, "Exits 1 when a test failed")) << usage;

    struct Case {
        std::vector<std::string> args;
        std::string complaint;  // empty: -h, the usage on stdout and status 0
    };
    const std::vector<Case> cases{
        {{"-h"}, ""},
        {{"-n", "2", "-h"}, ""},
        {{"-x"}, "stress.sh: unknown option -x\n"},
        {{"-n"}, "stress.sh: -n needs a value\n"},
        {{"-t", "all"}, "stress.sh: -t takes asan, tsan or both, not \"all\"\n"},
        {{"-n", "five"}, "stress.sh: -n, -s and -l take a whole number, not \"five\"\n"},
        {{"-s", "-1"}, "stress.sh: -n, -s and -l take a whole number, not \"-1\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome run = stress(c.args);
        if (c.complaint.empty()) {
            EXPECT_EQ(run.code, 0) << run;
            EXPECT_EQ(run.out, usage);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.code, 2) << run;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, c.complaint + usage);
        }
        // Stopped before any tree was touched
        EXPECT_FALSE(fs::exists(root() / "build")) << run;
    }
}

TEST_F(StressScriptTest, ATreeConfiguredWithTheSameOptionsAndUpToDateIsReused) {
    // A fresh start configures and builds each tree, saying so
    Outcome run = stress({"-n", "1"});
    ASSERT_EQ(run.code, 0) << run;
    for (const char* line : {"stress.sh: configuring the asan tree build/test\n",
                             "stress.sh: building the asan tree build/test (cmake --build -j 1)\n",
                             "stress.sh: built the asan tree build/test in ",
                             "stress.sh: configuring the tsan tree build/tsan\n",
                             "stress.sh: built the tsan tree build/tsan in ",
                             "  asan: 100% tests passed, 0 tests failed out of 1\n",
                             "  tsan: 100% tests passed, 0 tests failed out of 1\n", "  round 1 took "}) {
        EXPECT_TRUE(has(run.out, line)) << line << "\n" << run;
    }
    EXPECT_EQ(configures(asan()), 1u);
    EXPECT_EQ(builds(asan()), 1u);
    EXPECT_EQ(configures(tsan()), 1u);
    EXPECT_EQ(builds(tsan()), 1u);

    // Again: neither configured nor built
    run = stress({"-n", "1"});
    ASSERT_EQ(run.code, 0) << run;
    EXPECT_TRUE(has(run.out, "stress.sh: the asan tree build/test was up to date\n")) << run;
    EXPECT_TRUE(has(run.out, "stress.sh: the tsan tree build/tsan was up to date\n")) << run;
    EXPECT_FALSE(has(run.out, "configuring")) << run;
    EXPECT_FALSE(has(run.out, "built the")) << run;
    EXPECT_EQ(configures(asan()), 1u);
    EXPECT_EQ(builds(asan()), 1u);
    EXPECT_EQ(configures(tsan()), 1u);
    EXPECT_EQ(builds(tsan()), 1u);

    // A source changed: built, not configured
    edit(root() / "input.txt", "2\n", asan() / "stamp");
    run = stress({"-t", "asan", "-n", "1"});
    ASSERT_EQ(run.code, 0) << run;
    EXPECT_TRUE(has(run.out, "stress.sh: built the asan tree build/test in ")) << run;
    EXPECT_FALSE(has(run.out, "configuring")) << run;
    EXPECT_FALSE(has(run.out, "tsan tree")) << run;
    EXPECT_EQ(configures(asan()), 1u);
    EXPECT_EQ(builds(asan()), 2u);

    // A CMakeLists.txt changed: ninja runs cmake again itself
    edit(root() / "CMakeLists.txt", std::string(kProject) + "# edited\n", asan() / "build.ninja");
    run = stress({"-t", "asan", "-n", "1"});
    ASSERT_EQ(run.code, 0) << run;
    EXPECT_TRUE(has(run.out, "stress.sh: built the asan tree build/test in ")) << run;
    EXPECT_FALSE(has(run.out, "configuring")) << run;
    EXPECT_EQ(configures(asan()), 2u);

    // The tree configured meanwhile with another value of one of its options: configured again
    Outcome cmake;
    zyl::system::executeWithOutput(
        {"cmake", "-S", root().string(), "-B", asan().string(), "-DKESL_SANITIZE=OFF"}, 120000, cmake.out,
        cmake.err, cmake.code);
    ASSERT_EQ(cmake.code, 0) << cmake;
    ASSERT_EQ(configures(asan()), 3u);
    run = stress({"-t", "asan", "-n", "1"});
    ASSERT_EQ(run.code, 0) << run;
    EXPECT_TRUE(has(run.out, "stress.sh: configuring the asan tree build/test\n")) << run;
    EXPECT_EQ(configures(asan()), 4u);
    EXPECT_TRUE(has(testdir::readFile(asan() / "CMakeCache.txt"), "\nKESL_SANITIZE:UNINITIALIZED=ON\n"));
}

// The load average is the whole machine's: the summary sets it against all its cores, and names
// those the run may use when its CPU affinity leaves fewer.
TEST_F(StressScriptTest, TheLoadIsSetAgainstTheMachinesCores) {
    const long cores = ::sysconf(_SC_NPROCESSORS_CONF);
    const Outcome run = stress({"-t", "asan", "-n", "1"}, {"taskset", "-c", "0"});
    ASSERT_EQ(run.code, 0) << run;
    const std::string expected = "samples, on the machine's " + std::to_string(cores) + " cores" +
                                 (cores > 1 ? " (this run may use 1 of them)\n" : "\n");
    EXPECT_TRUE(has(run.out, "stress.sh: load average (1 min) ")) << run;
    EXPECT_TRUE(has(run.out, expected)) << expected << "\n" << run;
}

}  // namespace
