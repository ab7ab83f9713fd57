/*
 * Checks the process-wide logger from its creation to the text it prints, along with the level
 * conversions, the hex dump and the stream wrapper. Messages are observed in two ways: LogCapture
 * records level, location and text of each message, while FdCapture takes the finished bytes
 * written to stdout. The logger and its level are shared by the tests, so one that changes them
 * has to restore the debug level or set the logger up again. The first test depends on running
 * before anything has created the logger.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "fd_capture.h"
#include "log/log_stream.h"
#include "log/logging.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

using spdlog::level::level_enum;
using Parts = std::pair<std::string, std::string>;

// Splits "<prefix>YYYY-MM-DD HH:MM:SS] <message>" into prefix and message; empty when the
// time stamp is malformed.
Parts splitLine(const std::string& line) {
    // A 'd' stands for one digit, and the other characters must match exactly.
    const std::string shape = "dddd-dd-dd dd:dd:dd] ";
    // The colour reset closes the level name, so this sequence marks where the time stamp begins.
    const std::string levelEnd = "\x1b[m][";
    const size_t found = line.find(levelEnd);
    if (found == std::string::npos) return {};
    const size_t at = found + levelEnd.size();
    // Guards the indexing below: the line must be long enough to hold the whole time stamp.
    if (line.size() < at + shape.size()) return {};
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = line[at + i];
        // Only the form is checked, so 9999-99-99 would pass.
        if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return {};
    }
    // The prefix keeps the bracket that opens the time stamp, and the time itself is dropped
    // because it differs from run to run.
    return {line.substr(0, at), line.substr(at + shape.size())};
}

// Runs first in the process (and alone under ctest): no logger exists yet.
TEST(LoggingLevel, SetLevelWithoutLoggerDoesNotCreateIt) {
    // Stops the test if something has already created the logger, as would happen when tests are
    // shuffled within one process.
    ASSERT_EQ(logging::s_logger, nullptr);
    logging::setLevel(spdlog::level::err);
    logging::setLevel(logging::LvlE::Warning);
    EXPECT_EQ(logging::s_logger, nullptr);
    // The two calls had no logger to act on and leave no trace: the stored level is still Debug,
    // and the logger created next starts at debug and not at err or warn.
    EXPECT_EQ(logging::log, logging::LvlE::Debug);

    // The first request creates the logger and also makes it spdlog's default, as the last check
    // shows.
    auto& logger = logging::getLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), "app");
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    EXPECT_EQ(spdlog::default_logger(), logger);
}

TEST(LoggingLevel, MapsLibraryLevelsOntoSpdlog) {
    // Several values share one spdlog level (2 and 3 give info, 5 and 6 err, 7 and 9 critical), so
    // the mapping cannot be reversed. The high values 10 and 255 end up at info.
    const struct {
        int value;
        level_enum expected;
    } cases[] = {
        {0, spdlog::level::off},  {1, spdlog::level::debug},    {2, spdlog::level::info},
        {3, spdlog::level::info}, {4, spdlog::level::warn},     {5, spdlog::level::err},
        {6, spdlog::level::err},  {7, spdlog::level::critical}, {8, spdlog::level::trace},
        {9, spdlog::level::critical}, {10, spdlog::level::info}, {255, spdlog::level::info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::toSpdlogLevel(static_cast<logging::LvlE>(c.value)), c.expected) << c.value;
    }
}

TEST(LoggingLevel, ParsesOnlyTheTwoSpellings) {
    // A name matches with a capital first letter or all in lower case. Other input is neither
    // trimmed nor case-folded and silently becomes Info, so "DEBUG" and " debug" both give Info.
    const struct {
        const char* text;
        logging::LvlE expected;
    } cases[] = {
        {"None", logging::LvlE::None},         {"none", logging::LvlE::None},
        {"Debug", logging::LvlE::Debug},       {"debug", logging::LvlE::Debug},
        {"Success", logging::LvlE::Success},   {"warning", logging::LvlE::Warning},
        {"Fail", logging::LvlE::Fail},         {"error", logging::LvlE::Error},
        {"Exception", logging::LvlE::Exception}, {"extra", logging::LvlE::Extra},
        {"Force", logging::LvlE::Force},       {"DEBUG", logging::LvlE::Info},
        {"", logging::LvlE::Info},             {" debug", logging::LvlE::Info},
        {"warn", logging::LvlE::Info},         {"NONE", logging::LvlE::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::strToLvl(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LoggingLevel, ChosenLevelFiltersLines) {
    testlog::LogCapture capture;
    // Force lets critical through but drops error.
    logging::setLevel(logging::LvlE::Force);
    LOG_ERROR("error line");
    LOG_CRITICAL("critical line");
    logging::setLevel(logging::LvlE::Warning);
    LOG_INFO("info line");
    LOG_WARN("warn line");
    // None silences even critical messages.
    logging::setLevel(logging::LvlE::None);
    LOG_CRITICAL("silenced");
    // The level outlives this test, so it has to go back to debug for the ones that follow.
    logging::setLevel(spdlog::level::debug);

    // Five messages were sent and three were filtered out.
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].text, "critical line");
    EXPECT_EQ(capture.lines()[1].text, "warn line");
}

TEST(LoggingFormat, ConsoleLineCarriesLocationColouredLevelAndTime) {
    // Sets a known logger and level, whatever earlier tests did to them.
    logging::init("app", spdlog::level::debug);
    testfd::FdCapture out(1);
    // The logging call must stay on the line directly below, or the expected number is wrong. The
    // same holds for warnLine.
    const int infoLine = __LINE__ + 1;
    LOG_INFO("hello {} {}", 42, std::string("world"));
    const int warnLine = __LINE__ + 1;
    LOG_WARN("careful");
    const std::string text = out.finish();

    // stdout is a file here, yet the level carries colour codes.
    const std::string infoPrefix = fmt::format("[{:<30}:{:<5}][\x1b[32minfo\x1b[m][", "test_logging.cpp", infoLine);
    // File name and line number are left-aligned and padded: "test_logging.cpp" has 16 characters,
    // so 14 spaces follow it. The warning level carries two codes, yellow and bold, before its
    // name.
    const std::string warnPrefix =
        fmt::format("[{:<30}:{:<5}][\x1b[33m\x1b[1mwarn\x1b[m][", "test_logging.cpp", warnLine);
    std::vector<std::string> lines;
    // Takes only text that ends in a line feed, so an unfinished last line would be missing from
    // the count below.
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(text.substr(pos, nl - pos));
    }
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(splitLine(lines[0]), (Parts{infoPrefix, "hello 42 world"})) << lines[0];
    EXPECT_EQ(splitLine(lines[1]), (Parts{warnPrefix, "careful"})) << lines[1];
}

TEST(LoggingFormat, AddedSinkSeesSourceLocationAndMessage) {
    testlog::LogCapture capture;
    const int line = __LINE__ + 1;
    LOG_ERROR("code {}", 7);
    ASSERT_EQ(capture.lines().size(), 1u);
    const auto& l = capture.lines()[0];
    EXPECT_EQ(l.level, spdlog::level::err);
    // A search and not an equality test, because the recorded name may include a directory.
    EXPECT_NE(l.file.find("test_logging.cpp"), std::string::npos);
    EXPECT_EQ(l.line, line);
    EXPECT_EQ(l.text, "code 7");
    EXPECT_FALSE(l.func.empty());
}

TEST(LoggingFormat, BadRuntimeFormatNeverThrows) {
    testlog::LogCapture capture;
    // fmt::runtime moves the format check from compile time to run time. Two placeholders with one
    // argument then fail while formatting.
    EXPECT_NO_THROW(LOG_ERROR(fmt::runtime("{} and {}"), 1));
    ASSERT_EQ(capture.lines().size(), 1u);
    // The message is not lost: the line that is logged contains the raw format string.
    EXPECT_NE(capture.lines()[0].text.find("{} and {}"), std::string::npos);
}

TEST(LoggingFormat, FileVariantWritesPlainTextToTruncatedFile) {
    testdir::ScratchDir dir;
    const auto file = dir / "log.txt";
    // Old text is put in place to show that opening the log file truncates it.
    testdir::writeFile(file, "old content\n");
    {
        testfd::FdCapture out(1);
        logging::initWithFile("app", file.string(), spdlog::level::info);
        LOG_DEBUG("not shown");
        LOG_ERROR("to both {}", 1);
        // Pushes buffered output to both targets before either is read.
        logging::getLogger()->flush();
        const std::string console = out.finish();
        EXPECT_NE(console.find("\x1b[31m"), std::string::npos);
        EXPECT_NE(console.find("to both 1"), std::string::npos);
    }
    const std::string text = testdir::readFile(file);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    EXPECT_EQ(text.find("not shown"), std::string::npos);
    // The file shows the bare level name between brackets, whereas the console wraps it in colour
    // codes.
    EXPECT_NE(text.find("][erro]["), std::string::npos) << text;
    EXPECT_NE(text.find("to both 1"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // Returns to the console logger, so later tests do not log into a file whose directory is
    // about to be removed.
    logging::init("app", spdlog::level::debug);
}

TEST(LoggingDump, WritesOneDebugMessage) {
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x10, 0x20, 0x7E};
    // With 6 bytes and 4 per row the second row starts at offset 4, hence "0004: 20 7e". A row
    // that is exactly full, as with 4 and 4, adds no line end or empty row.
    const struct {
        size_t size;
        size_t perRow;
        bool hideOffsets;
        const char* expected;
    } cases[] = {
        {6, 15, true, "0a ff 00 10 20 7e"},
        {6, 4, false, "0000: 0a ff 00 10\n0004: 20 7e"},
        {6, 4, true, "0a ff 00 10\n20 7e"},
        {4, 4, true, "0a ff 00 10"},
        {1, 20, false, "0000: 0a"},
        {6, 1, true, "0a\nff\n00\n10\n20\n7e"},
    };
    for (const auto& c : cases) {
        testlog::LogCapture capture;
        logging::LogHelper::dump(bytes, c.size, c.perRow, c.hideOffsets);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].text, c.expected);
        EXPECT_EQ(capture.lines()[0].level, spdlog::level::debug);
        // Location and function are those of the dump helper itself, not of its caller.
        EXPECT_EQ(capture.lines()[0].func, "dump");
        EXPECT_NE(capture.lines()[0].file.find("log/logging"), std::string::npos);
    }
}

TEST(LoggingDump, OffsetsWidenPastFourDigits) {
    // 0x10002 bytes at 0x10000 per row give a second row of two bytes at offset 10000, which needs
    // five hex digits.
    std::vector<uint8_t> bytes(0x10002, 0xAB);
    testlog::LogCapture capture;
    logging::LogHelper::dump(bytes.data(), bytes.size(), 0x10000, false);
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string& text = capture.lines()[0].text;
    // The first and the last line end are the same one, so there is just one break.
    EXPECT_EQ(text.rfind('\n'), text.find('\n'));  // two rows
    EXPECT_NE(text.find("\n10000: ab ab"), std::string::npos);
}

TEST(LoggingDump, NothingForNullOrEmpty) {
    const uint8_t byte = 1;
    testlog::LogCapture capture;
    // Null data with a size, and valid data with size 0, are both ignored without even an empty
    // message.
    logging::LogHelper::dump(nullptr, 5, 20, true);
    logging::LogHelper::dump(&byte, 0, 20, true);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LoggingStreamWrapper, EmitsOnceWithoutTrailingLineEnds) {
    testlog::LogCapture capture;
    {
        logging::LogStreamWrapper line(spdlog::level::warn);
        // The trailing "\r\n\n" is stripped, while the space inside the text stays.
        line << "value=" << 5 << ' ' << 1.5 << "\r\n\n";
        line.flush();
        // Once flushed, the wrapper is spent: this text is dropped, and neither the second flush
        // nor the destructor logs again.
        line << "ignored";
        line.flush();
    }
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "value=5 1.5");
    EXPECT_EQ(capture.lines()[0].level, spdlog::level::warn);
    // The recorded function is the wrapper's own flush, so the place that used the stream cannot
    // be read from the log line.
    EXPECT_EQ(capture.lines()[0].func, "flush");

    capture.clear();
    { logging::LogStreamWrapper line(spdlog::level::err); line << "on destruction"; }
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "on destruction");
}

// Text made only of line ends counts as empty after stripping. The level off and a value outside
// the enum are no message levels, so their text is discarded.
TEST(LoggingStreamWrapper, EmitsNothingForEmptyTextOrOutOfRangeLevel) {
    testlog::LogCapture capture;
    { logging::LogStreamWrapper line(spdlog::level::info); line << "\r\n"; }
    { logging::LogStreamWrapper line(spdlog::level::off); line << "off level"; }
    { logging::LogStreamWrapper line(static_cast<level_enum>(42)); line << "bad level"; }
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
