// Row kinds of the record converter kit, on small local records.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "messages/ocpp16/charging_profile_converters.h"
#include "messages/record_converter.h"

using namespace ocpp::messages;
using ocpp::types::CiStringType;
using ocpp::types::DateTime;
using ocpp::types::EnumToStringFromString;
using ocpp::types::Optional;

namespace {

enum class Colour { Red, Green };
const EnumToStringFromString<Colour> ColourHelper = {{Colour::Red, "Red"}, {Colour::Green, "Green"}};

struct Inner {
    std::uint32_t n = 0;
    Optional<CiStringType<4>> tag;
};
struct InnerConverter : RecordConverter<Inner, InnerConverter> {
    static auto rows() { return rows::record(rows::field("n", &Inner::n), rows::field("tag", &Inner::tag)); }
};

/** Checked and unchecked rows alternating */
struct Mixed {
    std::uint32_t a = 0;
    std::string b;
    DateTime c;
    CiStringType<5> d;
    Optional<Inner> inner;
    Colour colour = Colour::Red;
    Optional<float> decimal;
};
struct MixedConverter : RecordConverter<Mixed, MixedConverter> {
    static auto rows() {
        return rows::record(rows::field("a", &Mixed::a), rows::field("b", &Mixed::b), rows::field("c", &Mixed::c),
                            rows::field("d", &Mixed::d), rows::object("inner", &Mixed::inner, InnerConverter::rows()),
                            rows::enumeration("colour", &Mixed::colour, ColourHelper),
                            rows::field("decimal", &Mixed::decimal));
    }
};

struct Lists {
    std::vector<Inner> required;
    std::vector<Inner> sparse;
    Optional<std::vector<Inner>> optional;
    std::vector<CiStringType<3>> names;
    Optional<std::vector<std::string>> words;
    std::vector<Colour> colours;
};
struct ListsConverter : RecordConverter<Lists, ListsConverter> {
    static auto rows() {
        return rows::record(rows::list("required", &Lists::required, InnerConverter::rows()),
                            rows::optionalList("sparse", &Lists::sparse, InnerConverter::rows()),
                            rows::list("optional", &Lists::optional, InnerConverter::rows()),
                            rows::optionalTexts("names", &Lists::names), rows::texts("words", &Lists::words),
                            rows::optionalEnumerations("colours", &Lists::colours, ColourHelper));
    }
};

struct Located {
    std::string location;
    Optional<std::uint32_t> retries;
    CiStringType<8> note;
};
struct LocatedConverter : RecordConverter<Located, LocatedConverter> {
    static auto rows() {
        return rows::record(rows::location("location", &Located::location), rows::field("retries", &Located::retries),
                            rows::field("note", &Located::note));
    }
};

/** Unsigned refused when 0 without a message; written in another order */
struct Reordered {
    std::uint32_t id = 0;
    Colour colour = Colour::Red;
    Optional<std::int32_t> extra;
};
struct ReorderedConverter : RecordConverter<Reordered, ReorderedConverter> {
    static auto rows() {
        return rows::record(rows::bounded("id", &Reordered::id, 1u, std::numeric_limits<std::uint32_t>::max(),
                                          rows::kCodeOnly),
                            rows::enumeration("colour", &Reordered::colour, ColourHelper),
                            rows::field("extra", &Reordered::extra));
    }
    static auto writeRows() {
        return rows::record(rows::field("extra", &Reordered::extra),
                            rows::enumeration("colour", &Reordered::colour, ColourHelper),
                            rows::field("id", &Reordered::id));
    }
};

/** Nested records after a refusal: read all the same, looked up only, shared checks */
struct Nesting {
    std::uint32_t a = 0;
    Inner read;
    Inner looked;
    Inner shared;
    Optional<std::int32_t> last;
};
struct NestingConverter : RecordConverter<Nesting, NestingConverter> {
    static auto rows() {
        return rows::record(
            rows::field("a", &Nesting::a),
            rows::object("read", &Nesting::read, InnerConverter::rows(), rows::AfterRefusal::Read),
            rows::object("looked", &Nesting::looked, InnerConverter::rows(), rows::AfterRefusal::LookUp),
            rows::inplace("shared", &Nesting::shared, InnerConverter::rows()), rows::field("last", &Nesting::last));
    }
};

/** Hand-written step: "sum" holds x + y, read and written by member functions */
struct Stepped {
    std::int32_t x = 0;
    std::int32_t sum = 0;
};
class SteppedConverter : public RecordConverter<Stepped, SteppedConverter> {
public:
    static auto rows() {
        return rows::record(rows::field("x", &Stepped::x),
                            rows::step(&SteppedConverter::readSum, &SteppedConverter::writeSum));
    }

private:
    void readSum(const rapidjson::Value& json, Stepped& record, bool& ok, std::string& message) const {
        std::int32_t y = 0;
        extract(json, "y", y);
        record.sum = record.x + y;
        if (ok && (y < 0)) {
            ok = false;
            message = "y must not be negative";
        }
    }
    void writeSum(rapidjson::Value& json, const Stepped& record) const { fill(json, "y", record.sum - record.x); }
};
/** The step rows reused by another converter */
struct SteppedHolder {
    Stepped inner;
};
struct SteppedHolderConverter : RecordConverter<SteppedHolder, SteppedHolderConverter> {
    static auto rows() { return rows::record(rows::object("inner", &SteppedHolder::inner, SteppedConverter::rows())); }
};

/** A record without members */
struct Nothing {};
struct NothingConverter : RecordConverter<Nothing, NothingConverter> {
    static auto rows() { return rows::record(); }
};

std::string text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

template <typename C, typename T>
std::string write(const T& record) {
    rapidjson::Document doc;
    doc.SetObject();
    C converter;
    converter.setAllocator(&doc.GetAllocator());
    EXPECT_TRUE(converter.toJson(record, doc));
    return text(doc);
}

struct Outcome {
    bool ok;
    std::string code;
    std::string message;
};

/** Reads with a message preset to "preset" to show where it is left alone */
template <typename C, typename T>
Outcome read(const std::string& json, T& record) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    EXPECT_FALSE(doc.HasParseError()) << json;
    C converter;
    Outcome outcome{false, "", "preset"};
    outcome.ok = converter.fromJson(doc, record, outcome.code, outcome.message);
    return outcome;
}

