#include "xpl/date.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "object/any.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

JavaBuildTmHook _java_build_tm = nullptr;
JavaBuildTimeHook _java_build_time = nullptr;

int Date::_debug_secs = -1;
int Date::_debug_msecs = -1;

namespace {

constexpr int kMissingOrBufferTooSmall = 3;
constexpr int kNotImplemented = 21;
constexpr int kIllegalArgument = 24;
constexpr int kMissingArguments = 48;
constexpr int kNotConvertible = 49;

// Rows of the member-name table.
enum Member {
    kParse = 25,
    kGetDate = 28,
    kGetDay = 29,
    kNow = 39,
    kToday = 40,
    kTomorrow = 41,
    kYesterday = 42,
    kToJSON = 43,
    kToGMTString = 45,
    kToLocaleDateString = 47,
    kToLocaleString = 49,
    kToLocaleTimeString = 50,
    kToUTCString = 52,
    kFormat = 53,
    kSetDate = 54,
    kSetTime = 55,
};

// The fixed formats fit this buffer; a script's format is cut at kFormatLimit.
constexpr size_t kFixedBuffer = 132;
constexpr size_t kFormatLimit = 255;
// A checked format has at most kFormatLimit characters and widths of at most
// two digits, so its text stays far below this; what lands between
// kFormatLimit and here is refused as too long rather than cut.
constexpr size_t kFormatScratch = 16384;

bool is(const char* name, Member row) {
    return strcmp(name, Parser::_strings[row]) == 0;
}

// The value of "TZ" in the parser's current scope, or null when none.
const Any* zoneVariable(Parser* parser) {
    if (parser == nullptr) return nullptr;
    AbstractVarSet* scope = parser->getCurrentScope();
    return scope != nullptr ? scope->get("TZ") : nullptr;
}

const char* stringText(const Any* value) {
    if (value == nullptr || value->isEncoded() || value->getType() != Any::kString) return nullptr;
    return value->getString();
}

// The zone of a script: the text of "TZ" when it holds a non-empty string,
// else the local zone.
const char* scriptZone(Parser* parser) {
    const char* text = stringText(zoneVariable(parser));
    return text != nullptr && text[0] != '\0' ? text : Date::getLocalTZ();
}

// The instant as whole seconds rounded down and the milliseconds within that
// second (0 to 999), so that a time before the epoch that is not a whole
// second breaks down to the second it lies in.
long long floorSeconds(const Date& d) {
    return d.milliseconds < 0 ? d.seconds - 1 : d.seconds;
}
int floorMilliseconds(const Date& d) {
    return d.milliseconds < 0 ? d.milliseconds + 1000 : d.milliseconds;
}

char* formatFixed(const struct tm& tm, const char* format) {
    char buffer[kFixedBuffer];
    if (strftime(buffer, sizeof buffer, format, &tm) == 0) buffer[0] = '\0';
    return strdup(buffer);
}

Any* newDateValue(Date* date) {
    return new Any(static_cast<Translatable*>(date));
}

Any* takeText(char* text) {
    Any* value = new Any(text);
    free(text);
    return value;
}

// A script's strftime format is accepted only when every "%" starts a
// conversion the C library documents: optional flags, a width of at most two
// digits, an optional E or O modifier and a conversion letter. Anything else
// (an unknown letter, a lone "%" at the end, a huge width) is refused, so the
// library never sees a conversion whose behaviour is left to it.
bool checkedFormat(const char* format) {
    if (strlen(format) > kFormatLimit) return false;
    static const char kConversions[] = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ%";
    for (const char* p = format; *p != '\0'; p++) {
        if (*p != '%') continue;
        p++;
        while (*p != '\0' && strchr("_-0^#", *p) != nullptr) p++;
        for (int digits = 0; *p >= '0' && *p <= '9'; digits++, p++) {
            if (digits == 2) return false;
        }
        if (*p == 'E' || *p == 'O') p++;
        if (*p == '\0' || strchr(kConversions, *p) == nullptr) return false;
    }
    return true;
}

class DateText {
  public:
    explicit DateText(const char* text) : _p(text) {}

