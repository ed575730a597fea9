// Dates: parsing, text forms, adjustment, and the two zone paths: the
// process's own zone (no hooks; TZ pinned to UTC, or a POSIX zone east of UTC)
// and a named zone through test hooks standing in for the Java side.

#include "xpl/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "object/any.h"
#include "scriptrun.h"

namespace {

// A zone one hour east of UTC with European summer time; needs no zone files.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

void setProcessZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

Date* dateOf(const Any* value) {
    if (value == nullptr || value->getType() != Any::kReference || value->getRef() == nullptr)
        return nullptr;
    return dynamic_cast<Date*>(value->getRef()->get());
}

// The Java side's zone conversions, for a few fixed-offset zones by name.
struct TestZone {
    const char* name;
    int offsetMinutes;
    const char* abbreviation;
};
const TestZone kTestZones[] = {
    {"Asia/Kolkata", 330, "IST"},
    {"America/Caracas", -240, "VET"},
};
// Zones the hooks were asked for, "(null)" for none.
std::vector<std::string> hookZones;

const TestZone* findTestZone(const char* zone) {
    hookZones.push_back(zone != nullptr ? zone : "(null)");
    for (const TestZone& z : kTestZones) {
        if (zone != nullptr && strcmp(zone, z.name) == 0) return &z;
    }
    return nullptr;
}

void testBuildTm(bool utc, const char* zone, time_t seconds, struct tm* out, char* abbreviation,
                 int* offsetMinutes) {
    const TestZone* z = findTestZone(zone);
    int offset = utc || z == nullptr ? 0 : z->offsetMinutes;
    time_t shifted = seconds + offset * 60;
    gmtime_r(&shifted, out);
    strcpy(abbreviation, utc || z == nullptr ? "GMT" : z->abbreviation);
    *offsetMinutes = offset;
}

void testBuildTime(const char* zone, time_t* seconds, struct tm* in) {
    const TestZone* z = findTestZone(zone);
    struct tm fields {};
    fields.tm_year = in->tm_year;
    fields.tm_mon = in->tm_mon;
    fields.tm_mday = in->tm_mday;
    fields.tm_hour = in->tm_hour;
    fields.tm_min = in->tm_min;
    fields.tm_sec = in->tm_sec;
    *seconds = timegm(&fields) - (z != nullptr ? z->offsetMinutes * 60 : 0);
}

class DateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setProcessZone("UTC");
        registerDatePrototype();
        hookZones.clear();
    }
    void TearDown() override {
        _java_build_tm = nullptr;
        _java_build_time = nullptr;
        Date::setDebugTime(-1, 0);
        setProcessZone("UTC");
    }

    static void installHooks() {
        _java_build_tm = &testBuildTm;
        _java_build_time = &testBuildTime;
    }

    // Evaluates an expression; its text when it is a string, else its text
    // form, or "error <code>" when it fails.
    std::string text(const char* expression) {
        if (!r.eval(expression)) return "error " + std::to_string(r.code());
        Any* v = r.resultValue();
        if (v->getType() == Any::kString && v->getString() != nullptr) return v->getString();
        return r.result();
    }
    // The date an expression gives, or null.
    Date* date(const char* expression) {
        if (!r.eval(expression)) return nullptr;
        return dateOf(r.resultValue());
    }
    // The seconds of the date an expression gives, or the failure's code
    // negated.
    long long secondsOf(const char* expression) {
        Date* d = date(expression);
        if (d == nullptr) return -r.code();
        return d->seconds;
    }

    ScriptRun r;
};