template <typename C, typename T>
std::string thrown(const std::string& json, T& record) {
    try {
        read<C>(json, record);
    } catch (const rapidjson::parse_exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(RecordConverterKit, CheckedRowsAfterARefusalAreSkippedOthersStillRead) {
    Mixed m;
    const Outcome out = read<MixedConverter>(
        R"({"a":-1,"b":"bee","c":"x","d":"abcdefg","inner":{"n":1},"colour":"Green","decimal":2.5})", m);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "TypeConstraintViolation");
    EXPECT_EQ(out.message, "a parameter is not an unsigned integer");
    EXPECT_EQ(m.b, "bee");
    EXPECT_EQ(m.d.str(), "abcde");
    EXPECT_FALSE(m.inner.isSet());
    EXPECT_EQ(m.colour, Colour::Green);
    EXPECT_EQ(m.decimal.value(), 2.5f);

    // A skipped checked row is not looked up; an unchecked required one still is
    Mixed n;
    EXPECT_FALSE(read<MixedConverter>(R"({"a":-1,"b":"","d":"","colour":"Red"})", n).ok);
    EXPECT_EQ(thrown<MixedConverter>(R"({"a":-1,"b":"","c":"x","colour":"Red"})", n), "false");
    // The refusal of a nested record counts and its message stands
    Mixed o;
    const Outcome nested = read<MixedConverter>(
        R"({"a":1,"b":"","c":"2024-01-01T00:00:00Z","d":"","inner":{"n":-2},"colour":"Green"})", o);
    EXPECT_FALSE(nested.ok);
    EXPECT_EQ(nested.message, "n parameter is not an unsigned integer");
    EXPECT_TRUE(o.inner.isSet());
    EXPECT_EQ(o.colour, Colour::Green);
}

TEST(RecordConverterKit, DecimalsBeyondSinglePrecisionAreRefused) {
    struct Case {
        const char* value;
        bool ok;
        float stored;
    };
    const float max = std::numeric_limits<float>::max();
    for (const Case& c : {Case{"1e300", false, 0.0f}, Case{"-1e39", false, 0.0f}, Case{"3.4028235e38", true, max},
                          Case{"-3.4028235e38", true, -max},
                          Case{"3.4028236e38", false, 0.0f}, Case{"1e-300", true, 0.0f}, Case{"32", true, 32.0f}}) {
        Mixed m;
        const Outcome out = read<MixedConverter>(
            std::string(R"({"a":1,"b":"","c":"2024-01-01T00:00:00Z","d":"","colour":"Red","decimal":)") + c.value + "}",
            m);
        EXPECT_EQ(out.ok, c.ok) << c.value;
        EXPECT_EQ(m.decimal.value(), c.stored) << c.value;
        if (!c.ok) {
            EXPECT_EQ(out.code, "TypeConstraintViolation");
            EXPECT_EQ(out.message, "decimal parameter is out of range");
        }
    }
    // After another refusal the first message stands
    Mixed m;
    EXPECT_EQ(read<MixedConverter>(R"({"a":-1,"b":"","d":"","colour":"Red","decimal":1e300})", m).message,
              "a parameter is not an unsigned integer");

    // A charging limit that would be stored as infinity
    using ocpp::messages::ocpp16::ChargingScheduleConverter;
    ocpp::types::ocpp16::ChargingSchedule schedule;
    const Outcome limit = read<ChargingScheduleConverter>(
        R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":1e300}]})", schedule);
    EXPECT_FALSE(limit.ok);
    EXPECT_EQ(limit.code, "TypeConstraintViolation");
    EXPECT_EQ(limit.message, "limit parameter is out of range");
    ASSERT_EQ(schedule.chargingSchedulePeriod.size(), 1u);
    EXPECT_EQ(schedule.chargingSchedulePeriod[0].limit, 0.0f);
}

TEST(RecordConverterKit, ListKinds) {
    struct Case {
        const char* json;
        const char* written;
    };
    const Case cases[] = {
        {R"({"required":[]})", R"({"required":[]})"},
        {R"({"required":[],"sparse":[],"optional":[],"names":[],"words":[],"colours":[]})",
         R"({"required":[],"optional":[],"words":[]})"},
        {R"({"required":[{"n":1}],"sparse":[{"n":2,"tag":"abcdef"}],"optional":[{"n":3}],"names":["abcd","x"],)"
         R"("words":["w"],"colours":["Green","Red"]})",
         R"({"required":[{"n":1}],"sparse":[{"n":2,"tag":"abcd"}],"optional":[{"n":3}],"names":["abc","x"],)"
         R"("words":["w"],"colours":["Green","Red"]})"},
    };
    for (const Case& c : cases) {
        Lists lists;
        ASSERT_TRUE(read<ListsConverter>(c.json, lists).ok) << c.json;
        EXPECT_EQ(write<ListsConverter>(lists), c.written) << c.json;
    }
    Lists absent;
    ASSERT_TRUE(read<ListsConverter>(R"({"required":[]})", absent).ok);
    EXPECT_FALSE(absent.optional.isSet());
    EXPECT_FALSE(absent.words.isSet());

    Lists wrong;
    EXPECT_EQ(thrown<ListsConverter>(R"({})", wrong), "false");
    EXPECT_EQ(thrown<ListsConverter>(R"({"required":[],"sparse":{}})", wrong), "IsArray()");
    EXPECT_EQ(thrown<ListsConverter>(R"({"required":[],"names":[1]})", wrong), "IsString()");

    // The first refused element ends the list and stays in it; later lists of records are
    // skipped but still checked to be arrays, lists of texts still read
    Lists refused;
    const Outcome out = read<ListsConverter>(
        R"({"required":[{"n":1},{"n":-1},{"n":2}],"sparse":[{"n":3}],"names":["a"],"colours":["Green"]})", refused);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "n parameter is not an unsigned integer");
    EXPECT_EQ(refused.required.size(), 2u);
    EXPECT_TRUE(refused.sparse.empty());
    EXPECT_EQ(refused.names.size(), 1u);
    EXPECT_EQ(refused.colours.size(), 1u);
    EXPECT_EQ(thrown<ListsConverter>(R"({"required":[{"n":-1}],"sparse":5})", wrong), "IsArray()");
}