    // `count` ASCII digits as a number; false (nothing consumed past the first
    // non-digit) otherwise.
    bool digits(int count, int* out) {
        int value = 0;
        for (int i = 0; i < count; i++) {
            if (!isDigit()) return false;
            value = value * 10 + (*_p - '0');
            _p++;
        }
        *out = value;
        return true;
    }
    bool isDigit() const { return *_p >= '0' && *_p <= '9'; }
    bool skip(char c) {
        if (*_p != c) return false;
        _p++;
        return true;
    }
    char peek() const { return *_p; }
    const char* rest() const { return _p; }

  private:
    const char* _p;
};

// The local offset in minutes at the current time, for a date text without a
// zone.
int currentLocalOffset(Parser* parser) {
    Date now;
    if (parser != nullptr && _java_build_tm != nullptr) {
        const Any* tz = zoneVariable(parser);
        const char* zone = tz == nullptr ? Date::getLocalTZ() : stringText(tz);
        struct tm tm {};
        char abbreviation[Date::kAbbreviationSize] = {};
        int offset = 0;
        _java_build_tm(false, zone, static_cast<time_t>(now.seconds), &tm, abbreviation, &offset);
        return offset;
    }
    time_t t = static_cast<time_t>(now.seconds);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff / 60);
}

}  // namespace

Date::Date() {
    if (_debug_secs != -1) {
        seconds = _debug_secs;
        milliseconds = _debug_msecs;
        return;
    }
    struct timeval now {};
    gettimeofday(&now, nullptr);
    seconds = now.tv_sec;
    milliseconds = static_cast<int>(now.tv_usec / 1000);
}

void Date::setTime(long long ms) {
    seconds = ms / 1000;
    milliseconds = static_cast<int>(ms - seconds * 1000);
}

void Date::setDebugTime(long secs, int msecs) {
    _debug_secs = static_cast<int>(static_cast<unsigned int>(secs));
    _debug_msecs = msecs;
}

const char* Date::getLocalTZ() {
    // Each thread has its own buffer, so a caller's text is never rewritten
    // under it by another thread.
    static thread_local char zone[256];
    char target[1024];
    ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        if (const char* at = strstr(target, "zoneinfo/")) {
            snprintf(zone, sizeof zone, "%s", at + strlen("zoneinfo/"));
            return zone;
        }
    }
    static std::once_flag tzsetOnce;
    std::call_once(tzsetOnce, [] { tzset(); });
    return daylight != 0 ? tzname[1] : tzname[0];
}

void Date::buildTm(Parser* parser, bool utc) {
    fillTm(parser, utc, floorSeconds(*this));
}

void Date::fillTm(Parser* parser, bool utc, long long wholeSeconds) {
    brokenDown = {};
    memset(abbreviation, 0, sizeof abbreviation);
    offsetMinutes = 0;
    time_t t = static_cast<time_t>(wholeSeconds);
    if (_java_build_tm != nullptr) {
        _java_build_tm(utc, scriptZone(parser), t, &brokenDown, abbreviation, &offsetMinutes);
        // What the hook leaves is used as it is, but the text stays bounded
        // and "%Z" / "%z" of a script's format show the hook's zone.
        abbreviation[kAbbreviationSize - 1] = '\0';
        brokenDown.tm_zone = abbreviation;
        brokenDown.tm_gmtoff = static_cast<long>(offsetMinutes) * 60;
        return;
    }
    struct tm* done = utc ? gmtime_r(&t, &brokenDown) : localtime_r(&t, &brokenDown);
    if (done == nullptr) {
        // A year beyond what the C library can hold: leave a cleared time.
        brokenDown = {};
        return;
    }
    snprintf(abbreviation, sizeof abbreviation, "%s",
             brokenDown.tm_zone != nullptr ? brokenDown.tm_zone : "");
    offsetMinutes = static_cast<int>(brokenDown.tm_gmtoff / 60);
}

void Date::buildTime(Parser* parser) {
    if (_java_build_time != nullptr) {
        time_t t = static_cast<time_t>(seconds);
        _java_build_time(scriptZone(parser), &t, &brokenDown);
        seconds = t;
        return;
    }
    // Daylight saving time is worked out for the new wall-clock time: a day
    // moved across a change of offset keeps its time of day.
    struct tm local = brokenDown;
    local.tm_isdst = -1;
    seconds = mktime(&local);
}

char* Date::toString(Parser* parser) {
    buildTm(parser, false);
    char when[kFixedBuffer];
    if (strftime(when, sizeof when, "%a %b %d %Y %H:%M:%S", &brokenDown) == 0) when[0] = '\0';
    long long offset = offsetMinutes;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[kFixedBuffer + 64];
    snprintf(text, sizeof text, "%s GMT%c%02lld%02lld (%s)", when, sign, offset / 60, offset % 60,
             abbreviation);
    return strdup(text);
}

