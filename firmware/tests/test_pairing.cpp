/*
 * Drives the pairing window through a hand-moved millisecond clock and checks when a code is
 * accepted. Activation draws a six-digit code and opens the window, which then closes on expiry, a
 * match, a fifth wrong try or deactivation. Tests read the code back through the fixture, move the
 * clock and look at the result, the remaining time and the log. The random draw is judged by
 * statistics over many codes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kesl/pairing/pair_code_generator.h"
#include "log/logging.h"
#include "log_capture.h"

using kesl::PairCodeGenerator;
using zyl::time::Millis;

namespace {

class PairingTest : public ::testing::Test {
protected:
    // The generator asks this lambda for the time, so changing nowMs is enough to let a window run
    // out without sleeping.
    PairingTest() : generator([this] { return Millis(nowMs); }) {}

    void advanceMs(long ms) { nowMs += ms; }
    std::string code() const { return generator.pairCode().c_str(); }

    // Must stay declared before generator: members are initialised in this order, and the clock
    // handed to the generator reads nowMs.
    long nowMs = 5'000'000;
    PairCodeGenerator generator;
};

bool isSixDigits(const std::string& code) {
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

TEST_F(PairingTest, CheckBeforeActivationIsRefused) {
    testlog::LogCapture log;
    EXPECT_FALSE(generator.active());
    EXPECT_TRUE(code().empty());
    EXPECT_FALSE(generator.check(""));
    // The refusal comes from the closed window and not from a comparison of codes.
    EXPECT_TRUE(log.contains(spdlog::level::info, "Pairing not active"));
}

TEST_F(PairingTest, WindowLastsExactly120Seconds) {
    generator.activate();
    const std::string current = code();
    EXPECT_TRUE(isSixDigits(current)) << current;
    EXPECT_EQ(Millis(generator.remaining()).value(), 120000);

    // The end is exclusive: 119999 ms leaves 1 ms and the window is open, one more millisecond
    // leaves 0 and it is closed.
    advanceMs(119'999);
    EXPECT_TRUE(generator.active());
    EXPECT_EQ(Millis(generator.remaining()).value(), 1);

    advanceMs(1);
    EXPECT_FALSE(generator.active());
    EXPECT_EQ(Millis(generator.remaining()).value(), 0);
    EXPECT_FALSE(generator.check(current.c_str()));
    EXPECT_EQ(code(), current);  // kept, no longer accepted
}

TEST_F(PairingTest, RightCodeAfter121SecondsIsRefused) {
    generator.activate();
    const std::string current = code();
    advanceMs(121'000);
    testlog::LogCapture log;
    EXPECT_FALSE(generator.check(current.c_str()));
    EXPECT_TRUE(log.contains("Pairing not active"));
}

TEST_F(PairingTest, WrongCodesKeepTheWindowOpenAndAMatchClosesIt) {
    generator.activate();
    const std::string current = code();
    const std::string other = current == "000000" ? "000001" : "000000";
    testlog::LogCapture log;
    // Four wrong tries, one below the limit of five, so the window is still open for the right
    // code. They cover another code, a trailing character and a code cut short.
    for (const std::string& wrong : {other, current + " ", current.substr(0, 5), std::string()}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(generator.check(wrong.c_str()));
        EXPECT_TRUE(generator.active());
    }
    advanceMs(60'000);
    EXPECT_TRUE(generator.check(current.c_str()));
    EXPECT_FALSE(generator.active());
    // A code works once: the match closed the window, so the same code is now refused.
    EXPECT_FALSE(generator.check(current.c_str()));

    // No log line carries the code.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(current), std::string::npos) << line.text;
    }
}

TEST_F(PairingTest, FifthWrongTryClosesTheWindowUntilTheNextActivation) {
    struct Case {
        int wrongChecks;
        int rejects;  // wrong tries counted before the comparison
    } const cases[] = {{5, 0}, {0, 5}, {3, 2}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wrongChecks << " checks, " << c.rejects << " rejects");
        generator.activate();
        const std::string current = code();
        const std::string other = current == "000000" ? "000001" : "000000";
        for (int i = 0; i < c.wrongChecks; ++i) EXPECT_FALSE(generator.check(other.c_str()));
        for (int i = 0; i < c.rejects; ++i) generator.reject();
        EXPECT_FALSE(generator.active());
        EXPECT_FALSE(generator.check(current.c_str()));
        EXPECT_EQ(Millis(generator.remaining()).value(), 0);

        // A new window starts a new count.
        generator.activate();
        // The new code may happen to equal other; the seven-character text then stands in, as it
        // cannot match six digits. Four misses leave one try, which the right code uses.
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(generator.check(other == code() ? "999999x" : other.c_str()));
        EXPECT_TRUE(generator.check(code().c_str()));
    }
}

TEST_F(PairingTest, DigitsAreEvenlyDrawn) {
    // 100000 codes, 600000 digits: each digit is expected 60000 times (sd ~232); a bias of the
    // plain modulo of a byte (256 % 10) would move digits 0-5 by about 1500.
    const spdlog::level::level_enum level = logging::getLogger()->level();
    logging::setLevel(spdlog::level::warn);  // one info line per code otherwise
    long counts[10] = {};
    for (int i = 0; i < 100000; ++i) {
        generator.renewPairCode();
        for (char c : code()) ++counts[c - '0'];
    }
    logging::setLevel(level);
    for (int d = 0; d < 10; ++d) {
        // The tolerance is about 4.7 sd. Under that modulo digits 6 to 9 would each get 25 of the
        // 256 byte values, about 58594 hits, which is 1406 short and fails here.
        EXPECT_NEAR(counts[d], 60000, 1100) << "digit " << d;
    }
}

TEST_F(PairingTest, ReactivationDrawsANewCodeAndRestartsTheWindow) {
    generator.activate();
    advanceMs(100'000);
    generator.activate();
    EXPECT_TRUE(isSixDigits(code()));
    advanceMs(100'000);
    EXPECT_TRUE(generator.active());
    // The second activation at 100 s moves the end to 220 s, so at 200 s there are 20 s left.
    // Without the restart the window would have closed at 120 s.
    EXPECT_EQ(Millis(generator.remaining()).value(), 20000);

    generator.deactivate();
    EXPECT_FALSE(generator.active());
    EXPECT_FALSE(generator.check(code().c_str()));
}

TEST_F(PairingTest, CodesAreSixDigitsWithLeadingZerosAndVary) {
    std::set<std::string> seen;
    bool leadingZero = false;
    for (int i = 0; i < 400; ++i) {
        generator.renewPairCode();
        const std::string c = code();
        ASSERT_TRUE(isSixDigits(c)) << c;
        leadingZero |= c[0] == '0';
        seen.insert(c);
    }
    // 400 draws from 10^6 codes: a repeat at all is unlikely, many would mean a broken draw.
    EXPECT_GT(seen.size(), 390u);
    // A first digit of 0 has probability 1 - 0.9^400 of showing up.
    EXPECT_TRUE(leadingZero);
}

TEST(PairingDeathTest, NullCodeIsAProgrammingError) {
    PairCodeGenerator generator;
    // EXPECT_EXIT runs the check in a child process, so the exit with status 255 does not end the
    // test program.
    EXPECT_EXIT(generator.check(nullptr), ::testing::ExitedWithCode(255), "");
}