TEST(RecordConverterKit, LocationRefusalSetsTheCodeOnly) {
    struct Case {
        std::string location;
        bool ok;
    };
    const Case cases[] = {
        {"ftp://192.168.1.10/upload", true},
        {"ftp://user:pass@host:21/up/load.tgz?x=1", true},
        {"ftp://192.168.1.10", true},
        {"ftp://host/caf\xC3\xA9", true},
        {"FTP://host/upload", false},
        {"ftp://host:0/upload", false},
        {"ftp://host/a b", false},
        {"ftp://user:pa ss@host/", false},
        {"ftp://host/a\tb", false},
        {"ftp://host/a\x7F", false},
        {"ftp://host/a\x01", false},
        {"ftp://host/a\"b", false},
        {"ftp://host/a<b", false},
        {"ftp://host/a>b", false},
        {"ftp://host/a\\b", false},
        {"ftp://host/a^b", false},
        {"ftp://host/a`b", false},
        {"ftp://host/a{b", false},
        {"ftp://host/a|b", false},
        {"ftp://host/a}b", false},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        doc.SetObject();
        doc.AddMember("location", rapidjson::Value(c.location.c_str(), doc.GetAllocator()), doc.GetAllocator());
        doc.AddMember("retries", 3, doc.GetAllocator());
        doc.AddMember("note", "n", doc.GetAllocator());
        Located located;
        LocatedConverter converter;
        std::string code;
        std::string message = "preset";
        EXPECT_EQ(converter.fromJson(doc, located, code, message), c.ok) << c.location;
        EXPECT_EQ(located.location, c.location);
        EXPECT_EQ(message, "preset");
        EXPECT_EQ(code, c.ok ? "" : "TypeConstraintViolation") << c.location;
        EXPECT_EQ(located.retries.isSet(), c.ok) << c.location;
        EXPECT_EQ(located.note.str(), "n");
    }
    // A location of several hundred KiB is answered
    Located big;
    EXPECT_TRUE(read<LocatedConverter>(R"({"location":"ftp://h/)" + std::string(512u * 1024u, 'x') + R"(","note":""})",
                                       big)
                    .ok);
    EXPECT_FALSE(
        read<LocatedConverter>(R"({"location":"ftp://h/)" + std::string(512u * 1024u, 'x') + R"( ","note":""})", big)
            .ok);
}

TEST(RecordConverterKit, CodeOnlyRefusalAndWriteOrder) {
    Reordered r;
    const Outcome zero = read<ReorderedConverter>(R"({"id":0,"colour":"Green","extra":4})", r);
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.code, "TypeConstraintViolation");
    EXPECT_EQ(zero.message, "preset");
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.colour, Colour::Green);
    EXPECT_EQ(read<ReorderedConverter>(R"({"id":-1,"colour":"Green"})", r).message,
              "id parameter is not an unsigned integer");
    Reordered ok;
    ASSERT_TRUE(read<ReorderedConverter>(R"({"id":4294967295,"colour":"Green","extra":4})", ok).ok);
    EXPECT_EQ(write<ReorderedConverter>(ok), R"({"extra":4,"colour":"Green","id":4294967295})");
    ok.extra.clear();
    EXPECT_EQ(write<ReorderedConverter>(ok), R"({"colour":"Green","id":4294967295})");
}

