/*
 * Exercises JSON_load and JSON_save on real files in a scratch directory, where a document lives
 * in three places: the main file, its ".backup" and a short-lived ".tmp". A load reads the main
 * file and turns to the backup when that fails. A save moves a still readable main file into the
 * backup, then renames a finished temporary file over the main path. The tests damage, block or
 * remove one of these places and check the returned code, the bytes on disk, the file modes and
 * that no temporary file is left. Log output is captured where a failure has to be reported.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "parsers/json.h"
#include "scratch_dir.h"
#include "zyl/json_string.h"

namespace {

using nlohmann::json;
using zyl::ErrorE;
using zyl::parser::JSON_load;
using zyl::parser::JSON_save;

mode_t modeOf(const std::filesystem::path& p) {
    // Zeroed first, so a failed stat yields mode 0, which cannot pass for the expected 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky, so a
    // stray special bit also fails a comparison with 0600.
    return st.st_mode & 07777;
}

std::filesystem::path withSuffix(const std::filesystem::path& p, const char* suffix) {
    // Appends to the whole name and does not replace the extension: "config.json" becomes
    // "config.json.backup".
    return p.string() + suffix;
}

// Sets or clears the immutable attribute (even root cannot replace such a file).
bool setImmutable(const std::filesystem::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first, so that only the immutable bit changes and other
    // attributes survive. If this read fails, the && below keeps the made-up flags from being
    // written.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// The members initialise in declaration order: main needs dir, and backup and tmp need main, so
// they must not be reordered. gtest builds a new fixture for each test, which gives each one an
// empty directory.
class JsonFile : public testing::Test {
public:
    testdir::ScratchDir dir;
    std::filesystem::path main = dir / "config.json";
    std::filesystem::path backup = withSuffix(main, ".backup");
    std::filesystem::path tmp = withSuffix(main, ".tmp");
};

// A null pointer means "do not create the file", unlike "", which creates an empty one. The loop
// compares pointers, not text.
constexpr const char* kMissing = nullptr;

// `levels` arrays, one inside the other, around an object holding `inner`.
std::string nested(int levels, const char* inner = "1") {
    // nested(2) gives [[{"k":1}]], which is three levels: two arrays and the object.
    return std::string(levels, '[') + "{\"k\":" + inner + "}" + std::string(levels, ']');
}

const std::string kDeepest = nested(zyl::parser::kJsonMaxDepth - 1);  // the object is the 64th level
// Replacing the number with an empty array adds one level inside the object, so this text reaches
// level 65 and is the smallest step past the bound.
const std::string kTooDeep = nested(zyl::parser::kJsonMaxDepth - 1, "[]");
// Far beyond the bound, so that parsing with one stack frame per level would show up as a crash
// and not as FormatError.
const std::string kVeryDeep = nested(100000);

TEST_F(JsonFile, LoadFallsBackToBackupAndReportsTheMainFailure) {
    // When both files fail, the code returned is that of the main file. "both damaged" gives
    // FormatError although its backup is empty, and a missing main with a damaged backup gives
    // ItemDoesNotExist. A usable backup turns any main failure listed here into Ok.
    const struct {
        const char* name;
        const char* main;
        const char* backup;
        ErrorE result;
        json expected;  // the document afterwards (it starts as {"old":true})
    } cases[] = {
        {"valid main", R"({"a":1})", R"({"b":2})", ErrorE::Ok, json{{"a", 1}}},
        {"missing main, valid backup", kMissing, R"({"b":2})", ErrorE::Ok, json{{"b", 2}}},
        {"empty main, no backup", "", kMissing, ErrorE::ReadError, json{{"old", true}}},
        {"comment", "{\"a\":1 /* c */}", kMissing, ErrorE::FormatError, json{{"old", true}}},
        {"trailing comma, valid backup", R"({"a":1,})", R"({"b":2})", ErrorE::Ok, json{{"b", 2}}},
        {"text after value", R"({"a":1} x)", kMissing, ErrorE::FormatError, json{{"old", true}}},
        {"both damaged", R"({"a":)", "", ErrorE::FormatError, json{{"old", true}}},
        {"missing main, damaged backup", kMissing, "[1,", ErrorE::ItemDoesNotExist, json{{"old", true}}},
        {"non-object document", "[1, 2]", kMissing, ErrorE::Ok, json::array({1, 2})},
        {"nesting at the bound", kDeepest.c_str(), kMissing, ErrorE::Ok, json::parse(kDeepest)},
        {"nesting past the bound, valid backup", kTooDeep.c_str(), R"({"b":2})", ErrorE::Ok, json{{"b", 2}}},
        {"100000 levels, no backup", kVeryDeep.c_str(), kMissing, ErrorE::FormatError, json{{"old", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one directory, so files of the previous case must go first, or a
        // "missing" file would still be there.
        std::filesystem::remove(main);
        std::filesystem::remove(backup);
        if (c.main != kMissing) testdir::writeFile(main, c.main);
        if (c.backup != kMissing) testdir::writeFile(backup, c.backup);
        // Starts with content so that a failed load which cleared or half filled the document
        // would be noticed.
        json doc = {{"old", true}};
        EXPECT_EQ(JSON_load(main, doc), c.result);
        EXPECT_EQ(doc, c.expected);
    }
}

TEST_F(JsonFile, LoadOfADirectoryIsAReadFailure) {
    std::filesystem::create_directory(main);
    json doc = {{"old", true}};
    // On Linux a directory can be opened for reading and only the read itself fails, so this takes
    // a different path from a missing file and must not be reported as ItemDoesNotExist.
    EXPECT_EQ(zyl::parser::JSON_load_internal(main, doc), ErrorE::ReadError);
    EXPECT_EQ(doc, (json{{"old", true}}));
}

TEST_F(JsonFile, FirstSaveWritesFormattedTextPrivately) {
    // The keys are given as z, a, m but come out as a, m, z, because nlohmann::json keeps object
    // keys sorted. The expected text also fixes four-space indentation, unescaped UTF-8 and no
    // final line end.
    const json doc = json::parse(R"({"z": [1, {"y": null}], "a": "grüß", "m": 1.5})");
    ASSERT_EQ(JSON_save(main, doc), ErrorE::Ok);
    EXPECT_EQ(testdir::readFile(main),
              "{\n    \"a\": \"grüß\",\n    \"m\": 1.5,\n    \"z\": [\n        1,\n        {\n"
              "            \"y\": null\n        }\n    ]\n}");
    EXPECT_EQ(modeOf(main), 0600u);
    // There was no earlier file to preserve, so a first save must not invent a backup.
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_FALSE(std::filesystem::exists(tmp));
    json back;
    ASSERT_EQ(JSON_load(main, back), ErrorE::Ok);
    EXPECT_EQ(back, doc);
}

TEST_F(JsonFile, SaveKeepsThePreviousGoodFileAsBackup) {
    ASSERT_EQ(JSON_save(main, json{{"v", 1}}), ErrorE::Ok);
    // Kept as raw text because the backup has to match the first file byte for byte, not merely
    // parse to the same value.
    const std::string first = testdir::readFile(main);
    ASSERT_EQ(JSON_save(main, json{{"v", 2}}), ErrorE::Ok);
    EXPECT_EQ(testdir::readFile(backup), first);
    EXPECT_EQ(modeOf(backup), 0600u);
    EXPECT_FALSE(std::filesystem::exists(withSuffix(backup, ".tmp")));
    json doc;
    ASSERT_EQ(JSON_load(main, doc), ErrorE::Ok);
    EXPECT_EQ(doc, (json{{"v", 2}}));
}

TEST_F(JsonFile, SaveOverDamagedMainKeepsTheLastGoodBackup) {
    const struct {
        const char* name;
        const char* damaged;
    } cases[] = {{"truncated", "{\"v\": "},
                 {"empty", ""},
                 {"garbage", "\x01\x02\xff"},
                 {"too deep", kTooDeep.c_str()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written in compact form on purpose. A save would indent it over several lines, so
        // finding these exact bytes later proves that the backup was not rewritten.
        testdir::writeFile(backup, R"({"v": "good"})");
        testdir::writeFile(main, c.damaged);
        // The service reads the backup, then saves its document again.
        json doc;
        // Succeeds only through the backup, which is how doc comes to hold "v": "good".
        ASSERT_EQ(JSON_load(main, doc), ErrorE::Ok);
        doc["w"] = 1;
        ASSERT_EQ(JSON_save(main, doc), ErrorE::Ok);
        EXPECT_EQ(testdir::readFile(backup), R"({"v": "good"})");
        json saved;
        ASSERT_EQ(zyl::parser::JSON_load_internal(main, saved), ErrorE::Ok);
        // The backup has no "w", so this match can only come from the newly saved main file.
        EXPECT_EQ(saved, (json{{"v", "good"}, {"w", 1}}));
    }
}

TEST_F(JsonFile, SaveOverDamagedMainWithoutBackupCreatesNone) {
    testdir::writeFile(main, "{broken");
    ASSERT_EQ(JSON_save(main, json{{"v", 1}}), ErrorE::Ok);
    // The broken text must not be promoted to a backup, where a later load would rely on it.
    EXPECT_FALSE(std::filesystem::exists(backup));
    json doc;
    ASSERT_EQ(JSON_load(main, doc), ErrorE::Ok);
    EXPECT_EQ(doc, (json{{"v", 1}}));
}

TEST_F(JsonFile, DamagedBackupIsReplacedByTheNextGoodOne) {
    testdir::writeFile(main, R"({"v": 1})");
    testdir::writeFile(backup, "{dam");
    json doc;
    ASSERT_EQ(JSON_load(main, doc), ErrorE::Ok);
    ASSERT_EQ(JSON_save(main, json{{"v", 2}}), ErrorE::Ok);
    // The backup receives the old main file as it stood: the compact text is kept and not
    // reformatted.
    EXPECT_EQ(testdir::readFile(backup), R"({"v": 1})");
}

TEST_F(JsonFile, FailedSaveLeavesFilesUntouched) {
    const std::string before = R"({"v": 1})";
    // Each prepare function has no captures, so it converts to a plain function pointer and
    // reaches the paths through the fixture argument. checkMain is off where main is a directory,
    // since it has no text to compare.
    const struct {
        const char* name;
        void (*prepare)(const JsonFile&);
        const char* docText;  // nullptr: a string with invalid UTF-8
        ErrorE result;
        bool checkMain;
    } cases[] = {
        // rename of the backup's temporary file fails: the backup path is a non-empty directory
        {"backup rename fails",
         [](const JsonFile& f) {
             std::filesystem::create_directory(f.backup);
             testdir::writeFile(f.backup / "x", "x");
         },
         R"({"v": 2})", ErrorE::WriteError, true},
        {"invalid UTF-8", [](const JsonFile&) {}, nullptr, ErrorE::UnknownError, true},
        // the main path cannot be read: nothing is written
        {"main is a directory",
         [](const JsonFile& f) {
             std::filesystem::remove(f.main);
             std::filesystem::create_directory(f.main);
         },
         R"({"v": 2})", ErrorE::ReadError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is needed because an earlier case can leave a directory with content at
        // either path.
        std::filesystem::remove_all(main);
        std::filesystem::remove_all(backup);
        testdir::writeFile(main, before);
        c.prepare(*this);
        // The json value accepts these bytes when built. They are only rejected when the document
        // is turned into text, so the error arises inside the save.
        const json doc = c.docText != nullptr ? json::parse(c.docText) : json{{"s", std::string("\xff\xfe")}};
        testlog::LogCapture capture;
        EXPECT_EQ(JSON_save(main, doc), c.result);
        EXPECT_FALSE(capture.lines().empty());
        if (c.checkMain) {
            EXPECT_EQ(testdir::readFile(main), before);
        }
        EXPECT_FALSE(std::filesystem::exists(tmp));
        EXPECT_FALSE(std::filesystem::exists(withSuffix(backup, ".tmp")));
    }
}

TEST_F(JsonFile, FailedRenameRemovesTheTemporaryFile) {
    const std::string before = R"({"v": 1})";
    testdir::writeFile(main, before);
    // Setting the attribute needs both privilege and file system support, so a refusal skips the
    // test and does not fail it.
    if (!setImmutable(main, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    testlog::LogCapture capture;
    const ErrorE result = JSON_save(main, json{{"v", 2}});
    // Must be cleared before any check that could end the test, since an immutable file cannot be
    // deleted and the scratch directory could not be removed.
    setImmutable(main, false);
    EXPECT_EQ(result, ErrorE::WriteError);
    EXPECT_TRUE(capture.contains(spdlog::level::err, "rename \"" + tmp.string() + "\" -> \"" + main.string()));
    EXPECT_EQ(testdir::readFile(main), before);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    // The backup is written before the main file is replaced, so it already holds the old text
    // although the save as a whole failed.
    EXPECT_EQ(testdir::readFile(backup), before);
}

TEST_F(JsonFile, UnwritableFolderFailsWithoutCrash) {
    // Root ignores permission bits: a parent that is a regular file stops even root.
    testdir::writeFile(dir / "plain", "not a directory");
    const auto target = dir / "plain" / "config.json";
    testlog::LogCapture capture;
    EXPECT_EQ(JSON_save(target, json{{"v", 1}}), ErrorE::PermissionError);
    // On Linux errno 20 is ENOTDIR: a path component is a regular file. The save reports it as
    // PermissionError, while the load below reports the same path as ItemDoesNotExist.
    EXPECT_TRUE(capture.contains(spdlog::level::err, "config.json.tmp\" not open! errno=20"));
    json doc = {{"old", true}};
    EXPECT_EQ(JSON_load(target, doc), ErrorE::ItemDoesNotExist);
    EXPECT_EQ(doc, (json{{"old", true}}));
}

TEST_F(JsonFile, StaleTemporaryFileIsReplacedAndPrivate) {
    // The new document has 14 characters. Writing over this longer text without truncating it
    // would leave a tail of garbage behind the closing brace.
    testdir::writeFile(tmp, "half written garbage that is longer than the document");
    ::chmod(tmp.c_str(), 0666);
    ASSERT_EQ(JSON_save(main, json{{"v", 1}}), ErrorE::Ok);
    EXPECT_EQ(testdir::readFile(main), "{\n    \"v\": 1\n}");
    EXPECT_EQ(modeOf(main), 0600u);
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(JsonFile, RelativePathSavesInTheWorkingDirectory) {
    const auto cwd = std::filesystem::current_path();
    // A bare file name has an empty parent path, which the save has to cope with. The working
    // directory belongs to the whole process, so it is put back before the results are checked.
    std::filesystem::current_path(dir.path());
    const ErrorE first = JSON_save("config.json", json{{"v", 1}});
    const ErrorE second = JSON_save("config.json", json{{"v", 2}});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(first, ErrorE::Ok);
    EXPECT_EQ(second, ErrorE::Ok);
    EXPECT_EQ(testdir::readFile(main), "{\n    \"v\": 2\n}");
    EXPECT_EQ(testdir::readFile(backup), "{\n    \"v\": 1\n}");
}

TEST(JsonString, CompactTextAndStrictUtf8) {
    const json doc = json::parse(R"({"b": [1, 2], "a": "ü"})");
    EXPECT_EQ(std::string(zyl::string::toString(doc).c_str()), R"({"a":"ü","b":[1,2]})");
    // Building the value succeeds; the strict UTF-8 check happens during serialisation, and here
    // the exception reaches the caller.
    const json bad = std::string("\xff");
    EXPECT_THROW(zyl::string::toString(bad), nlohmann::json::type_error);
}

}  // namespace
