// The converter kit under the OCPP 2.0.1 policy, on a test-only record with every kind of row
#include <cmath>
#include <functional>
#include <limits>

#include "ocpp20_records_support.h"

using namespace ocpp::types;
using namespace ocpp::messages;
using records20::Outcome;
using records20::read;
using records20::write;

namespace {

enum class Colour : std::int32_t { Red, Green, Blue };
const EnumToStringFromString<Colour> ColourHelper({{Colour::Red, "Red"},
                                                   {Colour::Green, "Green"},
                                                   {Colour::Blue, "Blue"}});

struct Leaf {
    Optional<int> n;
    std::vector<int> ids;
};
struct Branch {
    CiStringType<8> tag;
    std::vector<Leaf> leaves;
};
struct Every {
    Colour colour = Colour::Red;
    CiStringType<5> text;
    Optional<CiStringType<10>> note;
    int count = 0;
    Optional<int> extra;
    bool flag = false;
    float decimal = 0.0f;
    Optional<float> limit;
    Optional<double> precise;
    Optional<Colour> shade;
    DateTime at;
    Optional<DateTime> until;
    Optional<Leaf> leaf;
    Leaf base;
    std::vector<Branch> branches;
    std::vector<Branch> extras;
    std::vector<int> ints;
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<Colour> colours;
    std::vector<CiStringType<4>> words;
    /** Texts without a bound */
    std::vector<std::string> names;
};

auto leafRows() { return rows::record(rows::field("n", &Leaf::n), rows::optionalValues("ids", &Leaf::ids)); }
auto branchRows() {
    return rows::record(rows::field("tag", &Branch::tag), rows::list("leaves", &Branch::leaves, leafRows()));
}
struct EveryRows {
    static auto rows() {
        using R = Every;
        return rows::record(
            rows::enumeration("colour", &R::colour, ColourHelper), rows::field("text", &R::text),
            rows::field("note", &R::note), rows::field("count", &R::count), rows::field("extra", &R::extra),
            rows::field("flag", &R::flag), rows::field("decimal", &R::decimal),
            rows::field("limit", &R::limit), rows::field("precise", &R::precise),
            rows::enumeration("shade", &R::shade, ColourHelper), rows::field("at", &R::at),
            rows::field("until", &R::until), rows::object("leaf", &R::leaf, leafRows()),
            rows::object("base", &R::base, leafRows()), rows::list("branches", &R::branches, branchRows()),
            rows::optionalList("extras", &R::extras, branchRows()), rows::optionalValues("ints", &R::ints),
            rows::optionalValues("floats", &R::floats), rows::optionalValues("doubles", &R::doubles),
            rows::optionalEnumerations("colours", &R::colours, ColourHelper),
            rows::optionalTexts("words", &R::words), rows::optionalTexts("names", &R::names));
    }
};
class EveryConverter final : public RecordConverter20<Every, EveryConverter, EveryRows> {};

const std::string MINIMAL =
    R"({"colour":"Red","text":"abc","count":1,"flag":true,"decimal":1.5,"at":"2024-01-31T12:34:56Z","base":{})";
/** The minimal record with more members; "}" closes it */
std::string with(const std::string& members) { return MINIMAL + "," + members + "}"; }
/** The minimal record written back, with members before and after "at" and after "branches" */
std::string minimalWith(const std::string& before_at, const std::string& after_at,
                        const std::string& after_branches) {
    return R"({"colour":"Red","text":"abc","count":1,"flag":true,"decimal":1.5,)" + before_at +
           R"("at":"2024-01-31T12:34:56Z",)" + after_at + R"("base":{},"branches":[])" + after_branches + "}";
}
/** The minimal record without the named members, with others after */
std::string without(const std::vector<std::string>& keys, const std::string& members = "") {
    rapidjson::Document doc;
    doc.Parse((MINIMAL + "}").c_str());
    for (const std::string& key : keys) {
        doc.RemoveMember(key.c_str());
    }
    std::string text = records20::text(doc);
    if (!members.empty()) {
        text.pop_back();
        text += "," + members + "}";
    }
    return text;
}

const std::string NOT_ENUM = " parameter is not a valid enumeration value";
const std::string NOT_DATE = " parameter is not a valid date-time object";

TEST(RecordConverterKit20, ReadAndWrittenBack) {
    struct Case {
        std::string input;
        std::string output;   // written back; "" when the read fails
        std::string message;  // of a false result
        std::string thrown;
    };
    const std::string full =
        R"({"colour":"Blue","text":"abc","note":"n","count":-2,"extra":7,"flag":false,"decimal":230.5,"limit":16.5,)"
        R"("precise":0.1,"shade":"Green","at":"2024-01-31T12:34:56Z","until":"2025-02-01T00:00:00Z","leaf":{"n":3},)"
        R"("base":{"n":4,"ids":[1,2]},"branches":[{"tag":"t","leaves":[{"n":1,"ids":[5]},{}]},{"tag":"u","leaves":[]}],)"
        R"("extras":[{"tag":"e","leaves":[]}],"ints":[-1,2147483647],"floats":[0.5,32.0],"doubles":[0.1],)"
        R"("colours":["Green","Red"],"words":["ab","cd"],"names":[")" +
        std::string(600, 'n') + R"(",""]})";
    const std::vector<Case> cases{
        // An absent required array is written back as []; optional ones only when not empty
        {MINIMAL + "}", MINIMAL + R"(,"branches":[]})", "", ""},
        {full, full, "", ""},
        {with(R"("extras":[],"ints":[],"words":[])"), MINIMAL + R"(,"branches":[]})", "", ""},
        // Decimals widened, not rounded; the largest single-precision value is kept
        {with(R"("limit":0.1)"), minimalWith(R"("limit":0.10000000149011612,)", "", ""), "", ""},
        {with(R"("limit":3.4028235e38,"floats":[-3.4028235e38,5])"),
         minimalWith(R"("limit":3.4028234663852887e38,)", "", R"(,"floats":[-3.4028234663852887e38,5.0])"),
         "", ""},
        {with(R"("limit":16777217)"), minimalWith(R"("limit":16777216.0,)", "", ""), "", ""},
        // Beyond the single-precision range refused, never clamped nor infinite; the first refusal names it
        {with(R"("limit":1e300)"), "", "limit parameter is out of range", ""},
        {with(R"("limit":3.4028236e38)"), "", "limit parameter is out of range", ""},
        {without({"decimal"}, R"("decimal":-1e39)"), "", "decimal parameter is out of range", ""},
        {with(R"("floats":[5,-1e39])"), "", "floats parameter is out of range", ""},
        {with(R"("limit":1e300,"floats":[-1e39])"), "", "limit parameter is out of range", ""},
        {without({"colour"}, R"("colour":"Purple","limit":1e300)"), "", "colour" + NOT_ENUM, ""},
        // An offset is applied
        {with(R"("until":"2024-01-31T12:34:56.789+02:00")"),
         minimalWith("", R"("until":"2024-01-31T10:34:56Z",)", ""), "", ""},
        // Content faults: the first message stands, later plain members are still read
        {without({"colour"}, R"("colour":"Purple")"), "", "colour" + NOT_ENUM, ""},
        {without({"colour"}, R"("colour":"red","shade":"Mauve")"), "", "colour" + NOT_ENUM, ""},
        {with(R"("shade":"")"), "", "shade" + NOT_ENUM, ""},
        {with(R"("colours":["Green","Mauve","Red"])"), "", "colours" + NOT_ENUM, ""},
        {without({"at"}, R"("at":"nope","colours":["Mauve"])"), "", "at" + NOT_DATE, ""},
        {without({"colour"}, R"("colour":"Purple","at":"nope")"), "", "colour" + NOT_ENUM, ""},
        {with(R"("until":"2024-13-01T00:00:00Z")"), "", "until" + NOT_DATE, ""},
        {with(R"("until":null)"), "", "until" + NOT_DATE, ""},
        // After a fault: a missing nested record or date-time is not looked up, a missing plain
        // member still throws, and an array must still be an array
        {without({"colour", "base", "at"}, R"("colour":"Purple")"), "", "colour" + NOT_ENUM, ""},
        {without({"colour"}, R"("colour":"Purple","leaf":5,"branches":[7],"colours":[1])"), "",
         "colour" + NOT_ENUM, ""},
        {without({"text"}, R"("shade":"Mauve")"), "", "", "false"},
        {without({"colour"}, R"("colour":"Purple","branches":{})"), "", "", "IsArray()"},
        {without({"colour"}, R"("colour":"Purple","ints":"1")"), "", "", "IsArray()"},
        // Shapes; null counts as present
        {without({"count"}), "", "", "false"},
        {without({"base"}), "", "", "false"},
        {with(R"("note":null)"), "", "", "IsString()"},
        {with(R"("extra":null)"), "", "", "data_.f.flags & kIntFlag"},
        {with(R"("leaf":null)"), "", "", "IsObject()"},
        {with(R"("extras":null)"), "", "", "IsArray()"},
        {with(R"("shade":1)"), "", "", "IsString()"},
        {with(R"("limit":"1")"), "", "", "IsNumber()"},
        {without({"flag"}, R"("flag":1)"), "", "", "IsBool()"},
        {with(R"("extra":5.0)"), "", "", "data_.f.flags & kIntFlag"},
        {with(R"("extra":1e3)"), "", "", "data_.f.flags & kIntFlag"},
        {with(R"("extra":2147483648)"), "", "", "extra parameter is out of range"},
        {with(R"("ints":[1,2.5])"), "", "", "data_.f.flags & kIntFlag"},
        {with(R"("branches":[{"tag":"x","leaves":[{"ids":[true]}]}])"), "", "", "data_.f.flags & kIntFlag"},
        {with(R"("words":[1])"), "", "", "IsString()"},
        {with(R"("names":["a",null])"), "", "", "IsString()"},
        {with(R"("names":"a")"), "", "", "IsArray()"},
    };
    for (const Case& c : cases) {
        Every record;
        const Outcome out = read<EveryConverter>(c.input, record);
        EXPECT_EQ(out.thrown, c.thrown) << c.input;
        if (!c.thrown.empty()) {
            continue;
        }
        EXPECT_EQ(out.ok, c.message.empty()) << c.input;
        if (out.ok) {
            // A successful read touches neither error string
            EXPECT_EQ(out.code, "preset");
            EXPECT_EQ(out.message, "preset");
            EXPECT_EQ(write<EveryConverter>(record).json, c.output) << c.input;
        } else {
            EXPECT_EQ(out.code, "TypeConstraintViolation") << c.input;
            EXPECT_EQ(out.message, c.message) << c.input;
        }
    }
}