TEST_F(DateTest, ParseReadsCalendarDatesAndRefusesTheRest) {
    struct Row {
        const char* text;
        long long seconds;  // -24: refused
        int milliseconds;
    } rows[] = {
        {"2024-01-02T10:00:00Z", 1704189600, 0},
        {"20240102T100000Z", 1704189600, 0},
        {"2024-01-02T10:00:00.250+01:00", 1704186000, 250},
        {"2024-01-02T10:00:00-05:30", 1704209400, 0},
        {"2024-01-02T10:00Z", 1704189600, 0},
        {"2024-01-02T10:00:00+01", 1704186000, 0},
        {"2024-01-02", 1704153600, 0},             // local midnight (UTC here)
        {"2024-13-01T00:00:00Z", 1735689600, 0},   // months carry, as timegm does
        {"2024-01-101T00:00:00Z", 1712707200, 0},  // a third day digit: day 101 of January
        {"2024-01-02T10:00:00.25Z", -24, 0},
        {"2024-01-02T10:00:00.2500Z", -24, 0},
        {"2024-W01-1", -24, 0},
        {"2024-01-02T10:00:00+0100", -24, 0},
        {"2024-01", -24, 0},
        {"2024-01-02T10", -24, 0},
        {"2024-01-02T10:00:00Z ", -24, 0},
        {"2024-01-02 10:00:00", -24, 0},
        {"", -24, 0},
        {"24-01-02", -24, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string expression = std::string("Date.parse(\"") + row.text + "\")";
        EXPECT_EQ(secondsOf(expression.c_str()), row.seconds);
        if (row.seconds >= 0) {
            Date* d = dateOf(r.resultValue());
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->milliseconds, row.milliseconds);
            EXPECT_STREQ(d->abbreviation, "GMT");
        }
    }
}

TEST_F(DateTest, RefusedTextIsTracedWithTheRestAndTheWholeText) {
    EXPECT_EQ(secondsOf("Date.parse(\"2024-01-02T10:00:00.25Z\")"), -24);
    EXPECT_NE(r.trace().find("Error parsing date at 'Z' in '2024-01-02T10:00:00.25Z'"),
              std::string::npos)
        << r.trace();
    EXPECT_EQ(text("Date.parse()"), "error 48");
    EXPECT_EQ(text("Date.parse(5)"), "error 24");
}

