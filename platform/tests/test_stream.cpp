/*
 * Checks file streams against real files in a scratch directory, and text output against exact
 * expected strings. The file tests put contents on disk, open a stream with a flag value, then
 * compare the descriptor, position, contents and log text. Moves and observers are tested
 * together, because an observer has to follow its stream to a new object and learn when that
 * stream is destroyed. The formatting tests write through the stream operators into a string
 * stream, and the last test sends the same operators to a captured standard output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fd_capture.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "zyl/stream.h"

namespace {

using zyl::stream::FStream;
using zyl::stream::FStreamBase;
using zyl::stream::FStreamObserver;
using zyl::stream::StreamBase;

// The umask belongs to the whole process, so the destructor puts it back even when an ASSERT
// leaves the test early. Under a mask of 022, a file created as 0664 would show up as 0644.
struct UmaskZero {
    UmaskZero() : saved(::umask(0)) {}
    ~UmaskZero() { ::umask(saved); }
    mode_t saved;
};

// A failed stat leaves the zeroed struct untouched, so a missing file reads as mode 0. The mask
// drops the file type bits.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(FStreamOpen, FlagsSelectAccessCreationTruncationAndAppend) {
    const struct {
        const char* name;
        bool exists;
        // Compare rows that differ by one bit: 0x04 overwrites in place (XYllo), adding 0x20 sends
        // the write to the end (helloXY), and going from 0x84 to 0xC4 drops the old contents (XY).
        unsigned flags;
        bool opens;
        bool canRead;   // reads "hello" from the start
        bool canWrite;  // writing "XY" succeeds
        // Null in the rows that fail to open, where the loop continues before comparing it.
        const char* after;
    } cases[] = {
        {"read only", true, 0x02, true, true, false, "hello"},
        {"no access bits", true, 0x00, true, true, false, "hello"},
        {"write only", true, 0x04, true, false, true, "XYllo"},
        {"read write", true, 0x06, true, true, true, "helloXY"},
        {"create write", true, 0x84, true, false, true, "XYllo"},
        {"replace", true, 0xC4, true, false, true, "XY"},
        {"append", true, 0x24, true, false, true, "helloXY"},
        {"create on missing", false, 0xC4, true, false, true, "XY"},
        {"missing, read", false, 0x02, false, false, false, nullptr},
        {"missing, write without create", false, 0x04, false, false, false, nullptr},
    };
    UmaskZero umaskZero;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testdir::ScratchDir dir;
        const auto path = dir / "f.txt";
        if (c.exists) {
            testdir::writeFile(path, "hello");
            ::chmod(path.c_str(), 0600);
        }
        // Must exist before the stream, because the constructor opens the file and logs the
        // outcome.
        testlog::LogCapture capture;
        FStream stream(path, c.flags);
        ASSERT_EQ(stream.isOpen(), c.opens);
        EXPECT_EQ(static_cast<bool>(stream), c.opens);
        EXPECT_EQ(stream.flags(), c.flags);
        EXPECT_EQ(stream.path(), path);
        if (!c.opens) {
            // Error 2 is ENOENT. A failed open must also leave no file behind, which the exists
            // check below confirms.
            EXPECT_TRUE(capture.contains(spdlog::level::err, "not open. Error 2"));
            uint8_t b[4];
            EXPECT_EQ(stream.read(b, sizeof b), 0u);
            EXPECT_TRUE(capture.contains(spdlog::level::err, "stream not open"));
            EXPECT_FALSE(std::filesystem::exists(path));
            continue;
        }
        EXPECT_TRUE(capture.contains(spdlog::level::debug, "open with following flags"));
        if (c.canRead) {
            uint8_t b[16];
            ASSERT_EQ(stream.read(b, sizeof b), 5u);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "hello");
        }
        // In the read write row the read above has moved the position to 5, so XY lands after
        // hello. The write only row still stands at 0 and gives XYllo.
        EXPECT_EQ(stream.write("XY", 2), c.canWrite ? 2u : 0u);
        stream.close();
        EXPECT_FALSE(stream.isOpen());
        EXPECT_EQ(testdir::readFile(path), c.after);
        if (!c.exists) {
            EXPECT_EQ(modeOf(path), 0664u);
        }
    }
}

TEST(FStreamOpen, ReopeningClosesTheHeldDescriptor) {
    testdir::ScratchDir dir;
    testdir::writeFile(dir / "a", "a");
    testdir::writeFile(dir / "b", "bb");
    FStream stream(dir / "a", 0x02);
    // No other descriptor may be opened or closed between the two opens, or comparing the numbers
    // proves nothing. The size of 2 then shows that the reused number refers to b.
    const int first = stream.fd();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(stream.open(dir / "b", 0x02));
    EXPECT_EQ(stream.fd(), first);  // the lowest free descriptor is the one just released
    EXPECT_EQ(stream.size(), 2u);
}

TEST(FStreamPosition, SizeKeepsPositionAndSeekModes) {
    testdir::ScratchDir dir;
    testdir::writeFile(dir / "f", "0123456789");
    FStream stream(dir / "f", 0x06);
    ASSERT_TRUE(stream.seek(3, StreamBase::Begin));
    // Measuring the size must not disturb a read or write in progress, so the position set to 3
    // has to survive the call.
    EXPECT_EQ(stream.size(), 10u);
    EXPECT_EQ(stream.position(), 3u);
    EXPECT_TRUE(stream.seek(2, StreamBase::Current));
    EXPECT_EQ(stream.position(), 5u);
    // Seeking past the end is allowed: 10 + 5 gives 15, and the file does not grow, since nothing
    // is written there.
    EXPECT_TRUE(stream.seek(5, StreamBase::End));
    EXPECT_EQ(stream.position(), 15u);
    EXPECT_TRUE(stream.seek(0, StreamBase::Begin));
    EXPECT_EQ(stream.position(), 0u);

    // A stream that was never opened answers queries with neutral values instead of asserting,
    // unlike a moved-from one.
    FStream closed;
    EXPECT_FALSE(closed.isOpen());
    EXPECT_FALSE(closed.seek(0, StreamBase::Begin));
    EXPECT_EQ(closed.size(), 0u);
    EXPECT_EQ(closed.position(), 0u);
    EXPECT_EQ(closed.fd(), -1);
}

TEST(FStreamLoad, WholeFileOrNothingOnShortRead) {
    testdir::ScratchDir dir;
    testdir::writeFile(dir / "f", "abc");
    testdir::writeFile(dir / "empty", "");
    FStream stream(dir / "f", 0x02);
    EXPECT_EQ(zyl::stream::load(stream), (std::vector<uint8_t>{'a', 'b', 'c'}));
    // The load above left the position at the end, so the stream is rewound before loading again.
    stream.seek(0, StreamBase::Begin);
    EXPECT_EQ(std::string(zyl::stream::loadString(stream).c_str()), "abc");
    // From position 1 only two of the three bytes can be read. The result is empty rather than the
    // partial "bc", so a caller cannot mistake a fragment for the file.
    stream.seek(1, StreamBase::Begin);
    EXPECT_TRUE(zyl::stream::load(stream).empty());
    FStream empty(dir / "empty", 0x02);
    EXPECT_TRUE(zyl::stream::loadString(empty).empty());
}

TEST(FStreamMove, DescriptorAndObserversFollowTheStream) {
    testdir::ScratchDir dir;
    testdir::writeFile(dir / "a", "aaaa");
    testdir::writeFile(dir / "b", "b");
    FStream source(dir / "a", 0x02);
    FStreamObserver observer(source);
    FStream target(std::move(source));
    EXPECT_TRUE(target.isOpen());
    EXPECT_EQ(target.path(), dir / "a");
    EXPECT_EQ(&observer.file(), &target);

    FStream other(dir / "b", 0x02);
    FStreamObserver otherObserver(other);
    // The destination keeps its own observer and takes over those of the source, so both now refer
    // to it. The size of 4 shows that it holds the descriptor of a.
    other = std::move(target);
    EXPECT_EQ(other.size(), 4u);
    EXPECT_EQ(&observer.file(), &other);
    EXPECT_EQ(&otherObserver.file(), &other);
}

TEST(FStreamMoveDeathTest, MovedFromStreamAsserts) {
    testdir::ScratchDir dir;
    testdir::writeFile(dir / "a", "a");
    FStream source(dir / "a", 0x02);
    FStream target(std::move(source));
    // The statement runs in a child process, so the exit does not end the test run. The empty
    // pattern accepts any error output.
    EXPECT_EXIT(static_cast<void>(source.isOpen()), testing::ExitedWithCode(255), "");
}

TEST(FStreamObserverLife, ReportsStreamGoneAndUnregistersItself) {
    FStreamObserver* survivor = nullptr;
    {
        FStream stream;
        auto early = std::make_unique<FStreamObserver>(stream);
        // Allocated by hand so that it outlives the stream. Leaving the block destroys assigned
        // and moved before the stream, so this observer is the one still registered when the
        // stream goes.
        survivor = new FStreamObserver(stream);
        EXPECT_TRUE(survivor->alive());
        FStreamObserver moved(std::move(*early));
        early.reset();  // destroyed before the stream: must leave no registration
        EXPECT_TRUE(moved.alive());
        FStreamObserver assigned(stream);
        assigned = std::move(moved);
        EXPECT_TRUE(assigned.alive());
    }
    EXPECT_FALSE(survivor->alive());
    EXPECT_FALSE(static_cast<bool>(*survivor));
    // Destroying an observer whose stream is already gone must not reach back to that stream to
    // unregister.
    delete survivor;
}

TEST(OStreamFormat, OperatorsWriteTheirTexts) {
    zyl::string::StringStream s;
    const char* null = nullptr;
    // The types pick the form: a char prints as a character but an unsigned char as a number, null
    // text becomes a marker, and a float gets six decimals.
    s << true << ',' << false << ',' << null << ',' << -42 << ',' << static_cast<unsigned char>(7) << ','
      << 1.5f << ',' << std::string("std") << ',' << zyl::String("zyl") << ',' << std::filesystem::path("/a/b")
      << ',' << 18446744073709551615ull << ',' << static_cast<short>(-3) << zyl::ClrE::Red << zyl::ClrE::Default;
    EXPECT_EQ(s.text(), "true,false,<null>,-42,7,1.500000,std,zyl,/a/b,18446744073709551615,-3\x1b[31m\x1b[0m");
}

TEST(OStreamFormat, ManipulatorsSetStateAndLineEndResetsIt) {
    zyl::string::StringStream s;
    EXPECT_EQ(s.base(), 0u);
    EXPECT_EQ(s.precision(), 10);
    s << zyl::hex << zyl::Precision(3) << 255;
    EXPECT_EQ(s.base(), 1u);
    EXPECT_EQ(s.precision(), 3);
    EXPECT_EQ(s.text(), "255");  // state only: numbers stay decimal
    s << zyl::oct;
    EXPECT_EQ(s.base(), 2u);
    // The line end writes CR LF and also restores the defaults, so a manipulator lasts no longer
    // than its line.
    s << zyl::endl;
    EXPECT_EQ(s.base(), 0u);
    EXPECT_EQ(s.precision(), 10);
    EXPECT_EQ(s.text(), "255\r\n");
    // Converted on its own, outside a stream, the line end is a bare LF.
    EXPECT_EQ(std::string(zyl::string::toString(zyl::endl).c_str()), "\n");
    EXPECT_EQ(std::string(zyl::string::toString(s).c_str()), "255\r\n");
}

// Replaces the padding with underscores, which shows that dump pads its short rows through the
// virtual fill.
class MarkedFill : public zyl::string::StringStream {
public:
    void fill(char, size_t n) override {
        for (size_t i = 0; i < n; ++i) write("_", 1);
    }
};

TEST(OStreamDump, RowsOfHexAndCharacters) {
    const uint8_t bytes[] = {0x41, 0x42, 0x00, 0xAB, 0x7E, 0x20};
    const struct {
        size_t n;
        size_t perRow;
        bool upper;
        const char* expected;
    } cases[] = {
        {0, 4, false, "Data dump [0]:\r\n"},
        {3, 4, false, "Data dump [3]:\r\n41 42 00    | AB.\r\n"},
        {4, 4, true, "Data dump [4]:\r\n41 42 00 AB | AB..\r\n"},
        {6, 4, false, "Data dump [6]:\r\n41 42 00 ab | AB..\r\n7e 20       | ~ \r\n"},
    };
    for (const auto& c : cases) {
        zyl::string::StringStream s;
        s.dump(bytes, c.n, c.perRow, c.upper);
        EXPECT_EQ(s.text(), c.expected);
    }
    MarkedFill marked;
    // Each missing byte takes three columns, two digits and a space, so one byte in a row of three
    // leaves 2 * 3 = 6 underscores. The character column is not padded.
    marked.dump(bytes, 1, 3, false);
    EXPECT_EQ(marked.text(), "Data dump [1]:\r\n41______ | A\r\n");
}

TEST(OStreamConsole, CoutWritesToStandardOutput) {
    testfd::FdCapture out(1);
    zyl::cout << "to stdout " << 5 << zyl::endl;
    // Flushed before the capture ends, so that no text is still waiting in the stream when the
    // output is compared.
    zyl::cout.flush();
    EXPECT_EQ(out.finish(), "to stdout 5\r\n");
    uint8_t b;
    EXPECT_EQ(zyl::cin.read(&b, 1), 0u);
    EXPECT_TRUE(zyl::cin.isOpen());
}

}  // namespace