TEST(RecordConverterKit20, WhatAFaultLeavesInTheRecord) {
    // The unknown text keeps the old value; plain members after it are read, checked ones are not
    Every record;
    record.colour = Colour::Blue;
    record.shade = Colour::Blue;
    const Outcome fault = read<EveryConverter>(
        without(
            {"colour"},
            R"("colour":"Purple","note":"later","shade":"Mauve","until":"2024-01-31T00:00:00Z","leaf":{},)"
            R"("branches":[{"tag":"x","leaves":[]}],"ints":[1])"),
        record);
    EXPECT_FALSE(fault.ok);
    EXPECT_EQ(record.colour, Colour::Blue);
    EXPECT_EQ(record.shade.value(), Colour::Blue);
    EXPECT_EQ(record.note.value().str(), "later");
    EXPECT_EQ(record.text.str(), "abc");
    EXPECT_EQ(record.at.str(), "1970-01-01T00:00:00Z");
    EXPECT_FALSE(record.until.isSet());
    EXPECT_FALSE(record.leaf.isSet());
    EXPECT_TRUE(record.branches.empty());
    EXPECT_TRUE(record.ints.empty());

    // An unknown optional text is not marked set; a refused element stays appended as it was
    // made, and the list ends there
    Every shaded;
    EXPECT_FALSE(read<EveryConverter>(with(R"("shade":"Mauve")"), shaded).ok);
    EXPECT_FALSE(shaded.shade.isSet());
    Every listed;
    EXPECT_FALSE(read<EveryConverter>(with(R"("colours":["Green","Mauve","Blue"])"), listed).ok);
    EXPECT_EQ(listed.colours, (std::vector<Colour>{Colour::Green, Colour::Red}));

    // Flags after a throw: an optional enumeration only once its text is found, the others before
    const std::vector<std::pair<std::string, std::function<bool(const Every&)>>> flags{
        {R"("shade":5)", [](const Every& e) { return !e.shade.isSet(); }},
        {R"("extra":"7")", [](const Every& e) { return e.extra.isSet(); }},
        {R"("note":7)", [](const Every& e) { return e.note.isSet(); }},
        {R"("limit":"1")", [](const Every& e) { return e.limit.isSet(); }},
        {R"("leaf":{"n":"1"})", [](const Every& e) { return e.leaf.isSet(); }},
    };
    for (const auto& f : flags) {
        Every e;
        EXPECT_FALSE(read<EveryConverter>(with(f.first), e).thrown.empty()) << f.first;
        EXPECT_TRUE(f.second(e)) << f.first;
    }
}