TEST_F(DateTest, TextFormsInUtc) {
    ASSERT_TRUE(r.run("let d = Date.parse(\"2024-01-02T09:05:06Z\");")) << r.error();
    struct Row {
        const char* expression;
        const char* text;
    } rows[] = {
        {"d.toJSON()", "2024-01-02T09:05:06.000Z"},
        {"d.toString()", "Tue Jan 02 2024 09:05:06 GMT+0000 (UTC)"},
        {"d.toGMTString()", "Tue Jan 02 2024 09:05:06 GMT"},
        {"d.toUTCString()", "Tue Jan 02 2024 09:05:06 GMT"},
        {"d.toLocaleDateString()", "01/02/24"},
        {"d.toLocaleString()", "01/02/24 09:05:06 AM"},
        {"d.toLocaleTimeString()", "09:05:06 AM"},
        {"d.format(\"%Y/%j %H:%M %%\")", "2024/002 09:05 %"},
        {"d.format(\"\")", ""},
        {"d.getDate()", "2"},
        {"d.getDay()", "2"},  // the day of the month, like getDate
        {"d.getFullYear()", "error 111"},
        {"Date.getDate()", "error 111"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        EXPECT_EQ(text(row.expression), row.text);
    }
}

TEST_F(DateTest, SetTimeTakesLongMillisecondsOnly) {
    ASSERT_TRUE(r.run("let d = Date.now(); d.setTime(7L);")) << r.error();
    EXPECT_EQ(text("d.toJSON()"), "1970-01-01T00:00:00.007Z");

    ASSERT_TRUE(r.run("d.setTime(-1500L);")) << r.error();
    Date* d = dateOf(r.value("d"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->seconds, -1);
    EXPECT_EQ(d->milliseconds, -500);
    // -1.5 s lies in the second before -1.
    EXPECT_EQ(text("d.toJSON()"), "1969-12-31T23:59:58.500Z");
    EXPECT_EQ(text("d.toString()"), "Wed Dec 31 1969 23:59:58 GMT+0000 (UTC)");

    EXPECT_EQ(text("d.setTime(1500)"), "error 24");
    EXPECT_EQ(text("d.setTime(\"1500\")"), "error 24");
    EXPECT_EQ(text("d.setTime()"), "error 48");
    EXPECT_EQ(d->seconds, -1);
}

TEST_F(DateTest, SetDateCarriesIntoNeighbouringMonthsAndKeepsMilliseconds) {
    struct Row {
        const char* argument;
        const char* json;  // or "error <code>"
    } rows[] = {
        {"15", "2024-01-15T09:00:00.250Z"},
        {"32", "2024-02-01T09:00:00.250Z"},
        {"0", "2023-12-31T09:00:00.250Z"},
        {"4294967297L", "2024-01-01T09:00:00.250Z"},  // low 32 bits: 1
        {"\"3\"", "error 24"},
        {"1.5", "error 24"},
    };
    ASSERT_TRUE(r.run("let d = null;")) << r.error();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        ASSERT_TRUE(r.run("d = Date.parse(\"2024-01-31T09:00:00.250Z\");")) << r.error();
        std::string call = std::string("d.setDate(") + row.argument + ")";
        std::string status = text(call.c_str());
        if (strncmp(row.json, "error", 5) == 0) {
            EXPECT_EQ(status, row.json);
        } else {
            EXPECT_EQ(text("d.toJSON()"), row.json);
        }
    }
    EXPECT_EQ(text("d.setDate()"), "error 48");

    ASSERT_TRUE(r.run("d.setTime(-1500L); d.setDate(1);")) << r.error();
    EXPECT_EQ(text("d.toJSON()"), "1969-12-01T23:59:58.500Z");
}

TEST_F(DateTest, TodayTomorrowYesterdayAreLocalMidnights) {
    // 2024-01-31T15:30:00.123Z: the last day of a month.
    Date::setDebugTime(1706715000, 123);
    EXPECT_EQ(secondsOf("Date.today()"), 1706659200);
    EXPECT_EQ(dateOf(r.resultValue())->milliseconds, 0);
    EXPECT_EQ(secondsOf("Date.tomorrow()"), 1706745600);
    EXPECT_EQ(secondsOf("Date.yesterday()"), 1706572800);
}

TEST_F(DateTest, NowAndConstructionFollowTheDebugTime) {
    Date::setDebugTime(1706715000, 123);
    Date* now = date("Date.now()");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->seconds, 1706715000);
    EXPECT_EQ(now->milliseconds, 123);
    // Values compare dates by their instant (the script's == refuses objects).
    auto valueOf = [this](const char* expression) {
        EXPECT_TRUE(r.eval(expression)) << expression << ": " << r.error();
        return r.resultValue() != nullptr ? Any(*r.resultValue()) : Any();
    };
    Any first = valueOf("Date.now()");
    EXPECT_TRUE(first == valueOf("Date.now()"));
    EXPECT_TRUE(first == valueOf("new Date()"));
    EXPECT_TRUE(first == valueOf("Date.parse(\"2024-01-31T15:30:00.123Z\")"));
    EXPECT_FALSE(first == valueOf("Date.parse(\"2024-01-31T15:30:00Z\")"));
    EXPECT_EQ(text("new Date(5)"), "error 21");

    Date::setDebugTime(-1, 0);
    long long before = time(nullptr);
    Date clock;
    EXPECT_GE(clock.seconds, before);
    EXPECT_LE(clock.seconds, before + 60);
    EXPECT_GE(clock.milliseconds, 0);
    EXPECT_LE(clock.milliseconds, 999);
}