char* Date::toJSON(Parser* parser) {
    buildTm(parser, true);
    char when[kFixedBuffer];
    if (strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &brokenDown) == 0) when[0] = '\0';
    char text[kFixedBuffer + 16];
    snprintf(text, sizeof text, "%s.%03dZ", when, floorMilliseconds(*this));
    return strdup(text);
}

int Date::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    if (other == nullptr || other->getObjectID() != kObjectId) return 0;
    const Date* d = dynamic_cast<const Date*>(other);
    if (d == nullptr) return 0;
    *equal = floorSeconds(*d) == floorSeconds(*this) &&
             floorMilliseconds(*d) == floorMilliseconds(*this);
    return 0;
}

int DatePrototype::construct(Parser*, Any** args, Translatable** object) const {
    if (args != nullptr && args[0] != nullptr) return kNotImplemented;
    *object = new Date();
    return 0;
}

int DatePrototype::complexParse(Parser* parser, const char* text, Any** result) {
    *result = nullptr;
    if (text == nullptr) return kIllegalArgument;
    DateText in(text);
    int year = 0, month = 0, day = 0, hours = 0, minutes = 0, secs = 0, millis = 0;
    int zoneMinutes = 0;
    bool zoned = false;
    bool ok = [&] {
        if (!in.digits(4, &year)) return false;
        in.skip('-');
        if (in.peek() == 'W') return false;  // week dates are not read
        if (!in.digits(2, &month)) return false;
        in.skip('-');
        if (!in.digits(2, &day)) return false;
        if (in.isDigit()) {
            int third = 0;
            in.digits(1, &third);
            day = day * 10 + third;
        }
        if (in.skip('T')) {
            if (!in.digits(2, &hours)) return false;
            in.skip(':');
            if (!in.digits(2, &minutes)) return false;
            in.skip(':');
            if (in.isDigit()) {
                if (!in.digits(2, &secs)) return false;
                if (in.skip('.') && !in.digits(3, &millis)) return false;
            }
        }
        if (in.skip('Z')) {
            zoned = true;
        } else if (in.peek() == '+' || in.peek() == '-') {
            int sign = in.peek() == '-' ? -1 : 1;
            in.skip(in.peek());
            int zoneHours = 0, zoneMins = 0;
            if (!in.digits(2, &zoneHours)) return false;
            if (in.skip(':') && !in.digits(2, &zoneMins)) return false;
            zoneMinutes = sign * (zoneHours * 60 + zoneMins);
            zoned = true;
        }
        return in.peek() == '\0';
    }();
    if (!ok) {
        if (parser != nullptr)
            parser->printf(5, "Error parsing date at '%s' in '%s'\n", in.rest(), text);
        return kIllegalArgument;
    }
    if (!zoned) zoneMinutes = currentLocalOffset(parser);

    auto* date = new Date();
    date->brokenDown = {};
    date->brokenDown.tm_year = year - 1900;
    date->brokenDown.tm_mon = month - 1;
    date->brokenDown.tm_mday = day;
    date->brokenDown.tm_hour = hours;
    date->brokenDown.tm_min = minutes;
    date->brokenDown.tm_sec = secs;
    date->milliseconds = millis;
    time_t t = timegm(&date->brokenDown);
    date->offsetMinutes = zoneMinutes;
    date->seconds = static_cast<long long>(t) - static_cast<long long>(zoneMinutes) * 60;
    snprintf(date->abbreviation, sizeof date->abbreviation, "GMT");
    *result = newDateValue(date);
    return 0;
}