TEST(RecordConverterKit20, VectorsAreAppendedTo) {
    Every record;
    record.ints = {7};
    record.colours = {Colour::Blue};
    record.branches.resize(1);
    record.branches[0].tag.assign(std::string("old"));
    ASSERT_TRUE(read<EveryConverter>(
                    with(R"("branches":[{"tag":"new","leaves":[]}],"ints":[1,2],"colours":["Red"])"), record)
                    .ok);
    EXPECT_EQ(record.ints, (std::vector<int>{7, 1, 2}));
    EXPECT_EQ(record.colours, (std::vector<Colour>{Colour::Blue, Colour::Red}));
    ASSERT_EQ(record.branches.size(), 2u);
    EXPECT_EQ(record.branches[0].tag.str(), "old");
    EXPECT_EQ(record.branches[1].tag.str(), "new");
}

TEST(RecordConverterKit20, ValuesWithoutAJsonTextFailTheWrite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::function<void(Every&)>> setters{
        [&](Every& e) { e.decimal = nan; },
        [&](Every& e) { e.limit = -inf; },
        [&](Every& e) { e.precise = std::numeric_limits<double>::quiet_NaN(); },
        [&](Every& e) {
            e.floats = {1.0f, inf};
        },
        [&](Every& e) {
            e.leaf = Leaf();
            e.branches.resize(1);
            e.base.n = 1;
            e.extras = {Branch()};
            e.doubles = {nan};
        },
    };
    for (std::size_t i = 0; i < setters.size(); i++) {
        Every record;
        setters[i](record);
        EXPECT_FALSE(write<EveryConverter>(record).ok) << i;
    }
    // A value outside its table is written as the empty text
    Every record;
    record.colour = static_cast<Colour>(7);
    EXPECT_EQ(write<EveryConverter>(record).json.rfind(R"({"colour":"","text":"",)", 0), 0u);
}

}  // namespace
