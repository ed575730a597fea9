#pragma once

// `Date` is the script language's point in time: whole seconds and
// milliseconds since the Unix epoch, with a broken-down time in a zone that is
// worked out afresh by every member that reads it. Its prototype, the script
// class "Date" (id 9300), serves the static functions (`Date.now()`,
// `Date.parse(s)`, `Date.today()` ...) and the members of date values
// (`d.toJSON()`, `d.setDate(n)` ...).
//
// Zones. A script names its zone by defining the variable `TZ`; without one
// the local zone's name (`Date::getLocalTZ`) is used. The names only matter
// through the two hooks below, which the Java bridge installs once, before
// scripts run, to break down and assemble times in a named zone. While the
// hooks are null (as at load) dates use the process's own local time and UTC,
// and `TZ` has no effect.
//
// Ownership and threads: a date is a plain counted object used by one thread
// at a time. The debug time and the hooks are process-wide and unguarded: they
// are set before scripts run.

#include <ctime>

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;
class Principal;

// The build-tm hook: fills `out`, the zone abbreviation (at most 11
// characters) and the offset in minutes east of UTC for the instant `seconds`
// in the named zone (in UTC when `utc`); `zone` may be null.
using JavaBuildTmHook = void (*)(bool utc, const char* zone, time_t seconds, struct tm* out,
                                 char* abbreviation, int* offsetMinutes);
// The build-time hook: stores in *seconds the instant at which the hour,
// minute, second, year, month and day of `in` occur in the named zone.
using JavaBuildTimeHook = void (*)(const char* zone, time_t* seconds, struct tm* in);

// Null at load; filled by the Java bridge when its library object opens.
extern JavaBuildTmHook _java_build_tm;
extern JavaBuildTimeHook _java_build_time;

class Date : public Translatable {
  public:
    static constexpr int kObjectId = 9300;
    static constexpr int kAbbreviationSize = 12;

    // Now: the clock's seconds and milliseconds, or the debug time while set.
    Date();

    // seconds = ms / 1000 truncated toward zero, milliseconds the remainder
    // (so -999 to -1 for a negative time that is not a whole second).
    void setTime(long long ms);
    // Milliseconds since the epoch (seconds * 1000 + milliseconds).
    long long getTime() const { return seconds * 1000 + milliseconds; }

    // Fills the broken-down time, abbreviation and offset for the date's
    // instant, in the script's zone (`TZ`, else the local one) or in UTC.
    // A null parser uses the local zone's name.
    void buildTm(Parser* parser, bool utc);
    // Sets the seconds from the broken-down time, read in the script's zone.
    void buildTime(Parser* parser);

    // "Tue Jan 02 2024 10:00:00 GMT+0100 (CET)" in the script's zone.
    char* toString(Parser* parser) override;
    // "2024-01-02T09:00:00.000Z".
    char* toJSON(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }
    // 0; for another date, *equal is whether seconds and milliseconds match;
    // for anything else *equal is left alone.
    int isEqual(const Principal* principal, bool* equal, const Translatable* other) const override;

    // The name of the local zone: what follows "zoneinfo/" in the target of
    // /etc/localtime ("Europe/Berlin"), else the system's abbreviation. The
    // text stays valid until this thread calls again; never freed.
    static const char* getLocalTZ();

    // While _debug_secs is not -1, new dates take these values instead of the
    // clock. -1 as seconds returns to the clock. For tests and the embedding.
    static void setDebugTime(long secs, int msecs);
    static int _debug_secs;
    static int _debug_msecs;

    // The fields the Java bridge reads directly.
    long long seconds = 0;
    int milliseconds = 0;
    // Valid after buildTm, as the members change it.
    struct tm brokenDown {};
    char abbreviation[kAbbreviationSize] = {};
    int offsetMinutes = 0;

  private:
    // The broken-down time of `wholeSeconds`.
    void fillTm(Parser* parser, bool utc, long long wholeSeconds);
};

// The script class "Date". Static members ignore the object they are called
// on; instance members act on the Date they are called on and, called on
// anything else, get Translatable's answer. Statuses: 48 a missing argument,
// 24 an argument of the wrong type ("setTime", "setDate", "parse") or a
// "format" with a conversion this module does not accept, 49 a "format"
// argument that is not a string, 3 a "format" result longer than 255
// characters. Unknown names go to Translatable::callMemberFn.
class DatePrototype : public Translatable {
  public:
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    // `new Date()`: now. Any argument: 21 and no date.
    int construct(Parser* parser, Any** args, Translatable** object) const override;
    bool isPrototype() const override { return true; }

    // Reads an ISO 8601 calendar date ("2024-01-02T10:00:00.250+01:00",
    // "20240102T100000Z"; without a zone the current local offset applies):
    // 0 and a new reference value to a new Date in *result, or 24 with a
    // trace line at level 5 and no date.
    static int complexParse(Parser* parser, const char* text, Any** result);
};

// Translator of id 9300: dates never travel in messages; -1 for every op.
int DateXlator(MessageBase* m, Translatable** object, int op);

// Registers "Date" (id 9300) with a new DatePrototype. Called by the root
// variable set's one-time registration.
void registerDatePrototype();