int DatePrototype::callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                                Any** args) {
    if (name == nullptr) return Translatable::callMemberFn(parser, result, self, name, args);
    *result = nullptr;
    Any* arg = args != nullptr ? args[0] : nullptr;

    // Static members.
    if (is(name, kNow)) {
        *result = newDateValue(new Date());
        return 0;
    }
    if (is(name, kToday) || is(name, kTomorrow) || is(name, kYesterday)) {
        auto* date = new Date();
        date->milliseconds = 0;
        date->buildTm(parser, false);
        date->brokenDown.tm_hour = 0;
        date->brokenDown.tm_min = 0;
        date->brokenDown.tm_sec = 0;
        if (is(name, kTomorrow)) date->brokenDown.tm_mday++;
        if (is(name, kYesterday)) date->brokenDown.tm_mday--;
        date->buildTime(parser);
        *result = newDateValue(date);
        return 0;
    }
    if (is(name, kParse)) {
        if (arg == nullptr) return kMissingArguments;
        char* text = nullptr;
        if (!arg->convertToString(text) || text == nullptr) {
            free(text);
            return kIllegalArgument;
        }
        int status = complexParse(parser, text, result);
        free(text);
        return status;
    }

    // Instance members.
    auto* date = dynamic_cast<Date*>(self);
    bool instanceMember = is(name, kSetTime) || is(name, kSetDate) || is(name, kGetDate) ||
                          is(name, kGetDay) || is(name, kToJSON) || is(name, kToGMTString) ||
                          is(name, kToUTCString) || is(name, kToLocaleDateString) ||
                          is(name, kToLocaleString) || is(name, kToLocaleTimeString) ||
                          is(name, kFormat);
    if (date == nullptr || !instanceMember)
        return Translatable::callMemberFn(parser, result, self, name, args);

    if (is(name, kSetTime)) {
        if (arg == nullptr) return kMissingArguments;
        if (arg->isEncoded() || arg->getType() != Any::kInt64) return kIllegalArgument;
        date->setTime(arg->getInt64());
        return 0;
    }
    if (is(name, kSetDate)) {
        if (arg == nullptr) return kMissingArguments;
        int day = 0;
        if (arg->isEncoded()) return kIllegalArgument;
        if (arg->getType() == Any::kInt32) {
            day = arg->getInt32();
        } else if (arg->getType() == Any::kInt64) {
            day = static_cast<int>(static_cast<unsigned int>(arg->getInt64()));
        } else {
            return kIllegalArgument;
        }
        // The milliseconds stay; the time is broken down at the second the
        // instant lies in, so a time before the epoch keeps its fraction.
        int fraction = floorMilliseconds(*date);
        date->buildTm(parser, false);
        date->brokenDown.tm_mday = day;
        date->buildTime(parser);
        date->milliseconds = fraction;
        return 0;
    }
    if (is(name, kGetDate) || is(name, kGetDay)) {
        date->buildTm(parser, false);
        *result = new Any(date->brokenDown.tm_mday);
        return 0;
    }
    if (is(name, kToJSON)) {
        *result = takeText(date->toJSON(parser));
        return 0;
    }
    if (is(name, kToGMTString) || is(name, kToUTCString)) {
        date->buildTm(parser, true);
        *result = takeText(formatFixed(date->brokenDown, "%a %b %d %Y %H:%M:%S GMT"));
        return 0;
    }
    if (is(name, kToLocaleDateString) || is(name, kToLocaleString) ||
        is(name, kToLocaleTimeString)) {
        const char* format = is(name, kToLocaleDateString) ? "%x"
                             : is(name, kToLocaleString)   ? "%x %I:%M:%S %p"
                                                           : "%I:%M:%S %p";
        date->buildTm(parser, false);
        *result = takeText(formatFixed(date->brokenDown, format));
        return 0;
    }
    // "format"
    if (arg == nullptr) return kMissingArguments;
    char* format = nullptr;
    if (!arg->convertToString(format) || format == nullptr) {
        free(format);
        return kNotConvertible;
    }
    if (!checkedFormat(format)) {
        free(format);
        return kIllegalArgument;
    }
    date->buildTm(parser, false);
    auto* scratch = static_cast<char*>(malloc(kFormatScratch));
    if (scratch == nullptr) {
        free(format);
        return kMissingOrBufferTooSmall;
    }
    size_t n = strftime(scratch, kFormatScratch, format, &date->brokenDown);
    free(format);
    if (n > kFormatLimit) {
        free(scratch);
        return kMissingOrBufferTooSmall;
    }
    if (n == 0) scratch[0] = '\0';
    *result = new Any(scratch);
    free(scratch);
    return 0;
}

int DateXlator(MessageBase*, Translatable**, int) {
    return -1;
}

void registerDatePrototype() {
    auto* prototype = new DatePrototype();
    Parser::registerObject(Date::kObjectId, "Date", prototype, false);
    // Already registered: the registry did not take this one.
    if (prototype->useCount() == 0) delete prototype;
}
