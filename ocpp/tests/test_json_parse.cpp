// In-place parse of received texts: the same values and types as RapidJSON's own parse for
// valid and broken texts (into a document of its own and into recycled frame memory), one
// document reused across texts, strings that outlive the caller's buffer, deep nesting, frame
// memory handed between threads.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/json/json_parse.h"

using ocpp::json::FrameDocument;
using ocpp::json::parseInPlace;

namespace {

// The length comes from the string and not from a terminator, so a text with a NUL inside it
// reaches the parser whole.
bool parse(rapidjson::Document& document, const std::string& text) {
    return parseInPlace(document, text.data(), text.size());
}

// Building the string from pointer and length keeps a NUL inside the value, which a plain C string
// conversion would cut off.
std::string str(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

/** @brief Same JSON type, number kind, value, member order and string bytes */
bool same(const rapidjson::Value& a, const rapidjson::Value& b) {
    // RapidJSON has separate types for true and false, so this check alone settles booleans and
    // null, and the default branch below can simply return true.
    if (a.GetType() != b.GetType()) {
        return false;
    }
    switch (a.GetType()) {
        case rapidjson::kNumberType:
            // RapidJSON flags each kind a number fits: 7 is Int, Uint, Int64 and Uint64 at once,
            // -7 only Int and Int64, and 7.0 only Double. Comparing the flags catches a number of
            // equal value that was stored as another kind.
            if ((a.IsInt() != b.IsInt()) || (a.IsUint() != b.IsUint()) || (a.IsInt64() != b.IsInt64()) ||
                (a.IsUint64() != b.IsUint64()) || (a.IsDouble() != b.IsDouble())) {
                return false;
            }
            if (a.IsDouble()) {
                const double x = a.GetDouble();
                const double y = b.GetDouble();
                // Comparing the bits tells -0.0 from 0.0, which the == operator would treat as
                // equal, and shows a difference in the last digit of a rounded fraction.
                return std::memcmp(&x, &y, sizeof(x)) == 0;
            }
            // Both sides have the same flags here, so the kind of a picks the getter for both.
            // Values above the int64 range need the unsigned getter, negative ones the signed.
            return a.IsUint64() ? (a.GetUint64() == b.GetUint64()) : (a.GetInt64() == b.GetInt64());
        case rapidjson::kStringType:
            // Equal lengths are established first, so memcmp stays inside both strings. The last
            // condition looks at a, the value under test in the calls below, and requires a
            // terminator behind its bytes so that it can also be read as a C string.
            return (a.GetStringLength() == b.GetStringLength()) &&
                   (std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0) &&
                   (a.GetString()[a.GetStringLength()] == '\0');
        case rapidjson::kArrayType:
            if (a.Size() != b.Size()) {
                return false;
            }
            for (rapidjson::SizeType i = 0; i < a.Size(); i++) {
                if (!same(a[i], b[i])) {
                    return false;
                }
            }
            return true;
        case rapidjson::kObjectType:
            if (a.MemberCount() != b.MemberCount()) {
                return false;
            }
            // One end test is enough because the member counts are equal. Walking in step makes
            // order count, and it compares duplicates such as {"a":1,"a":2} member by member where
            // a lookup by name would find the first one twice.
            for (auto x = a.MemberBegin(), y = b.MemberBegin(); x != a.MemberEnd(); ++x, ++y) {
                if (!same(x->name, y->name) || !same(x->value, y->value)) {
                    return false;
                }
            }
            return true;
        default:
            return true;
    }
}

/** @brief The text parsed both ways agrees: both fail, or both give the same value */
::testing::AssertionResult agrees(const std::string& text) {
    rapidjson::Document expected;
    expected.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    rapidjson::Document document;
    const bool ok = parse(document, text);
    // One flag means success and the other failure, so equal values mean that the two parsers
    // disagree about the text.
    if (ok == expected.HasParseError()) {
        return ::testing::AssertionFailure() << (ok ? "accepted" : "refused") << " [" << text << "]";
    }
    if (ok && !same(document, expected)) {
        return ::testing::AssertionFailure() << "other value for [" << text << "]";
    }
    FrameDocument frame;
    // An accepted text must give the expected value, and a refused one must leave the frame's
    // document Null, with no half-built value to be read by mistake.
    if ((frame.parse(text.data(), text.size()) != ok) || (ok ? !same(frame.document(), expected) : !frame.document().IsNull())) {
        return ::testing::AssertionFailure() << "frame memory: other result for [" << text << "]";
    }
    return ::testing::AssertionSuccess();
}

const char* const FRAMES[] = {
    R"([2,"19223201","MeterValues",{"connectorId":1,"transactionId":42,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z",)"
    R"("sampledValue":[{"value":"12345.6","context":"Sample.Periodic","measurand":"Energy.Active.Import.Register"},)"
    R"({"value":"16.2","phase":"L1","unit":"A"}]}]}])",
    R"( [ 3 , "a\"b\u00e9\ud83d\ude00\/\n" , { "n" : [ -0 , 1.5e-3 , -12 , 18446744073709551615 , )"
    R"(-9223372036854775809 , 1E+2 , true , false , null ] , "long string over one block\tand more" : {} } ] )",
};

}  // namespace

TEST(JsonParseInPlace, AgreesWithTheLibraryParse) {
    // clang-format off
    const std::vector<std::string> cases = {
        // numbers
        "0", "-0", "-0.0", "7", "-7", "1e5", "1E+5", "1e-5", "0.1", "1.0", "-1.5E2", "2.5e-3", "4294967295",
        "4294967296", "-2147483648", "-2147483649", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "99999999999999999999", "123456789012345678901234567890", "1.7976931348623157e308", "1e309", "-1e309",
        "4.9e-324", "1e-400", "01", "-01", "00", "-", "--1", "+1", "1.", ".5", "1e", "1e+", "1.5e2.3", "1-2",
        "0x10", "Infinity", "NaN", "1 2", "[1.5,-0,2e3]",
        // short decimal fractions and the edges of their digits
        "16777217.5", "-230.1", "0.05", "-0.000001", "7200.0", "1.5e", "1.5E2", "1.x", "[0.1,2.25]",
        "900719925474099.1", "900719925474098.9", "9007199254740991.5", "0.123456789012345",
        "0.1234567890123456", "0.12345678901234567890", "123456789.123456789", "4503599627370495.5",
        // strings
        R"("")", R"("\u00e9")", R"("\u00E9\u20ac")", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ud83dx")",
        R"("\ud83d\u0041")", R"("\udc00")", R"("\u12")", R"("\u12g4")", R"("\x")", "\"\t\"", "\"a\tb\"",
        R"("a\/b")", R"("\b\f\n\r\t\"\\")", R"("\u0000")", "\"\xc3\xa9\xff\"", "\"abc", "\"", "\"\\",
        R"("0123456789abcdef\n0123456789abcdef")", R"("0123456789abcde\"")", R"("0123456789abcdef0123456789abcdef")",
        std::string("\"a\0b\"", 5), std::string("[1]\0[2]", 7), std::string("[1]\0", 4),
        // structure
        "[]", "{}", "[ ]", "{ }", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})", R"({"a":})", "{1:2}",
        R"({"a":1 "b":2})", "[1 2]", " [ 1 , 2 ] ", "\n\r\t[1]\t\r\n", "[", "]", "{", "}", "[[]", "[]]",
        "nul", "null", "truex", "tru", "fals", "[true,false,null]", R"({"a":{"b":{"c":[{}]}}})",
        R"({"a":1,"a":2})", "", "   ", "[1] x", "[1]]", "\x01[1]"};
    // clang-format on
    for (const std::string& text : cases) {
        // A failed expectation lets the loop go on, so one run lists every fixed text that
        // disagrees. The random rounds below assert instead and stop at the first.
        EXPECT_TRUE(agrees(text));
    }

    // Frames broken at random: bytes replaced, dropped or inserted, the text cut short
    const std::string alphabet = std::string("{}[]\",:\\ \t\n0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9u/b") + '\0';
    // The seed is fixed and the output of mt19937 is set by the standard, so every run tries the
    // same broken texts and a failure can be repeated.
    std::mt19937 random(51u);
    for (const char* frame : FRAMES) {
        ASSERT_TRUE(agrees(frame));
        for (int round = 0; round < 4000; round++) {
            std::string text = frame;
            // This gives one to three edits a round, few enough that much of the frame's structure
            // often survives and the parser gets past the first bytes.
            const unsigned edits = 1u + (random() % 3u);
            // An erase or a cut to length 0 can empty the text, and the modulo by its size below
            // would then divide by zero.
            for (unsigned e = 0; (e < edits) && !text.empty(); e++) {
                const std::size_t at = random() % text.size();
                const char c = alphabet[random() % alphabet.size()];
                switch (random() % 4u) {
                    case 0:
                        text[at] = c;
                        break;
                    case 1:
                        text.erase(at, 1);
                        break;
                    case 2:
                        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                        break;
                    default:
                        // Since at is less than the size, this always shortens the text, down to
                        // nothing when at is 0.
                        text.resize(at);
                        break;
                }
            }
            ASSERT_TRUE(agrees(text));
        }
    }
}

