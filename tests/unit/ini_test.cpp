/*
 * Tests IniFile, an INI reader whose syntax, key case handling, DEFAULT inheritance and %(name)s
 * interpolation follow Python's configparser. IniFile::parse builds a file from text with an
 * optional origin name, and IniFile::load reads from disk, treating an absent file as empty.
 * Values are read through get, get_or, require, get_int, keys and sections. Every failure is a
 * SettingsError whose message names the origin, a line number and a reason. Interpolation is done
 * only when a value is read, so some errors surface on get rather than on parse.
 */
#include "common/ini.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace rigd {
namespace {

// A chain k0 -> k1 -> ... -> k<references> = "end", each value one %(...)s reference deeper.
std::string reference_chain(int references) {
    // reference_chain(2) yields k0 = %(k1)s, k1 = %(k2)s, k2 = end, and reading k0 follows two
    // references. So 10 is the deepest chain accepted, and 11 is the failing case below.
    std::string text = "[s]\n";
    for (int i = 0; i < references; ++i) {
        text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    }
    return text + "k" + std::to_string(references) + " = end\n";
}

// Ten levels k0 -> k1 -> ... -> k10 = `last`, each value naming the next key `fan` times: fan^10 expansions.
std::string reference_fan(int fan, const std::string& last) {
    // With fan 8, reading k0 expands to 8^10 = 1073741824 copies of last. A 100-character last
    // overruns the byte limit. An empty last produces no bytes but still overruns the expansion
    // count, so each limit is reached on its own.
    std::string text = "[s]\n";
    for (int i = 0; i < 10; ++i) {
        text += "k" + std::to_string(i) + " =";
        for (int j = 0; j < fan; ++j) text += " %(k" + std::to_string(i + 1) + ")s";
        text += "\n";
    }
    return text + "k10 = " + last + "\n";
}

// One table row: parse text, then get(section, key) must equal expected.
struct ValueCase {
    std::string name;
    std::string text;
    std::string section;
    std::string key;
    std::optional<std::string> expected;  // nullopt: the key is absent
};

TEST(IniFileValues, ReadsWhatConfigParserReads) {
    // The rows show several rules. Keys are trimmed and lower-cased, so " Key Name " is found as
    // "key name", while inner spaces in values stay. Only the first = or : on a line splits it. #
    // and ; start comments only at the start of a line. A line indented deeper than its key
    // continues that value, keeping inner blank lines and dropping trailing ones.
    const std::vector<ValueCase> cases = {
        {"equals delimiter", "[s]\na = 1\n", "s", "a", "1"},
        {"colon delimiter", "[s]\na: 1\n", "s", "a", "1"},
        {"first delimiter splits", "[s]\nurl = http://h:80/?q=1\n", "s", "url", "http://h:80/?q=1"},
        {"first delimiter splits, colon first", "[s]\nk: a=b\n", "s", "k", "a=b"},
        {"key and value trimmed", "[s]\n \t Key Name  =   v  w \t\n", "s", "key name", "v  w"},
        {"key looked up case-insensitively", "[s]\nMixedCase = v\n", "s", "MIXEDcase", "v"},
        {"section names are case-sensitive", "[S]\na = 1\n", "s", "a", std::nullopt},
        {"empty value", "[s]\na =\n", "s", "a", ""},
        {"full-line comments", "[s]\n#a\n  ;a\n", "s", "a", std::nullopt},
        {"no inline comments", "[s]\na = 1 ; two # three\n", "s", "a", "1 ; two # three"},
        {"continuation line", "[s]\na = first\n  second\nb = 2\n", "s", "a", "first\nsecond"},
        {"continuation of an empty value", "[s]\na =\n  x\n", "s", "a", "\nx"},
        {"blank lines inside a value kept", "[s]\na = one\n\n\n  two\nb = 2\n", "s", "a", "one\n\n\ntwo"},
        {"blank line does not swallow the next key", "[s]\na = one\n\nb = 2\n", "s", "b", "2"},
        {"trailing blank lines dropped", "[s]\na = one\n  two\n\n  \n", "s", "a", "one\ntwo"},
        {"comments inside a value skipped", "[s]\na = one\n  # note\n  ; note\n  two\n", "s", "a", "one\ntwo"},
        {"equally indented keys stay separate", "[s]\n  a = 1\n  b = 2\n", "s", "a", "1"},
        {"indented header continues a value", "[s]\na = 1\n  [t]\n", "s", "a", "1\n[t]"},
        {"indented key after a header is a key", "[s]\na = 1\n[t]\n  b = 2\n", "t", "b", "2"},
        {"note after a header ignored", "[s]  # web server\na = 1\n", "s", "a", "1"},
        {"CRLF line ends", "[s]\r\na = 1\r\n  2\r\n", "s", "a", "1\n2"},
        {"CR line ends", "[s]\ra = 1\r  2\r", "s", "a", "1\n2"},
        {"leading BOM skipped", "\xEF\xBB\xBF[s]\na = 1\n", "s", "a", "1"},
        {"%% is a literal percent", "[s]\na = 100%% sure\n", "s", "a", "100% sure"},
        {"reference to a later key", "[s]\nurl = http://%(host)s:%(port)s/\nhost = h\nport = 80\n", "s", "url",
         "http://h:80/"},
        {"reference name case-insensitive", "[s]\nHost = h\nu = %(HOST)s\n", "s", "u", "h"},
        {"referenced %% stays literal", "[s]\np = 5%%\nu = %(p)s\n", "s", "u", "5%"},
        {"DEFAULT key visible in a section", "[DEFAULT]\nroot = /srv\n[s]\n", "s", "root", "/srv"},
        {"DEFAULT key referenced", "[DEFAULT]\nroot = /srv\n[s]\ndata = %(root)s/d\n", "s", "data", "/srv/d"},
        {"section overrides DEFAULT, also inside DEFAULT values",
         "[DEFAULT]\ndir = %(base)s/x\nbase = /d\n[s]\nbase = /s\n", "s", "dir", "/s/x"},
        {"DEFAULT read directly", "[DEFAULT]\na = 1\n", "DEFAULT", "a", "1"},
        {"DEFAULT may reopen", "[DEFAULT]\na = 1\n[s]\n[DEFAULT]\nb = 2\n", "s", "b", "2"},
        {"no DEFAULT keys for a missing section", "[DEFAULT]\na = 1\n", "nope", "a", std::nullopt},
        {"ten nested references", reference_chain(10), "s", "k0", "end"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A SettingsError becomes a reported failure with its message rather than ending the loop,
        // so later rows still run.
        try {
            EXPECT_EQ(IniFile::parse(c.text).get(c.section, c.key), c.expected);
        } catch (const SettingsError& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
    }
}

// Each row is parsed, then key is read from [s]; the error must name line and contain reason.
struct ErrorCase {
    std::string name;
    std::string text;
    std::string key;  // read from section [s] after parsing, to reach interpolation errors
    int line;         // the line the message must name
    std::string reason;  // and a fragment of why
};

TEST(IniFileErrors, NameTheFileLineAndReason) {
    const std::vector<ErrorCase> cases = {
        {"key without delimiter", "[s]\na = 1\njust words\n", "a", 3, "expected 'key = value'"},
        {"empty key", "[s]\n = v\n", "a", 2, "missing key name"},
        {"key before any section", "# hi\na = 1\n[s]\n", "a", 2, "before any [section]"},
        {"indented key before any section", "  a = 1\n[s]\n", "a", 1, "before any [section]"},
        {"empty header is no header", "[]\na = 1\n", "a", 1, "before any [section]"},
        {"duplicate section", "[s]\na = 1\n[t]\n[s]\n", "a", 4, "already defined on line 1"},
        {"duplicate key, other case", "[s]\nKey = 1\n\nkey = 2\n", "key", 4, "already set on line 2"},
        {"duplicate key across DEFAULT blocks", "[DEFAULT]\na = 1\n[DEFAULT]\na = 2\n[s]\n", "a", 4,
         "already set on line 2"},
        {"missing reference", "[s]\n\na = x%(nope)s\n", "a", 3, "'nope', which is not set"},
        {"lone percent", "[s]\na = 100%\n", "a", 2, "must be followed by"},
        {"percent before another character", "[s]\na = 5%s\n", "a", 2, "must be followed by"},
        {"reference without s", "[s]\nx = 1\na = %(x)d\n", "a", 3, "bad reference"},
        {"empty reference", "[s]\na = %()s\n", "a", 2, "bad reference"},
        {"unclosed reference", "[s]\na = %(x\n", "a", 2, "bad reference"},
        {"error in a referenced value names the key read", "[s]\na = %(b)s\nb = 1%\n", "a", 2, "setting 'a'"},
        {"self reference", "[s]\na = x%(a)s\n", "a", 2, "deeper than 10"},
        {"eleven nested references", reference_chain(11), "k0", 2, "deeper than 10"},
        {"references that multiply into gigabytes", reference_fan(8, std::string(100, 'x')), "k0", 2,
         "more than 1048576 bytes"},
        {"references that multiply into a billion", reference_fan(8, ""), "k0", 2, "more than 100000 times"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The read after parse is needed: syntax errors throw from parse, but interpolation
            // errors only throw from get, and both land in the same catch.
            const std::optional<std::string> value = IniFile::parse(c.text, "/etc/rigd/local.ini").get("s", c.key);
            ADD_FAILURE() << "expected an error, read " << value.value_or("<absent>");
        } catch (const SettingsError& e) {
            const std::string message = e.what();
            // The prefix "origin, line N:" and the reason are searched for separately, so wording
            // around them may vary.
            EXPECT_NE(message.find("/etc/rigd/local.ini, line " + std::to_string(c.line) + ":"), std::string::npos)
                << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

TEST(IniFileErrors, InterpolationErrorsWaitForTheRead) {
    // configparser only expands what is read, so one bad value must not make the whole file unusable.
    const IniFile ini = IniFile::parse("[s]\nbad = 100%\ngood = ok\n");
    // good reads cleanly even though bad would throw, which shows parse does not expand values
    // eagerly.
    EXPECT_EQ(ini.get("s", "good"), "ok");
    EXPECT_THROW(ini.get("s", "bad"), SettingsError);
}

// DEFAULT supplies shared and port, [api] overrides port with its own "Port", and [empty] has no
// keys of its own.
class IniFileAccess : public ::testing::Test {
protected:
    const IniFile ini_ = IniFile::parse(
        "[DEFAULT]\n"
        "shared = d\n"
        "port = 1\n"
        "[api]\n"
        "Port = 8080\n"
        "title = rig\n"
        "[empty]\n",
        "/etc/rigd/local.ini");
};

// DEFAULT is never listed as a section, and section names match case-sensitively, so "API" is
// absent.
TEST_F(IniFileAccess, SectionsExcludeDefault) {
    EXPECT_TRUE(ini_.has_section("api"));
    EXPECT_TRUE(ini_.has_section("empty"));
    EXPECT_FALSE(ini_.has_section("DEFAULT"));
    EXPECT_FALSE(ini_.has_section("API"));
    EXPECT_EQ(ini_.sections(), (std::vector<std::string>{"api", "empty"}));
}

TEST_F(IniFileAccess, KeysListOwnThenUnshadowedDefaults) {
    // A section's own keys come first in file order and lower-cased, followed by DEFAULT keys it
    // does not shadow. In [api], port shadows DEFAULT's port, so only shared is appended.
    EXPECT_EQ(ini_.keys("api"), (std::vector<std::string>{"port", "title", "shared"}));
    EXPECT_EQ(ini_.keys("empty"), (std::vector<std::string>{"shared", "port"}));
    // keys("DEFAULT") lists DEFAULT's own keys even though has_section("DEFAULT") is false.
    EXPECT_EQ(ini_.keys("DEFAULT"), (std::vector<std::string>{"shared", "port"}));
    EXPECT_TRUE(ini_.keys("missing").empty());
}

TEST_F(IniFileAccess, FallbackAndRequire) {
    EXPECT_EQ(ini_.get_or("api", "title", "x"), "rig");
    EXPECT_EQ(ini_.get_or("api", "absent", "x"), "x");
    // require finds keys case-insensitively, so TITLE matches title.
    EXPECT_EQ(ini_.require("api", "TITLE"), "rig");
    try {
        ini_.require("api", "name");
        ADD_FAILURE() << "expected an error";
    } catch (const SettingsError& e) {
        // The exact message has no line number, since a key that was never written has no line to
        // name.
        EXPECT_STREQ(e.what(), "Missing required setting 'name' in section [api] of /etc/rigd/local.ini");
    }
}

TEST_F(IniFileAccess, IntegersOverrideDefaults) {
    EXPECT_EQ(ini_.get_int("api", "port"), 8080);
    // [empty] has no port, so get_int falls back to DEFAULT's 1.
    EXPECT_EQ(ini_.get_int("empty", "port"), 1);
    EXPECT_EQ(ini_.get_int("api", "absent"), std::nullopt);
}

TEST(IniFileGetInt, AcceptsWhatPythonIntAccepts) {
    // A sign, leading zeros and single underscores between digits are accepted, and the result
    // must fit in a signed 64-bit integer. The minimum is written as -...807 - 1 because
    // 9223372036854775808 does not fit in long long.
    const std::vector<std::pair<std::string, long long>> good = {
        {"42", 42},
        {" \t42 ", 42},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"1_000", 1000},
        {"-1_0_0", -100},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", -9223372036854775807LL - 1},
    };
    for (const auto& [text, expected] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(IniFile::parse("[s]\nn = " + text + "\n").get_int("s", "n"), expected);
    }
    // These rows are rejected: underscores at the ends or doubled, a space after the sign, hex or
    // float forms, an empty value, and 2^63, which is one past the maximum.
    const std::vector<std::string> bad = {"",   "abc", "1.5",  "1e3", "0x10", "+",
                                          "- 1", "_1", "1_", "1__0", "1 2", "9223372036854775808"};
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        try {
            IniFile::parse("[s]\n\nn = " + text + "\n", "/etc/rigd/local.ini").get_int("s", "n");
            ADD_FAILURE() << "expected an error";
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find("/etc/rigd/local.ini, line 3: setting 'n' in section [s]"),
                      std::string::npos)
                << e.what();
        }
    }
}

class IniFileLoad : public ::testing::Test {
protected:
    // Each test gets a directory named after the process id and the test name, so concurrent runs
    // and sibling tests never share files. TearDown removes the directory.
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("rigd_ini_test_" + std::to_string(::getpid()) + "_" + test->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(IniFileLoad, MissingFileIsEmpty) {
    const IniFile ini = IniFile::load(dir_ / "absent.ini");
    // origin keeps the given path even when no file exists there.
    EXPECT_EQ(ini.origin(), (dir_ / "absent.ini").string());
    EXPECT_TRUE(ini.sections().empty());
    EXPECT_EQ(ini.get("api", "port"), std::nullopt);
}

TEST_F(IniFileLoad, ReadsFileAndNamesItInErrors) {
    const std::filesystem::path file = dir_ / "local.ini";
    // Bytes are written in binary so that the BOM and CRLF endings reach the reader unchanged.
    // They are handled as in parse, and %(port)s still resolves.
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF[api]\r\nport = 8080\r\nurl = http://x:%(port)s\r\n";
    EXPECT_EQ(IniFile::load(file).get("api", "url"), "http://x:8080");

    // Rewriting the same file with a repeated key makes load itself throw, naming the file and the
    // second port's line.
    std::ofstream(file, std::ios::binary) << "[api]\nport = 1\nport = 2\n";
    try {
        IniFile::load(file);
        ADD_FAILURE() << "expected an error";
    } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(file.string() + ", line 3:"), std::string::npos) << e.what();
    }
}

TEST_F(IniFileLoad, UnreadablePathIsAnError) {
    // A directory stands in for an unreadable file; permission bits would not stop a test run as root.
    try {
        // Opening a directory as a file fails, and the error message must contain the path.
        IniFile::load(dir_);
        ADD_FAILURE() << "expected an error";
    } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(dir_.string()), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace rigd