TEST_F(DateTest, FormatIsCheckedAndBounded) {
    ASSERT_TRUE(r.run("let d = Date.parse(\"2024-01-02T09:05:06Z\");")) << r.error();
    std::string longest = "d.format(\"";
    for (int i = 0; i < 127; i++) longest += "%Y";  // 127 * 4 = 508 characters
    longest += "\")";
    std::string years;
    for (int i = 0; i < 63; i++) years += "%Y";  // 252 characters
    std::string fits = "d.format(\"" + years + "\")";
    std::string fitsText;
    for (int i = 0; i < 63; i++) fitsText += "2024";
    // 255 characters is the most a format may give; one more is too long.
    std::string limit = "d.format(\"" + years + "abc\")";
    std::string overLimit = "d.format(\"" + years + "abcd\")";
    struct Row {
        std::string expression;
        std::string text;
    } rows[] = {
        {"d.format(\"%-d.%_m %^a %10Y|%Ey %Od\")", "2. 1 TUE 0000002024|24 02"},
        {fits, fitsText},
        {limit, fitsText + "abc"},
        {overLimit, "error 3"},
        {longest, "error 3"},
        {"d.format()", "error 48"},
        {"d.format(5)", "error 49"},
        {"d.format(\"%Q\")", "error 24"},
        {"d.format(\"100%\")", "error 24"},
        {"d.format(\"%999Y\")", "error 24"},
        {"d.format(\"%n%t\")", "\n\t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression.substr(0, 40));
        EXPECT_EQ(text(row.expression.c_str()), row.text);
    }
}

TEST_F(DateTest, NoHooksUseTheProcessZone) {
    setProcessZone(kCentralEurope);
    // 2024-01-02T09:00:00Z in winter, 2024-07-02T09:00:00Z in summer.
    ASSERT_TRUE(
        r.run("let w = Date.parse(\"2024-01-02T09:00:00Z\");"
              "let s = Date.parse(\"2024-07-02T09:00:00Z\");"))
        << r.error();
    EXPECT_EQ(text("w.toString()"), "Tue Jan 02 2024 10:00:00 GMT+0100 (CET)");
    EXPECT_EQ(text("s.toString()"), "Tue Jul 02 2024 11:00:00 GMT+0200 (CEST)");
    EXPECT_EQ(text("w.toJSON()"), "2024-01-02T09:00:00.000Z");
    EXPECT_EQ(text("w.toLocaleTimeString()"), "10:00:00 AM");

    // Without hooks a script's TZ has no effect.
    ASSERT_TRUE(r.run("let TZ = \"Asia/Kolkata\";")) << r.error();
    EXPECT_EQ(text("w.toString()"), "Tue Jan 02 2024 10:00:00 GMT+0100 (CET)");

    // A date without a zone takes the offset of now, not of that date.
    Date::setDebugTime(1704186000, 0);  // January: +01:00
    EXPECT_EQ(secondsOf("Date.parse(\"2024-07-02\")"), 1719878400 - 3600);
    Date::setDebugTime(1719910800, 0);  // July: +02:00
    EXPECT_EQ(secondsOf("Date.parse(\"2024-01-02\")"), 1704153600 - 7200);

    // Today is local midnight.
    Date::setDebugTime(1706740200, 0);  // 2024-01-31T22:30:00Z, 23:30 local
    EXPECT_EQ(secondsOf("Date.today()"), 1706659200 - 3600);
    EXPECT_EQ(secondsOf("Date.tomorrow()"), 1706745600 - 3600);
}

TEST_F(DateTest, SetDateAcrossADaylightSavingChangeKeepsTheTimeOfDay) {
    setProcessZone(kCentralEurope);
    // 2024-03-01 10:00 CET; the clocks go forward on 2024-03-31.
    ASSERT_TRUE(r.run("let d = Date.parse(\"2024-03-01T10:00:00+01:00\"); d.setDate(31);"))
        << r.error();
    EXPECT_EQ(dateOf(r.value("d"))->seconds, 1711872000);  // 2024-03-31 10:00 CEST
    EXPECT_EQ(text("d.toString()"), "Sun Mar 31 2024 10:00:00 GMT+0200 (CEST)");
}

TEST_F(DateTest, HooksBreakDownInTheZoneTheScriptNames) {
    installHooks();
    ASSERT_TRUE(r.run("let TZ = \"Asia/Kolkata\"; let d = Date.parse(\"2024-01-02T09:00:00Z\");"))
        << r.error();
    EXPECT_EQ(text("d.toString()"), "Tue Jan 02 2024 14:30:00 GMT+0530 (IST)");
    EXPECT_EQ(hookZones.back(), "Asia/Kolkata");
    EXPECT_EQ(text("d.toJSON()"), "2024-01-02T09:00:00.000Z");
    EXPECT_EQ(text("d.toLocaleTimeString()"), "02:30:00 PM");
    EXPECT_EQ(text("d.format(\"%H:%M %Z %z\")"), "14:30 IST +0530");

    // setDate works in the named zone's wall-clock time.
    ASSERT_TRUE(r.run("d = Date.parse(\"2024-01-31T20:00:00Z\"); d.setDate(1);")) << r.error();
    // 2024-02-01 01:30 IST is the broken-down time; day 1 gives 2024-02-01 01:30 IST.
    EXPECT_EQ(text("d.toJSON()"), "2024-01-31T20:00:00.000Z");
    ASSERT_TRUE(r.run("d.setDate(2);")) << r.error();
    EXPECT_EQ(text("d.toJSON()"), "2024-02-01T20:00:00.000Z");

    // A text without a zone takes the hook's offset of now in the named zone.
    EXPECT_EQ(secondsOf("Date.parse(\"2024-01-02\")"), 1704153600 - 330 * 60);
    // Local midnight in the named zone.
    Date::setDebugTime(1706715000, 0);  // 2024-01-31T15:30Z, 21:00 IST
    EXPECT_EQ(secondsOf("Date.today()"), 1706659200 - 330 * 60);

    ASSERT_TRUE(r.run("TZ = \"America/Caracas\";")) << r.error();
    EXPECT_EQ(text("d.toString()"), "Thu Feb 01 2024 16:00:00 GMT-0400 (VET)");
}

TEST_F(DateTest, HooksWithoutAStringTzGetTheLocalZoneName) {
    installHooks();
    ASSERT_TRUE(r.run("let d = Date.parse(\"2024-01-02T09:00:00Z\");")) << r.error();
    hookZones.clear();
    EXPECT_EQ(text("d.toString()"), "Tue Jan 02 2024 09:00:00 GMT+0000 (GMT)");
    ASSERT_EQ(hookZones.size(), 1u);
    EXPECT_EQ(hookZones[0], Date::getLocalTZ());

    // A TZ that is not a string: buildTm uses the local zone, a text without
    // a zone asks the hook with no zone at all.
    ASSERT_TRUE(r.run("let TZ = 5;")) << r.error();
    hookZones.clear();
    EXPECT_EQ(text("d.getDate()"), "2");
    EXPECT_EQ(secondsOf("Date.parse(\"2024-01-02\")"), 1704153600);
    ASSERT_EQ(hookZones.size(), 2u);
    EXPECT_EQ(hookZones[0], Date::getLocalTZ());
    EXPECT_EQ(hookZones[1], "(null)");
}

TEST_F(DateTest, LocalZoneNameComesFromTheLocaltimeLink) {
    const char* zone = Date::getLocalTZ();
    ASSERT_NE(zone, nullptr);
    char target[1024];
    ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        if (const char* at = strstr(target, "zoneinfo/")) {
            EXPECT_STREQ(zone, at + strlen("zoneinfo/"));
            return;
        }
    }
    EXPECT_GT(strlen(zone), 0u);
}

TEST_F(DateTest, EqualityComparesTheInstant) {
    Date a, b;
    a.setTime(1500);
    b.setTime(1500);
    bool equal = false;
    EXPECT_EQ(a.isEqual(nullptr, &equal, &b), 0);
    EXPECT_TRUE(equal);
    b.setTime(1501);
    EXPECT_EQ(a.isEqual(nullptr, &equal, &b), 0);
    EXPECT_FALSE(equal);
    Any notADate(5);
    equal = true;
    EXPECT_EQ(a.isEqual(nullptr, &equal, &notADate), 0);
    EXPECT_TRUE(equal);  // left as the caller set it
    EXPECT_EQ(a.getObjectID(), 9300);
    DatePrototype prototype;
    EXPECT_EQ(prototype.getObjectID(), -1);
    EXPECT_TRUE(prototype.isPrototype());
    Translatable* made = nullptr;
    EXPECT_EQ(DateXlator(nullptr, &made, 1), -1);
    EXPECT_EQ(DateXlator(nullptr, &made, 2), -1);
    EXPECT_EQ(made, nullptr);
}

}  // namespace
