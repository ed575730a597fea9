// Logging and assertions.
//
// Every part of the module writes its diagnostic lines through three front ends
// that differ only in how they decide whether a line is written: `log(err, ...)`
// always writes, `log(level, err, id, ...)` compares with `_log_level`, and
// `log(areaLevel, level, err, id, ...)` compares with the caller's area global
// (`_debug_coms` and the like). One writer, `__log`, formats the line and appends
// it to the current target: a daily or hourly file in the log directory, one fixed
// file, or standard output. A line looks like
//
//     12:03:04.005: 000000000000001f: text
//         2 No such file or directory
//
// (local time of day with milliseconds; the id only when not 0; the second line
// only when an error number is given). Host tools parse these files, so the
// formats of lines and file names are fixed.
//
// Any thread may log. Formatting runs without a lock (the time of day is
// formatted once a second per thread, only the caller's text goes through
// vsnprintf). Each line (with its error line) goes out in one write(2) on an
// append-mode descriptor: it is never interleaved with another, and it is in the
// file once the call returns. Writers share the open descriptor, so many threads
// write at once; only swapping it takes a lock, which waits for the writes in
// flight. The file is opened by the first line and kept open; it is reopened when
// the local hour or a setting changes, and when a check, made at most once a
// second (of the log clock), finds that the file at its name is another one or
// none (moved away or removed): the next line then makes a new file at the name.
// A file idle for a second is closed by a thread of the logger's own, so an idle
// process holds no log open.
//
// `_vantrel_assert` is where every consistency check of the runtime reports a
// failure: it logs the condition and the stack, then does what the host chose
// through `_vantrel_assert_enabled` (exit with status 55) or `_vantrel_java_loaded`
// (ask the JVM for a thread dump), or just returns. After `_shutdown` it is silent.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdarg>

// A setting that any thread reads while another may change it (the
// configuration reload, the host, a test). Each is a lone value that orders no
// other memory, so relaxed loads and stores are enough. Size and alignment are
// a plain T's: the host sets these exported symbols as plain variables.
template <class T>
class RelaxedSetting {
  public:
    constexpr RelaxedSetting(T v) : _v(v) {}
    RelaxedSetting(const RelaxedSetting&) = delete;
    RelaxedSetting& operator=(const RelaxedSetting&) = delete;
    operator T() const { return _v.load(std::memory_order_relaxed); }
    RelaxedSetting& operator=(T v) {
        _v.store(v, std::memory_order_relaxed);
        return *this;
    }

  private:
    std::atomic<T> _v;
};
static_assert(sizeof(RelaxedSetting<int>) == sizeof(int) &&
                  alignof(RelaxedSetting<int>) == alignof(int),
              "the host sees a plain int");
static_assert(sizeof(RelaxedSetting<bool>) == sizeof(bool), "the host sees a plain bool");

// Levels: 1 TRACE, 2 DEBUG, 3 INFO, 4 WARNING, 5 ERROR, 6 CRITICAL. A line is
// written when its level is at least the threshold.

// Threshold of `log(level, err, id, ...)`; 3 at start. Set by the host only.
extern RelaxedSetting<int> _log_level;

// Per-area thresholds, 3 at start. The configuration reload sets them from the
// property named beside each; `_debug_security` is set by the host only, and
// `_debug_logs` is exported for the host and read by nothing here.
extern RelaxedSetting<int> _debug_coms;       // log_coms: connections and messages
extern RelaxedSetting<int> _debug_creds;      // log_creds: credential lookups
extern RelaxedSetting<int> _debug_domain;     // log_domain: domain enrolment
extern RelaxedSetting<int> _debug_ft;         // log_ft: file transfer
extern RelaxedSetting<int> _debug_io;         // log_io: remote streams and charset conversion
extern RelaxedSetting<int> _debug_java;       // log_java: the Java bridge
extern RelaxedSetting<int> _debug_netclient;  // log_netclient: the directory protocol client
extern RelaxedSetting<int> _debug_xpl;        // log_xpl: the expression language
extern RelaxedSetting<int> _debug_logs;       // log_roll
extern RelaxedSetting<int> _debug_security;   // certificates and principals

// One file per hour instead of one per day (property hourly_logs); false at start.
extern RelaxedSetting<bool> _hourlyLogs;

// Makes the directory's notify, listener, search and result code write its
// debug lines through the always-written front end; false at start, set by
// nothing in the module.
extern RelaxedSetting<bool> _spi_debug;

// Set when the shutdown handlers are fired; from then on assertions are silent
// and condition blocks are left alone. False at load.
extern RelaxedSetting<bool> _shutdown;

// Set by the host only: a failed assertion ends the process with status 55.
extern bool _vantrel_assert_enabled;

// Set by the host only, once a JVM runs in the process: a failed assertion (when
// the flag above is clear) sends SIGQUIT to the process so the JVM dumps its
// threads, then sleeps 2 s.
extern bool _vantrel_java_loaded;

// Always writes the line. `err` is an errno value or 0.
void log(int err, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the line when `level >= areaLevel`; callers pass their area's global,
// as in `log(_debug_coms, 2, 0, 0, "...")`. `id` is 0 or a value of nextLogId().
void log(int areaLevel, int level, int err, long long id, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Writes the line when `level >= _log_level`.
void log(int level, int err, long long id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The writer behind the front ends. The text is cut to 16382 characters.
void __log(long long id, int err, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// A new id for tagging related lines: the process id shifted left by 37 bits,
// or-ed with a per-process counter that starts at 1. Thread-safe.
long long nextLogId();

// The setters below are called at start, before other threads log; they take
// no lock. A change of file or directory takes effect at the next open.

// With a path (at most 79 characters), every line goes to that one file, in
// preference to the directory; "" clears the setting. With null, standard output
// becomes the current target until a file or directory is set. Returns 0, or 24
// (Illegal Argument) for a longer path, which leaves the setting as it was.
int setLog(const char* path);

// With a directory (at most 79 characters), lines go to daily files
// "<dir>/<name>_YYYYMMDD.log", or "<dir>/<name>_YYYYMMDD_HH.log" with
// `_hourlyLogs`; "" clears the setting. With null, as setLog(null). Returns 0, or
// 24 for a longer directory, which leaves the setting as it was.
int setLogDir(const char* dir);

// The base name of the log files, "vantrel" at start, at most 47 characters (so
// that every file name fits 143). Returns 0, or 24 for a longer or null name.
int setLogName(const char* name);

// Every line is also written to standard output, whatever the target.
void copyLogToStdout();

// Replaces the wall clock that stamps lines and names files; null restores
// gettimeofday. For tests, set before other threads log.
using LogClock = void (*)(struct timeval* now);
void setLogClock(LogClock clock);

// How long a file stays open without a line before it is closed; 0 restores
// the default of one second. For tests.
void setLogIdleClose(int ms);

// For pthread_atfork: the prepare hook waits for the line being written and
// holds the log's lock across the fork; the parent and child hooks release it.
void s_logForkPrepare();
void s_logForkParent();
void s_logForkChild();

// The assertion handler. `condition` is the failed condition's text, `source`
// the short name of the source file ("sem", "event", "mesg"), `line` its line.
// Returns to the caller unless `_vantrel_assert_enabled` is set. Any thread.
void _vantrel_assert(const char* condition, const char* source, int line);

// Logs `text`, then up to 50 frames of the calling thread's stack, one line each,
// through the front end that always writes. Any thread.
void s_dump_stack(const char* text);