TEST(RecordConverterKit, NestedRecordsAfterARefusal) {
    const std::string rest = R"("read":{"n":-5},"looked":{"n":-6},"shared":{"n":-7,"tag":"t"},"last":9})";
    Nesting n;
    const Outcome out = read<NestingConverter>(R"({"a":-1,)" + rest, n);
    EXPECT_FALSE(out.ok);
    // Read all the same: its message is the last set
    EXPECT_EQ(out.message, "n parameter is not an unsigned integer");
    EXPECT_EQ(n.looked.n, 0u);
    EXPECT_EQ(n.shared.n, 0u);
    EXPECT_EQ(n.shared.tag.value().str(), "t");
    EXPECT_EQ(n.last.value(), 9);
    Nesting missing;
    EXPECT_EQ(thrown<NestingConverter>(R"({"a":-1,"read":{"n":1},"shared":{"n":1}})", missing), "false");

    // The in-place members take part in the record's checks
    Nesting shared;
    const Outcome inner = read<NestingConverter>(
        R"({"a":1,"read":{"n":1},"looked":{"n":2},"shared":{"n":-7,"tag":"t"},"last":9})", shared);
    EXPECT_FALSE(inner.ok);
    EXPECT_EQ(inner.message, "n parameter is not an unsigned integer");
    EXPECT_EQ(shared.looked.n, 2u);
    EXPECT_EQ(write<NestingConverter>(shared), R"({"a":1,"read":{"n":1},"looked":{"n":2},"shared":{"n":0,"tag":"t"},)"
                                               R"("last":9})");
}

TEST(RecordConverterKit, HandWrittenSteps) {
    Stepped s;
    ASSERT_TRUE(read<SteppedConverter>(R"({"x":2,"y":3})", s).ok);
    EXPECT_EQ(s.sum, 5);
    EXPECT_EQ(write<SteppedConverter>(s), R"({"x":2,"y":3})");
    EXPECT_EQ(read<SteppedConverter>(R"({"x":2,"y":-3})", s).message, "y must not be negative");

    Nothing nothing;
    EXPECT_TRUE(read<NothingConverter>(R"({"any":[1,{"x":2}]})", nothing).ok);
    EXPECT_EQ(write<NothingConverter>(nothing), "{}");

    SteppedHolder holder;
    ASSERT_TRUE(read<SteppedHolderConverter>(R"({"inner":{"x":1,"y":1}})", holder).ok);
    EXPECT_EQ(holder.inner.sum, 2);
    EXPECT_EQ(write<SteppedHolderConverter>(holder), R"({"inner":{"x":1,"y":1}})");
}

}  // namespace