TEST(JsonParseInPlace, AReusedDocumentHoldsOnlyTheLatestText) {
    rapidjson::Document document;
    ASSERT_TRUE(parse(document, R"({"a":"first","b":[1,2,{"c":"x"}]})"));
    ASSERT_EQ(str(document["b"][2]["c"]), "x");

    {
        // The value of c decodes to six bytes: two for the accented letter, then a quote, q, a NUL
        // and z. It covers escapes that shrink and a NUL that must not end the string.
        std::string text = R"({"c":"\u00e9\"q\u0000z","n":-7})";
        ASSERT_TRUE(parse(document, text));
        text.assign(text.size(), '#');  // the caller's buffer is gone: the document has its own copy
    }
    ASSERT_TRUE(document.IsObject());
    EXPECT_EQ(document.MemberCount(), 2u);
    EXPECT_FALSE(document.HasMember("a"));
    EXPECT_FALSE(document.HasMember("b"));
    EXPECT_EQ(str(document["c"]), std::string("\xC3\xA9\"q\0z", 6));
    EXPECT_EQ(document["n"].GetInt(), -7);

    // A failed text leaves nothing of the one before
    for (const char* bad : {R"({"d":)", "", "[1] 2", "[\"a\nb\"]"}) {
        EXPECT_FALSE(parse(document, bad)) << bad;
        EXPECT_TRUE(document.IsNull()) << bad;
    }
    ASSERT_TRUE(parse(document, R"(["again"])"));
    EXPECT_EQ(str(document[0]), "again");
}

