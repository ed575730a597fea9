/*
 * Exercises the Properties list, parsed from a text file, and the process-wide configuration built
 * on it, whose values threads read through the s_get getters. A fixture test works in a temporary
 * directory of its own and often judges behaviour by the text found in the log there. Tests of the
 * process-wide part follow one path: write a file with a chosen modification time, set its path,
 * call s_testVantrelProperties to load it, then look at getters and globals. Because that state
 * belongs to the process, the fixture puts it back before and after a test. The later tests run
 * getters or logging on other threads during reloads or process exit.
 */
#include "runtime/properties.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

namespace fs = std::filesystem;

// Reads the bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string, not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Gives a test a private directory and log file, and undoes changes to process-wide settings that
// would otherwise reach the next test.
class PropertiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "props.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's writable
        // buffer, and dir_ may be taken from tmpl only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        log_ = dir_ / "test.log";
        ASSERT_EQ(setLog(log_.c_str()), 0);
        s_resetVantrelProperties();
        resetGlobals();
    }
    void TearDown() override {
        s_resetVantrelProperties();
        // Undoes the chroot test: with a root still set, later tests' absolute paths would be
        // looked up below a directory that is deleted here.
        s_set_chroot_path(nullptr);
        resetGlobals();
        setLog("");
        fs::remove_all(dir_);
    }
    // Level 3 is INFO, the level a removed log key falls back to. The _nss_workaround flag and the
    // auth group lock are not set back here, so a test should not assume that they are unset.
    static void resetGlobals() {
        for (RelaxedSetting<int>* g : {&_debug_logs, &_debug_ft, &_debug_creds, &_debug_coms, &_debug_netclient,
                       &_debug_domain, &_debug_xpl, &_debug_io, &_debug_java})
            *g = 3;
        _hourlyLogs = false;
        _creds_bufsize = 0;
    }

    // Writes `text` to `name` with the given modification time (seconds), so
    // that tests move the file's clock instead of sleeping.
    fs::path write(const std::string& name, const std::string& text, time_t mtime = 1000000) {
        fs::path p = dir_ / name;
        // Lets `name` hold directories, as the chroot test does with root/etc/vantrel.properties.
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement. The data must be out before
        // the time is set below, as a later flush would move the modification time to the present.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        return p;
    }
    // Reads the whole log again at each call, so counts taken from it cover everything logged
    // since the test began.
    std::string logText() const { return readFile(log_); }

    fs::path dir_;
    fs::path log_;
};

// One file and one lookup in it. The lookup is made even when `loads` is false, which shows what a
// refused file leaves in the list.
struct LoadCase {
    const char* name;
    std::string text;
    bool equalsMode;
    bool loads;
    // Borrowed, as is `value`: both may point into strings local to the test, which must outlive
    // the table.
    const char* key;
    const char* value;  // null: absent
};

