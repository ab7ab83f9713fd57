/*
 * Checks how IniFile parses, stores and converts settings, using small files written for each
 * test. A document gets its path and its store-on-change flag from the constructor or from a
 * successful load(). With the flag on, set() rewrites the file at once, so several tests read the
 * file through a second object while the first is still alive. The last test covers the
 * text-to-type rules of IniFile::Value without any file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/helpers/ini_file.h"

namespace fs = std::filesystem;
using ocpp::helpers::IniFile;

namespace {

// Gives a test an empty directory that is removed afterwards, with helpers to write and read raw
// files in it.
class IniFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("ocpp_ini_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Binary mode keeps "\r" and "\n" exactly as given. The stream closes on return, so the text
    // is on file before the caller loads it. Calling again with the same name replaces the file.
    std::string write(const std::string& text, const std::string& name = "config.ini") {
        std::string path = (m_dir / name).string();
        std::ofstream file(path, std::ios::binary);
        file << text;
        return path;
    }

    static std::string read(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream ss;
        ss << file.rdbuf();
        return ss.str();
    }

    // Works on a copy. Comparing sorted lists keeps the tests independent of the order in which
    // sections and keys are returned.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    fs::path m_dir;
};

}  // namespace

TEST_F(IniFiles, StoreThenLoadGivesTheSameDocument) {
    IniFile ini;
    ini.set("ChargePoint", "ChargePointIdentifier", std::string("CP 001"));
    ini.set("ChargePoint", "ConnectionTimeout", 5000u);
    ini.set("ChargePoint", "TlsAllowSelfSignedCertificates", true);
    ini.set("Ocpp", "HeartbeatInterval", -1);
    ini.set("Ocpp", "Ratio", 0.5);
    // The value contains "=" itself, so it survives only if loading splits the line at the first
    // one.
    ini.set("Ocpp", "Url", std::string("ws://host:8080/ocpp?a=b"));
    ini.set("Empty", "Blank", std::string(""));
    // The empty section name holds the keys that belong to no section.
    ini.set("", "Global", std::string("g"));

    std::string path = (m_dir / "out.ini").string();
    ASSERT_TRUE(ini.store(path));

    IniFile loaded;
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(sorted(loaded.sections()), sorted(ini.sections()));
    for (const auto& section : ini.sections()) {
        EXPECT_EQ(sorted(loaded[section]), sorted(ini[section])) << section;
        for (const auto& key : ini[section]) {
            // Compares as text, since the file keeps no types: 5000u comes back as "5000" and is
            // converted on request.
            EXPECT_EQ(loaded.get(section, key).toString(), ini.get(section, key).toString())
                << section << "/" << key;
        }
    }
    EXPECT_EQ(loaded.get("ChargePoint", "ConnectionTimeout").toUInt(), 5000u);
    EXPECT_TRUE(loaded.get("ChargePoint", "TlsAllowSelfSignedCertificates").toBool());
    EXPECT_EQ(loaded.get("Ocpp", "HeartbeatInterval").toInt(), -1);
    EXPECT_DOUBLE_EQ(loaded.get("Ocpp", "Ratio").toFloat(), 0.5);
    // Keys before the first header are stored under "[]"
    EXPECT_NE(read(path).find("[]\nGlobal=g\n"), std::string::npos);
}

TEST_F(IniFiles, LoadKeepsKeysAndValuesUntrimmed) {
    IniFile ini;
    // Lines split at the first "=" with no trimming: "key = value" gives the key "key " and the
    // value " value". "#" starts a comment only in the first column, so " #x=1" is a key. A
    // repeated [s] adds to the same section, "[]" returns to the unnamed one, and the last line
    // needs no newline.
    ASSERT_TRUE(
        ini.load(write("top=1\n# comment\n\n[s]\nkey = value\na=b=c\n "
                       "#x=1\nwin=1\r\n[s]\nmore=2\n[]\nempty=3\n[t]\nlast=4")));
    EXPECT_EQ(ini.get("", "top").toString(), "1");
    EXPECT_EQ(ini.get("", "empty").toString(), "3");
    EXPECT_EQ(ini.get("s", "key ").toString(), " value");
    // Keys match exactly, blanks included, and a missing key gives an empty value.
    EXPECT_TRUE(ini.get("s", "key").isEmpty());
    EXPECT_EQ(ini.get("s", "a").toString(), "b=c");
    EXPECT_EQ(ini.get("s", " #x").toString(), "1");
    EXPECT_EQ(ini.get("s", "win").toString(), "1\r");
    EXPECT_EQ(ini.get("s", "more").toString(), "2");
    EXPECT_EQ(ini.get("t", "last").toString(), "4");
    // The third argument is returned when the key or its whole section is missing.
    EXPECT_EQ(ini.get("t", "none", IniFile::Value("dflt")).toString(), "dflt");
    EXPECT_EQ(ini.get("nosection", "none", IniFile::Value(7)).toInt(), 7);
    EXPECT_TRUE(ini["nosection"].empty());
}

TEST_F(IniFiles, MalformedFilesFailAndEmptyTheDocument) {
    const std::vector<std::string> malformed = {
        "[s]\n=value\n",     // empty key
        "[s]\n   \n",        // only blanks
        "[s]\r\nkey=1\r\n",  // header with a carriage return
        "[s]\n; comment\n",  // only '#' starts a comment
        "[s\nkey=1\n",       // header without ']'
        "[\n",               // a lone '['
        "[s]\nno equal sign\n",
    };
    for (const auto& text : malformed) {
        IniFile ini;
        // Old content shows that a failed parse empties the document, including what stood there
        // before the load.
        ini.set("old", "k", std::string("v"));
        // The flag is passed as true, so the refusal of store() below comes from the missing path
        // and not from the flag.
        EXPECT_FALSE(ini.load(write(text), true)) << text;
        EXPECT_TRUE(ini.sections().empty()) << text;
        EXPECT_FALSE(ini.store()) << "no path recorded after a failed load";
    }
}

TEST_F(IniFiles, MissingFileKeepsTheDocument) {
    IniFile ini;
    ASSERT_TRUE(ini.load(write("[s]\nk=v\n"), true));
    // Passes false on purpose: had the failed load taken over its arguments, store() below would
    // refuse.
    EXPECT_FALSE(ini.load((m_dir / "missing.ini").string(), false));
    EXPECT_EQ(ini.get("s", "k").toString(), "v");
    EXPECT_TRUE(ini.store()) << "path and flag of the first load are kept";
}

TEST_F(IniFiles, StoreOnChangeWritesEverySet) {
    std::string path = write("[s]\nk=v\n");
    IniFile ini(path, true);
    // The file is written inside this call, so the second object already sees 42 while ini is
    // still open.
    ini.set("s", "n", 42);
    IniFile reread(path);
    EXPECT_EQ(reread.get("s", "n").toInt(), 42);
    EXPECT_EQ(reread.get("s", "k").toString(), "v");

    // Without the flag nothing is written back
    IniFile plain(path, false);
    plain.set("s", "n", 43);
    // Still 42 and not 43: the change stayed in memory. store() without a path also refuses when
    // the flag is off.
    EXPECT_EQ(IniFile(path).get("s", "n").toInt(), 42);
    EXPECT_FALSE(plain.store());

    // clear() keeps path and flag
    ini.clear();
    EXPECT_TRUE(ini.sections().empty());
    // The set() after clear() rewrites the whole file, so section s is gone from it and only x
    // remains.
    ini.set("x", "y", std::string("z"));
    IniFile after(path);
    EXPECT_EQ(after.sections(), std::vector<std::string>({"x"}));
}

TEST_F(IniFiles, NewlinesAreRefusedSoTheFileStaysLoadable) {
    std::string path = write("[s]\nk=v\n");
    IniFile ini(path, true);
    // Written out, this value would spill onto a second line, "[x]", and be read back as a section
    // header.
    EXPECT_FALSE(ini.set("s", "url", std::string("ws://a\n[x]")));
    // This key would leave a line "two" without an equal sign, which makes the whole file fail to
    // load.
    EXPECT_FALSE(ini.set("s", "two\nlines", std::string("v")));
    EXPECT_FALSE(ini.set("new\nsection", "k", std::string("v")));
    // A lone carriage return is allowed because lines end at "\n" only; it comes back as part of
    // the value.
    EXPECT_TRUE(ini.set("s", "cr", std::string("1\r")));
    // The refused calls leave nothing behind, neither a key nor the new section.
    EXPECT_EQ(sorted(ini["s"]), (std::vector<std::string>{"cr", "k"}));
    EXPECT_EQ(ini.sections(), std::vector<std::string>({"s"}));

    IniFile reread;
    ASSERT_TRUE(reread.load(path));
    EXPECT_EQ(reread.get("s", "k").toString(), "v");
    EXPECT_EQ(reread.get("s", "cr").toString(), "1\r");
}

TEST_F(IniFiles, StoreReportsAFailedWrite) {
    IniFile ini;
    // 64 KiB is more than a stream usually buffers, so data reaches the device during the write
    // and not just at the closing flush.
    ini.set("s", "k", std::string(64 * 1024, 'x'));
    // On Linux, /dev/full can be opened but fails writes as a full disk would.
    EXPECT_FALSE(ini.store("/dev/full"));
    EXPECT_FALSE(ini.store((m_dir / "missing" / "out.ini").string()));
    // The same document stores well here, so the failures above came from the targets. A missing
    // directory is not created.
    EXPECT_TRUE(ini.store((m_dir / "out.ini").string()));
}

TEST(IniFileValue, TypedViewsAndTests) {
    // One text with the expected answers of the four tests and two of the conversions; toBool() is
    // checked against the text itself.
    struct Case {
        const char* text;
        bool is_int;
        bool is_uint;
        bool is_float;
        bool is_bool;
        int to_int;
        double to_float;
    };
    // The tests judge the whole text, the conversions take what they can from its start. "12abc"
    // is no integer, yet toInt() gives 12; "1e3" is not a float by isFloat(), yet toFloat() gives
    // 1000 and toInt() stops at 1. Code that must reject bad input has to call the test first.
    const std::vector<Case> cases = {
        {"42", true, true, true, false, 42, 42.0},      {"-42", true, false, true, false, -42, -42.0},
        {"-", true, false, true, false, 0, 0.0},        {"", false, false, false, false, 0, 0.0},
        {"3.5", false, false, true, false, 3, 3.5},     {"5.", false, false, true, false, 5, 5.0},
        {".5", false, false, true, false, 0, 0.5},      {"1.2.3", false, false, false, false, 1, 1.2},
        {"1e3", false, false, false, false, 1, 1000.0}, {"+1", false, false, false, false, 1, 1.0},
        {" 7", false, false, false, false, 7, 7.0},     {"12abc", false, false, false, false, 12, 12.0},
        {"true", false, false, false, true, 0, 0.0},    {"false", false, false, false, true, 0, 0.0},
        {"True", false, false, false, false, 0, 0.0},
    };
    for (const auto& c : cases) {
        IniFile::Value v(c.text);
        EXPECT_EQ(v.isInt(), c.is_int) << c.text;
        EXPECT_EQ(v.isUInt(), c.is_uint) << c.text;
        EXPECT_EQ(v.isFloat(), c.is_float) << c.text;
        EXPECT_EQ(v.isBool(), c.is_bool) << c.text;
        EXPECT_EQ(v.toInt(), c.to_int) << c.text;
        EXPECT_DOUBLE_EQ(v.toFloat(), c.to_float) << c.text;
        // Only the exact text "true" is true; "True" and "1" are not.
        EXPECT_EQ(v.toBool(), std::string(c.text) == "true") << c.text;
    }

    EXPECT_EQ(IniFile::Value(0.5).toString(), "0.5");
    EXPECT_EQ(IniFile::Value(32.0).toString(), "32");
    // Doubles keep six significant digits, so 1234567 loses its last one. The text also has an
    // exponent, which isFloat() does not accept.
    EXPECT_EQ(IniFile::Value(1234567.0).toString(), "1.23457e+06");
    EXPECT_FALSE(IniFile::Value(1234567.0).isFloat());
    EXPECT_EQ(IniFile::Value(-3).toString(), "-3");
    EXPECT_EQ(IniFile::Value(4294967295u).toUInt(), 4294967295u);
    EXPECT_EQ(IniFile::Value(false).toString(), "false");
    EXPECT_TRUE(IniFile::Value("x") == std::string("x"));
    EXPECT_TRUE(IniFile::Value("x") != std::string("X"));
    // A null pointer is refused with an exception and not treated as empty text.
    EXPECT_THROW(IniFile::Value(static_cast<const char*>(nullptr)), std::logic_error);
}