TEST(JsonParseInPlace, StringsLiveWithTheDocumentMemoryAcrossASwap) {
    // As a CALLRESULT reaches its caller: the frame's document is swapped into the caller's
    rapidjson::Document caller;
    rapidjson::Value payload;
    {
        rapidjson::Document frame;
        ASSERT_TRUE(parse(frame, R"([3,"19",{"status":"Accepted","idTagInfo":{"status":"Blocked"}}])"));
        // Swapping documents exchanges their allocators along with their values, so the strings
        // now belong to caller and survive the end of frame.
        caller.Swap(frame);
        // This moves only the value and leaves Null in its place. The members and strings still
        // lie in caller's allocator, so caller has to outlive payload; it is declared first and
        // therefore destroyed last.
        payload.Swap(caller[2]);
    }
    EXPECT_EQ(str(payload["status"]), "Accepted");
    EXPECT_EQ(str(payload["idTagInfo"]["status"]), "Blocked");
    EXPECT_EQ(str(caller[1]), "19");
}

TEST(JsonParseInPlace, DeepNestingIsParsedWithoutRecursion) {
    // A parser using one call frame per level could exhaust the stack at this depth. The second
    // text lacks one closing bracket, so the end of input must still be noticed 200000 levels
    // down.
    const std::size_t depth = 200000u;
    rapidjson::Document document;
    ASSERT_TRUE(parse(document, std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_TRUE(document.IsArray());
    EXPECT_FALSE(parse(document, std::string(depth, '[') + std::string(depth - 1u, ']')));
}

TEST(JsonParseInPlace, FrameMemoryIsRecycledOnlyOnceAFrameHasEnded) {
    // Frames of every size (within and beyond the first block) end on another thread, as
    // incoming CALLs do on the dispatcher; each keeps its own values while it lives
    auto textOf = [](unsigned i) {
        std::string text = "[2,\"" + std::to_string(i) + "\",\"Data\",{\"data\":\"";
        // The data is 0 to 30000 characters long in steps of 5000, and its letter changes with i,
        // so memory shared by two live frames would show up as wrong text. For i = 6 it is 30000
        // times the letter g.
        text.append((i % 7u) * 5000u, static_cast<char>('a' + (i % 26u)));
        return text + "\"}]";
    };
    // The expected text is rebuilt from the number alone, so the producer hands over nothing but
    // the number and the frame.
    auto matches = [&textOf](const FrameDocument& frame, unsigned i) {
        rapidjson::Document expected;
        expected.Parse(textOf(i).c_str());
        return same(frame.document(), expected);
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<unsigned, std::unique_ptr<FrameDocument>>> queue;
    bool done = false;
    unsigned mismatches = 0;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The predicate is tested before sleeping and after each wakeup, which covers a
            // notification sent too early and a spurious one.
            changed.wait(lock, [&] { return done || !queue.empty(); });
            // An empty queue at this point means done is set, so frames queued before the end are
            // still checked before the thread leaves.
            if (queue.empty()) {
                return;
            }
            auto entry = std::move(queue.front());
            queue.pop_front();
            // Comparing and freeing happen without the lock, so the producer can parse new frames
            // while old ones end here.
            lock.unlock();
            // Only this thread writes the counter, and the test reads it after the join, so it
            // needs no lock.
            mismatches += matches(*entry.second, entry.first) ? 0u : 1u;
            entry.second.reset();
            lock.lock();
        }
    });

    std::vector<std::unique_ptr<FrameDocument>> kept;  // alive throughout: never handed out again
    for (unsigned i = 0; i < 400u; i++) {
        auto frame = std::make_unique<FrameDocument>();
        const std::string text = textOf(i);
        ASSERT_TRUE(frame->parse(text.data(), text.size()));
        // Every fiftieth frame stays alive, which makes eight of them, for i = 0, 50 and so on up
        // to 350.
        if ((i % 50u) == 0u) {
            kept.push_back(std::move(frame));
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        queue.emplace_back(i, std::move(frame));
        changed.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the mutex so that it cannot change between the consumer's test of
        // the predicate and its going to sleep, which would lose the wakeup.
        done = true;
        changed.notify_one();
    }
    consumer.join();
    EXPECT_EQ(mismatches, 0u);
    // The index leads back to the frame's number: k = 3 is the frame made for i = 150.
    for (std::size_t k = 0; k < kept.size(); k++) {
        EXPECT_TRUE(matches(*kept[k], static_cast<unsigned>(k * 50u))) << k;
    }

    // A frame parsed again holds only its latest text
    FrameDocument frame;
    const std::string big = textOf(6);
    ASSERT_TRUE(frame.parse(big.data(), big.size()));
    // The text is 13 bytes long. It follows one of more than 30000 bytes, so anything left over
    // from the larger parse would show in the member count.
    ASSERT_TRUE(frame.parse(R"({"a":[1,"b"]})", 13u));
    EXPECT_EQ(frame.document().MemberCount(), 1u);
    EXPECT_EQ(str(frame.document()["a"][1]), "b");
}