TEST_F(PropertiesTest, LoadTable) {
    // The two sides of the key limit: 127 characters are taken, 128 are refused.
    const std::string key127(127, 'k'), key128(128, 'k');
    // "a: " takes 3 characters, so 3 + 4091 gives a line of 4094, the longest accepted here; one
    // more is refused. The expected value is the same string from offset 3.
    const std::string line4094 = "a: " + std::string(4091, 'v');
    const std::string line4095 = "a: " + std::string(4092, 'v');
    // Some rows share a text and differ in the key, to show both what is found and what is not.
    // For a broken file, "a" is kept from before the bad line while "b" after it is absent.
    const LoadCase cases[] = {
        {"comment and blank lines", "# a comment: yes\n\n   \t\nlog_ft: DEBUG\n", false, true,
         "log_ft", "DEBUG"},
        {"indented comment", "   # x: y\n", false, true, "   # x", nullptr},
        {"trailing blanks are kept", "log_ft:DEBUG  \n", false, true, "log_ft", "DEBUG  "},
        {"leading white space of the value skipped", "a:\t \tv\n", false, true, "a", "v"},
        {"indented key keeps its blanks", "  log_ft: DEBUG\n", false, true, "  log_ft", "DEBUG"},
        {"indented key is another key", "  log_ft: DEBUG\n", false, true, "log_ft", nullptr},
        {"blank before the separator is in the key", "a : 1\n", false, true, "a ", "1"},
        {"last duplicate wins", "a: 1\na: 2\n", false, true, "a", "2"},
        {"first separator splits", "a: b: c\n", false, true, "a", "b: c"},
        {"empty value", "a:\n", false, true, "a", ""},
        {"last line without newline", "a: 1\nb: xyz", false, true, "b", "xyz"},
        {"empty file", "", false, true, "a", nullptr},
        {"equals mode drops backslashes", "p=C:\\dir\n", true, true, "p", "C:dir"},
        {"equals mode keeps leading blanks", "p= x\n", true, true, "p", " x"},
        {"equals mode needs an equals sign", "a: 1\n", true, false, "a", nullptr},
        {"broken line keeps what came before", "a: 1\nno separator\nb: 2\n", false, false, "a",
         "1"},
        {"nothing after a broken line", "a: 1\nno separator\nb: 2\n", false, false, "b", nullptr},
        {"key of 127 characters", key127 + ": v\n", false, true, key127.c_str(), "v"},
        {"key of 128 characters refused", "a: 1\n" + key128 + ": v\n", false, false, key128.c_str(),
         nullptr},
        {"line of 4094 characters", line4094 + "\n", false, true, "a", line4094.c_str() + 3},
        {"line of 4095 characters refused", line4095, false, false, "a", nullptr},
        {"equals value of 127 after unescaping", "v=" + std::string(127, 'x') + "\\\\\n", true,
         true, "v", nullptr},
        {"equals value of 128 refused", "v=" + std::string(128, 'x') + "\n", true, false, "v",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = write("case.properties", c.text);
        // A new list for each row, since the file name is reused and entries of an earlier row
        // must not answer the lookup.
        Properties props;
        EXPECT_EQ(props.load(p.c_str(), c.equalsMode), c.loads);
        // This row's null does not mean absent: its expected value is built here instead. The file
        // holds 127 x characters and two backslashes, 129 in all, and fits because the limit
        // applies after the backslashes are dropped.
        if (std::string(c.name) == "equals value of 127 after unescaping") {
            ASSERT_NE(props.getProperty("v"), nullptr);
            EXPECT_EQ(std::string(props.getProperty("v")), std::string(127, 'x'));
            continue;
        }
        const char* got = props.getProperty(c.key);
        if (c.value) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), c.value);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

TEST_F(PropertiesTest, RefusedLinesAreLoggedWithFileAndLine) {
    fs::path p = write("bad.properties", "# c\na: 1\nno separator\n");
    Properties props;
    EXPECT_FALSE(props.load(p.c_str(), false));
    EXPECT_NE(
        logText().find("Expected <key>: <value> in properties file: " + p.string() + " at line 3"),
        std::string::npos);
    p = write("long.properties", "a: 1\n" + std::string(200, 'k') + ": v\n");
    EXPECT_FALSE(props.load(p.c_str(), false));
    EXPECT_NE(logText().find(p.string() + " at line 2"), std::string::npos);
}

TEST_F(PropertiesTest, MissingFileLoadsNothing) {
    Properties props;
    // A missing file counts as success with an empty list, unlike a file with a broken line, which
    // returns false.
    EXPECT_TRUE(props.load((dir_ / "none").c_str(), false));
    EXPECT_EQ(props.first(), nullptr);
}

// Shared by the integer, boolean and level tables; booleans use 0 and 1 in `expected`.
struct ParseCase {
    const char* value;
    bool ok;
    long long expected;  // for ok cases
};

// Only plain digits pass: signs, blanks and exponents are refused. An empty value is 0, and
// leading zeros do not mean octal, so "0042" gives 42. The largest int, 2147483647, is accepted
// and one more is refused.
TEST_F(PropertiesTest, IntegersInTheirEdgeForms) {
    const ParseCase cases[] = {
        {"", true, 0},
        {"0", true, 0},
        {"0042", true, 42},
        {"2147483647", true, 2147483647LL},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        Properties props;
        props.setProperty("n", c.value, 7);
        // Neither an expected result nor the default 5, so a refused value is seen to leave the
        // output alone instead of storing the default.
        int out = -99;
        EXPECT_EQ(props.intFromProperty("n", "ctx", false, &out, 5), c.ok);
        EXPECT_EQ(out, c.ok ? c.expected : -99);
    }
    // One search after the loop is enough, because the refusals of the rows above are all in the
    // same log.
    EXPECT_NE(logText().find("ctx: property n is not an integer value"), std::string::npos);
}

// Boolean words must be wholly lower or wholly upper case, so "True" fails. Level names must be
// upper case, and a level's number, such as "2", is not accepted in place of its name.
TEST_F(PropertiesTest, BooleansAndLevelsInTheirEdgeForms) {
    const ParseCase bools[] = {
        {"on", true, 1},    {"true", true, 1},  {"ON", true, 1},  {"TRUE", true, 1},
        {"off", true, 0},   {"false", true, 0}, {"OFF", true, 0}, {"FALSE", true, 0},
        {"True", false, 0}, {"yes", false, 0},  {"1", false, 0},  {"on ", false, 0},
    };
    for (const auto& c : bools) {
        SCOPED_TRACE(std::string("bool '") + c.value + "'");
        Properties props;
        props.setProperty("b", c.value, 4);
        // The opposite of the default passed below, so a refused value that wrongly stored the
        // default would show.
        bool out = true;
        bool before = out;
        EXPECT_EQ(props.boolFromProperty("b", "ctx", false, &out, false), c.ok);
        EXPECT_EQ(out, c.ok ? c.expected != 0 : before);
    }
    EXPECT_NE(logText().find("ctx. (property = b, line = 4, Use ON, OFF, TRUE, or FALSE)"),
              std::string::npos);

    // "DEBUG  " matters because loading keeps trailing blanks: such a line in a file gives a value
    // that is not a level.
    const ParseCase levels[] = {
        {"TRACE", true, 1},   {"DEBUG", true, 2},    {"INFO", true, 3},
        {"WARNING", true, 4}, {"ERROR", true, 5},    {"CRITICAL", true, 6},
        {"info", false, 0},   {"DEBUG  ", false, 0}, {"2", false, 0},
    };
    for (const auto& c : levels) {
        SCOPED_TRACE(std::string("level '") + c.value + "'");
        Properties props;
        props.setProperty("l", c.value, -1);
        // Outside the levels 1 to 6 and different from the default 3, so an untouched output can
        // be told apart.
        int out = 9;
        EXPECT_EQ(props.levelFromProperty("l", "ctx", false, &out, 3), c.ok);
        EXPECT_EQ(out, c.ok ? c.expected : 9);
    }
    EXPECT_NE(logText().find("ctx. (property = l, line = -1, Use TRACE, DEBUG, INFO, WARNING, "
                             "ERROR or CRICICAL)"),
              std::string::npos);
}

TEST_F(PropertiesTest, AbsentKeysTakeTheDefaultUnlessRequired) {
    Properties props;
    int i = 1;
    bool b = false;
    double d = 0;
    EXPECT_TRUE(props.intFromProperty("x", "ctx", false, &i, 17));
    EXPECT_EQ(i, 17);
    EXPECT_TRUE(props.boolFromProperty("x", "ctx", false, &b, true));
    EXPECT_TRUE(b);
    EXPECT_TRUE(props.doubleFromProperty("x", "ctx", false, &d, 2.5));
    EXPECT_EQ(d, 2.5);
    // Clears the 17 from above. The required lookup must then leave 1, taking neither the old
    // value nor its default 4.
    i = 1;
    EXPECT_FALSE(props.levelFromProperty("x", "ctx", true, &i, 4));
    EXPECT_EQ(i, 1);
    EXPECT_NE(logText().find("ctx: property x is required but was missing"), std::string::npos);
}

// The results fit a list where new entries go to the front and lookup starts there: the later
// "new" hides "old". Copying walks from the front and puts each entry at the front again, which
// reverses the order, so "old" is found first in the copy.
TEST_F(PropertiesTest, CopiesRunInReverseOrderAheadOfOwnEntries) {
    Properties a;
    a.setProperty("k", "old", 1);
    a.setProperty("k", "new", 2);
    Properties copy(a);
    EXPECT_STREQ(copy.getProperty("k"), "old");
    // Copied entries do not carry the line number of their source, which was 1 or 2 here.
    EXPECT_EQ(copy.first()->line, -1);

    Properties own;
    own.setProperty("k", "mine", 3);
    own.setProperty("only", "mine", 3);
    // The copies land in front of the existing entries, so they hide "k" here, while "only" has no
    // rival and stays visible.
    own.copyFrom(&a);
    EXPECT_STREQ(own.getProperty("k"), "old");
    EXPECT_STREQ(own.getProperty("only"), "mine");
    // Before this call "k" reads old, new, mine from the front. Copying in that order to the front
    // leaves "mine" first.
    own.copyFrom(&own);  // walks its own list as it was, and ends
    EXPECT_STREQ(own.getProperty("k"), "mine");
}

// The masking goes by the key's name, in either case and anywhere in it: password, KEY, token,
// secret and passwd are all caught, while log_ft is shown in clear.
TEST_F(PropertiesTest, SecretValuesAreMaskedInTheLog) {
    Properties props;
    props.setProperty("db_password", "hunter2", -1);
    props.setProperty("API_KEY", "k-123", -1);
    props.setProperty("session.token", "t-456", -1);
    props.setProperty("client_secret", "s-789", -1);
    props.setProperty("ldap.passwd", "p-012", -1);
    props.setProperty("log_ft", "DEBUG", -1);
    props.logProperties("pre");
    std::string text = logText();
    for (const char* secret : {"hunter2", "k-123", "t-456", "s-789", "p-012"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The mask is eight stars for a value of seven characters, so it does not give the value's
    // length.
    EXPECT_NE(text.find("pre: db_password = ********"), std::string::npos);
    EXPECT_NE(text.find("pre: log_ft = DEBUG"), std::string::npos);
}

// ---- The process-wide configuration

TEST_F(PropertiesTest, NothingLoadedGivesDefaults) {
    // With nothing loaded there is no set at all, not an empty one, so callers must expect null
    // here.
    EXPECT_EQ(s_getVantrelProperties(), nullptr);
    EXPECT_EQ(s_getIntProperty("a", 7), 7);
    EXPECT_EQ(s_getLevelProperty("a", 2), 2);
    EXPECT_TRUE(s_getBoolProperty("a", true));
    EXPECT_EQ(s_getDoubleProperty("a", 1.5), 1.5);
    // The caller gives the result back through s_freeStringProperty, also when it is the default.
    // A null default comes back as null.
    char* s = s_getStringProperty("a", "dflt");
    EXPECT_STREQ(s, "dflt");
    s_freeStringProperty(s);
    EXPECT_EQ(s_getStringProperty("a", nullptr), nullptr);
}

TEST_F(PropertiesTest, GettersReadTheLoadedFile) {
    fs::path p = write("vantrel.properties",
                       "neg: -5\nempty:\nmixed: True\nloud: ON\nd: 2.5\nbadd: abc\ns: text  \n");
    // The path comes first, since s_testVantrelProperties takes the file from it.
    s_setVantrelPropertiesPath(p.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    ASSERT_NE(s_getVantrelProperties(), nullptr);
    // This getter takes a negative number, unlike intFromProperty, which refuses "-5".
    EXPECT_EQ(s_getIntProperty("neg", 9), 9);
    // A key that is present but empty reads as 0; the default 9 is for absent keys.
    EXPECT_EQ(s_getIntProperty("empty", 9), 0);
    EXPECT_FALSE(s_getBoolProperty("mixed", false));
    EXPECT_TRUE(s_getBoolProperty("loud", false));
    EXPECT_EQ(s_getDoubleProperty("d", 0), 2.5);
    EXPECT_EQ(s_getDoubleProperty("badd", 7), 0.0);  // strtod, unchecked
    char* s = s_getStringProperty("s", nullptr);
    EXPECT_STREQ(s, "text  ");
    s_freeStringProperty(s);
    s = s_getStringProperty("nokey", "d");
    EXPECT_STREQ(s, "d");
    s_freeStringProperty(s);
}

// The callback gets nothing but the properties pointer, so what it saw is kept in globals for the
// test to read.
const Properties* _seenByCallback = nullptr;
int _levelSeenByCallback = 0;
void rememberCallback(const Properties* p) {
    _seenByCallback = p;
    // Copied during the call, because a look at _debug_ft after the reload could not tell whether
    // the level was set before or after the callback ran.
    _levelSeenByCallback = _debug_ft;
}

TEST_F(PropertiesTest, ReloadOnlyWhenTheSecondChanges) {
    fs::path p = write("vantrel.properties", "a: 1\nlog_ft: TRACE\n", 2000000);
    s_setVantrelPropertiesPath(p.c_str());
    _seenByCallback = nullptr;
    ASSERT_TRUE(s_testVantrelProperties(true, rememberCallback));
    // The callback is handed the very set that is current afterwards, not a copy.
    EXPECT_EQ(_seenByCallback, s_getVantrelProperties());
    // The runtime's own settings are applied before the host hears of them.
    EXPECT_EQ(_levelSeenByCallback, 1);
    EXPECT_EQ(s_getIntProperty("a", 0), 1);
    EXPECT_EQ(countOf(logText(), "Reading " + p.string() + ", ..."), 1);

    // Rewritten within the same second: not read.
    write("vantrel.properties", "a: 2\n", 2000000);
    // Cleared so that a callback that is not made can be seen. The check still returns true, since
    // an unchanged file is not a failure.
    _seenByCallback = nullptr;
    EXPECT_TRUE(s_testVantrelProperties(true, rememberCallback));
    EXPECT_EQ(_seenByCallback, nullptr);
    EXPECT_EQ(s_getIntProperty("a", 0), 1);

    write("vantrel.properties", "a: 3\n", 2000001);
    EXPECT_TRUE(s_testVantrelProperties(true, nullptr));
    EXPECT_EQ(s_getIntProperty("a", 0), 3);
    // One message in total over the first load, the skipped check and this reload, so the count
    // covers a real change alone.
    EXPECT_EQ(countOf(logText(), "Config file, " + p.string() + ", has changed"), 1);
    EXPECT_EQ(countOf(logText(), "    vantrel.properties: a = 3"), 1);

    // Any change counts, also one back to an older time (a restored file).
    write("vantrel.properties", "a: 4\n", 1999999);
    EXPECT_TRUE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(s_getIntProperty("a", 0), 4);
}

TEST_F(PropertiesTest, BrokenFileKeepsThePreviousPropertiesAndIsNotReread) {
    fs::path p = write("vantrel.properties", "log_ft: DEBUG\na: 1\n", 3000000);
    s_setVantrelPropertiesPath(p.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    // The valid "a: 2" stands before the broken line. Properties::load would keep it in its own
    // list, but the process-wide set is replaced only by a load that succeeds, so "a" stays 1 and
    // the level stays DEBUG.
    write("vantrel.properties", "a: 2\nbroken\n", 3000001);
    EXPECT_FALSE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(s_getIntProperty("a", 0), 1);
    EXPECT_EQ(_debug_ft, 2);
    EXPECT_EQ(countOf(logText(), "Failed to load " + p.string()), 1);
    // The same broken file is not read again.
    EXPECT_TRUE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(countOf(logText(), "Failed to load"), 1);
}

// A read that fails part-way is not the end of the file: the settings after
// that point would silently return to their defaults.
TEST_F(PropertiesTest, ReadErrorFailsTheLoadAndKeepsThePreviousProperties) {
    fs::path p = write("vantrel.properties", "a: 1\n", 6000000);
    s_setVantrelPropertiesPath(p.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    // Something that opens but cannot be read.
    fs::remove(p);
    // The new directory has the present as its modification time, not 6000000, so the check sees a
    // change and tries to read it.
    fs::create_directory(p);
    EXPECT_FALSE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(s_getIntProperty("a", 0), 1);
    EXPECT_NE(logText().find("Failed to load " + p.string()), std::string::npos);
}

TEST_F(PropertiesTest, MissingFileWarnsOnceAndKeepsWhatWasLoaded) {
    fs::path p = write("vantrel.properties", "a: 1\n");
    s_setVantrelPropertiesPath(p.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    fs::remove(p);
    EXPECT_TRUE(s_testVantrelProperties(false, nullptr));
    // A second check of the same missing file is also a success, but must not repeat the warning
    // counted below.
    EXPECT_TRUE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(countOf(logText(), "Warning: file " + p.string() +
                                     " was not found. All properties set to defaults"),
              1);
    // The loaded set stays in force, so this is 1 and not the default 0.
    EXPECT_EQ(s_getIntProperty("a", 0), 1);
}

TEST_F(PropertiesTest, LogLevelsAndSettingsFollowTheFile) {
    // No key is set to INFO, since that is 3, the value resetGlobals stored, and a level that was
    // never applied would go unnoticed.
    fs::path p = write("vantrel.properties",
                       "log_roll: TRACE\nlog_ft: DEBUG\nlog_creds: WARNING\nlog_coms: ERROR\n"
                       "log_netclient: CRITICAL\nlog_domain: TRACE\nlog_xpl: DEBUG\n"
                       "log_io: WARNING\nlog_java: ERROR\nhourly_logs: on\n"
                       "creds_buffer_size: 65536\nlibnss-sss_creds_workaround: x\n"
                       "auth_group_lock: wheel\n",
                       4000000);
    s_setVantrelPropertiesPath(p.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(_debug_logs, 1);
    EXPECT_EQ(_debug_ft, 2);
    EXPECT_EQ(_debug_creds, 4);
    EXPECT_EQ(_debug_coms, 5);
    EXPECT_EQ(_debug_netclient, 6);
    EXPECT_EQ(_debug_domain, 1);
    EXPECT_EQ(_debug_xpl, 2);
    EXPECT_EQ(_debug_io, 4);
    EXPECT_EQ(_debug_java, 5);
    EXPECT_TRUE(_hourlyLogs);
    EXPECT_EQ(_creds_bufsize, 65536);
    // The value in the file is "x", which is no boolean word, so the workaround does not depend on
    // one.
    EXPECT_TRUE(_nss_workaround);
    // This copy is released with free(), not with s_freeStringProperty.
    char* lock = s_copyAuthGroupLock();
    EXPECT_STREQ(lock, "wheel");
    free(lock);
    EXPECT_NE(logText().find("libnss-sss creds workaround engaged"), std::string::npos);
    EXPECT_NE(logText().find("auth_group_lock: 'wheel'"), std::string::npos);

    // Removed keys return to their defaults, a bad value leaves its global,
    // and the two sticky settings stay.
    write("vantrel.properties", "log_coms: loud\n  log_ft: TRACE\n", 4000001);
    // A bad level is logged but does not fail the reload, so the other settings of the file still
    // take effect.
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(_debug_logs, 3);
    // The file has "  log_ft", which with its blanks is another key. log_ft itself is therefore
    // absent and falls back to 3, not to TRACE.
    EXPECT_EQ(_debug_ft, 3);
    // Still ERROR from the first file: a key that is present with a bad value keeps the old level,
    // while an absent one would give 3.
    EXPECT_EQ(_debug_coms, 5);
    EXPECT_EQ(_debug_java, 3);
    EXPECT_FALSE(_hourlyLogs);
    EXPECT_EQ(_creds_bufsize, 0);
    EXPECT_TRUE(_nss_workaround);
    lock = s_copyAuthGroupLock();
    EXPECT_STREQ(lock, "wheel");
    free(lock);
    EXPECT_NE(logText().find("    vantrel.properties. (property = log_coms"), std::string::npos);

    // An overflowing size is not an integer: the setting stays.
    write("vantrel.properties", "creds_buffer_size: 4294967296\n", 4000002);
    // 4294967296 is 2 to the power 32 and would wrap to 0 in 32 bits. The last reload left 0 here,
    // so another value is needed to show that the setting is not touched.
    _creds_bufsize = 123;
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    EXPECT_EQ(_creds_bufsize, 123);
}

TEST_F(PropertiesTest, ReloadChecksAndReadsTheChrootAdjustedPath) {
    fs::path root = dir_ / "root";
    write("root/etc/vantrel.properties", "where: inside\n");
    ASSERT_EQ(s_set_chroot_path(root.c_str()), 0);
    // This is the path as seen inside the root. The file lies in the test's directory under
    // root/etc, and the default "nowhere" would come back if the root were not applied.
    s_setVantrelPropertiesPath("/etc/vantrel.properties");
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    char* s = s_getStringProperty("where", "nowhere");
    EXPECT_STREQ(s, "inside");
    s_freeStringProperty(s);
}

// Host threads may still read settings while exit() runs the static
// destructors: what the getters lock must outlive them.
TEST(PropertiesExitTest, GettersStayUsableWhileTheProcessExits) {
    // Fixed names instead of the fixture's random directory: the "threadsafe" style below runs the
    // test program again for the child, which must come to the same paths for the parent to read
    // its log.
    const std::string file = testing::TempDir() + "props_exit.properties";
    const std::string log = testing::TempDir() + "props_exit.log";
    std::ofstream(file, std::ios::trunc) << "n: 1\n";
    remove(log.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setLog(log.c_str());
            s_setVantrelPropertiesPath(file.c_str());
            s_testVantrelProperties(false, nullptr);
            _vantrel_assert_enabled = true;
            static std::atomic<int> rounds{0};
            for (int i = 0; i < 4; i++) {
                // The threads loop without end and are detached, so they are still inside the
                // getter when exit() runs. The main thread first waits for 4000 reads in total, to
                // be sure that they are under way.
                std::thread([] {
                    for (;;) {
                        s_getIntProperty("n", 0);
                        rounds++;
                    }
                }).detach();
            }
            while (rounds < 4000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            exit(0);
        },
        testing::ExitedWithCode(0), testing::_);
    // Read in the parent after the child has ended. An exit code of 0 alone would not show an
    // assertion that was merely logged.
    EXPECT_EQ(readFile(log).find("assertion failure"), std::string::npos) << readFile(log);
    remove(log.c_str());
    remove(file.c_str());
}

// Getters on several threads while the file is reloaded again and again: a
// getter must never read a set that a reload has freed.
TEST_F(PropertiesTest, ReloadRacingGettersStress) {
    const int kReloads = 200;
    fs::path p = write("vantrel.properties", "n: 0\ns: v0\n", 5000000);
    s_setVantrelPropertiesPath(p.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    std::atomic<bool> done{false};
    // Readers count failures in an atomic, and the main thread checks the sum once after joining
    // them.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            while (!done.load()) {
                int n = s_getIntProperty("n", -1);
                // Values run from 0 to 200. The default -1 would mean that a reader met a moment
                // with no set or no "n" in it.
                if (n < 0 || n > kReloads) bad++;
                char* s = s_getStringProperty("s", nullptr);
                if (!s || s[0] != 'v') bad++;
                s_freeStringProperty(s);
                // The holder keeps this set alive across reloads, so `v`, which points into it,
                // may be used only while `held` exists.
                auto held = s_holdVantrelProperties();
                const char* v = held ? held->getProperty("s") : nullptr;
                if (!v || v[0] != 'v') bad++;
            }
        });
    }
    // Writing and reloading happen on this one thread, so no reload reads a half-written file. The
    // time moves on by a second per round, because a rewrite within the same second would not be
    // read.
    for (int i = 1; i <= kReloads; i++) {
        write("vantrel.properties", "n: " + std::to_string(i) + "\ns: v" + std::to_string(i) + "\n",
              5000000 + i);
        ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    }
    // Must come before the joins, as the readers leave their loop on nothing else.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(s_getIntProperty("n", -1), kReloads);
}

}  // namespace

namespace {

// Service threads log at the per-area levels while the file is reloaded with
// others: each level and the hourly flag is read by the threads as the reload
// stores it (the thread sanitizer sees a plain access here), and the last
// reload's values stand.
TEST_F(PropertiesTest, LevelsReloadedWhileThreadsLogStress) {
    const int kReloads = 100;
    fs::path p = write("vantrel.properties", "log_coms: INFO\n", 6000000);
    s_setVantrelPropertiesPath(p.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&] {
            while (!done.load()) {
                // The levels are passed straight from the globals, so every call reads one that
                // the main thread may be storing at that moment.
                log(_debug_coms, 1, 0, 0, "coms");
                log(_debug_creds, 1, 0, 0, "creds");
                log(_debug_ft, 1, 0, 0, "ft %d", _hourlyLogs ? 1 : 0);
            }
        });
    }
    for (int i = 1; i <= kReloads; i++) {
        // The two files set different keys, so a reload also returns removed ones to their
        // defaults: odd rounds drop log_ft, even rounds drop log_creds and hourly_logs.
        const bool odd = i % 2 != 0;
        write("vantrel.properties",
              std::string(odd ? "log_coms: ERROR\nlog_creds: TRACE\nhourly_logs: true\n"
                              : "log_coms: DEBUG\nlog_ft: WARNING\n"),
              6000000 + i);
        ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    }
    done = true;
    for (auto& t : threads) t.join();
    // Round 100 is even, so its file stands: log_coms is DEBUG (2) and log_ft is WARNING (4).
    // log_creds and hourly_logs are absent from it and are back at 3 and false.
    EXPECT_EQ(_debug_coms, 2);
    EXPECT_EQ(_debug_ft, 4);
    EXPECT_EQ(_debug_creds, 3);
    EXPECT_FALSE(_hourlyLogs);
}

}  // namespace
