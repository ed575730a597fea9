#include "runtime/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/sem.h"

// Host-visible settings, with their documented defaults.
int _log_level = 3;
int _debug_coms = 3;
int _debug_creds = 3;
int _debug_domain = 3;
int _debug_ft = 3;
int _debug_io = 3;
int _debug_java = 3;
int _debug_netclient = 3;
int _debug_xpl = 3;
int _debug_logs = 3;
int _debug_security = 3;
bool _hourlyLogs = false;
bool _shutdown = false;
bool _vantrel_assert_enabled = false;
bool _vantrel_java_loaded = false;

namespace {

constexpr size_t kTextSize = 16383;  // vsnprintf's buffer: a text keeps 16382 characters
constexpr size_t kHeadSize = 64;     // time prefix and id
constexpr size_t kErrSize = 320;     // the error line
constexpr size_t kSettingSize = 80;  // directory and single file: 79 characters
constexpr size_t kNameSize = 48;     // 79 + "/" + 47 + "_YYYYMMDD_HH.log" = 143
constexpr size_t kPathSize = 144;
constexpr int kWritesPerOpen = 101;  // a busy file is still reopened now and then
constexpr int kIllegalArgument = 24;
constexpr int kNoStream = -1;

// Settings: written at start-up, before other threads log.
char _logDir[kSettingSize];
char _logFile[kSettingSize];
char _logName[kNameSize] = "vantrel";
bool _copyToStdout = false;
LogClock _clock = nullptr;

// Writer state. `_waiting`, `_running` and the hand-over of `_loggerLf` are
// guarded by logBlock(); the rest is touched only by the holder of the `_running`
// token (the hand-over under the block orders it between holders).
int _loggerLf = kNoStream;  // descriptor of the current stream: none, stdout or a log file
int _waiting = 0;
int _running = 0;
int _runningHmy = 0;  // hour key the current stream was opened with
int _noClose = 0;
long long _nextLogCount = 1;

// Never destroyed: a thread that logs while the process exits must not find a
// destroyed lock, and a static initialiser elsewhere may log before this file's
// globals are built.
CondBlock& logBlock() {
    static CondBlock* block = new CondBlock();
    return *block;
}

void readClock(timeval* now) {
    if (_clock) {
        _clock(now);
    } else {
        gettimeofday(now, nullptr);
    }
}

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the
// buffer); accept either.
[[maybe_unused]] const char* errorText(char* text, char*) {
    return text;
}
[[maybe_unused]] const char* errorText(int rc, char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

void writeAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, bytes, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return;  // write errors are not reported
        }
        bytes += done;
        n -= static_cast<size_t>(done);
    }
}

// Standard output is never closed, only dropped as the current stream.
void closeStream(int fd) {
    if (fd >= 0 && fd != STDOUT_FILENO) close(fd);
}

size_t clampAdd(size_t at, int written, size_t room) {
    if (written < 0) return at;
    return at + (static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1);
}

int openLog(const tm& t) {
    char path[kPathSize];
    const char* name = _logFile;
    if (!_logFile[0]) {
        int len = _hourlyLogs
                      ? snprintf(path, sizeof path, "%s/%s_%04d%02d%02d_%02d.log", _logDir,
                                 _logName, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour)
                      : snprintf(path, sizeof path, "%s/%s_%04d%02d%02d.log", _logDir, _logName,
                                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        if (len < 0 || static_cast<size_t>(len) >= sizeof path) return kNoStream;
        name = path;
    }
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd < 0 ? kNoStream : fd;
}

int setSetting(char* setting, size_t size, const char* value) {
    size_t len = strlen(value);
    if (len >= size) return kIllegalArgument;
    memcpy(setting, value, len + 1);
    return 0;
}

// Makes standard output the current stream.
void useStdout() {
    closeStream(_loggerLf);
    _loggerLf = STDOUT_FILENO;
}

// A file target set after standard output was chosen takes over at the next
// line, rather than whenever standard output happens to be dropped.
void dropStdout() {
    if (_loggerLf == STDOUT_FILENO) _loggerLf = kNoStream;
}

}  // namespace

void __log(long long id, int err, const char* format, va_list args) {
    timeval now;
    readClock(&now);
    time_t secs = now.tv_sec;
    tm t;
    if (!localtime_r(&secs, &t)) memset(&t, 0, sizeof t);
    int hmy = (_logDir[0] && !_logFile[0]) ? t.tm_mday * 32 + t.tm_hour : 0;

    // The whole entry is built first, so that one write puts it in the file.
    char line[kHeadSize + kTextSize + 1 + kErrSize];
    size_t n = clampAdd(0,
                        snprintf(line, kHeadSize, "%02d:%02d:%02d.%03d: ", t.tm_hour, t.tm_min,
                                 t.tm_sec, static_cast<int>(now.tv_usec / 1000)),
                        kHeadSize);
    if (id != 0) {
        n = clampAdd(n, snprintf(line + n, kHeadSize - n, "%016llx: ", (unsigned long long)id),
                     kHeadSize - n);
    }
    int textLen = vsnprintf(line + n, kTextSize, format, args);
    n = clampAdd(n, textLen, kTextSize);
    line[n++] = '\n';
    if (err != 0) {
        char buffer[256];
        const char* text = errorText(strerror_r(err, buffer, sizeof buffer), buffer);
        n = clampAdd(n, snprintf(line + n, kErrSize, "    %d %s\n", err, text), kErrSize);
    }

    CondBlock& block = logBlock();
    block.lock();
    ++_waiting;
    while (_running) block.wait();
    _running = 1;
    int fd = _loggerLf;
    block.unlock();

    bool fileSet = _logDir[0] || _logFile[0];
    if (!(fd != kNoStream && _runningHmy == hmy && _noClose < kWritesPerOpen) && fileSet) {
        closeStream(fd);
        fd = kNoStream;
        _noClose = 0;
    }
    if (fd == kNoStream && fileSet) {
        _runningHmy = hmy;
        fd = openLog(t);  // a failure loses this line; the next writer tries again
    }
    if (fd != kNoStream) writeAll(fd, line, n);
    if (_copyToStdout) writeAll(STDOUT_FILENO, line, n);

    int toClose = kNoStream;
    block.lock();
    _loggerLf = fd;
    _running = 0;
    --_waiting;
    if (_waiting == 0 && fd != kNoStream) {
        if (fileSet) {
            toClose = fd;
            _loggerLf = kNoStream;
            _noClose = 0;
        }
    } else {
        ++_noClose;
    }
    block.signal();
    block.unlock();
    closeStream(toClose);
}

void log(int err, const char* format, ...) {
    va_list args;
    va_start(args, format);
    __log(0, err, format, args);
    va_end(args);
}

void log(int areaLevel, int level, int err, long long id, const char* format, ...) {
    if (level < areaLevel) return;
    va_list args;
    va_start(args, format);
    __log(id, err, format, args);
    va_end(args);
}

void log(int level, int err, long long id, const char* format, ...) {
    if (level < _log_level) return;
    va_list args;
    va_start(args, format);
    __log(id, err, format, args);
    va_end(args);
}

long long nextLogId() {
    CondBlock& block = logBlock();
    block.lock();
    long long count = _nextLogCount++;
    block.unlock();
    return (static_cast<long long>(getpid()) << 37) | count;
}

int setLog(const char* path) {
    if (!path) {
        useStdout();
        return 0;
    }
    int rc = setSetting(_logFile, sizeof _logFile, path);
    if (rc == 0 && path[0]) dropStdout();
    return rc;
}

int setLogDir(const char* dir) {
    if (!dir) {
        useStdout();
        return 0;
    }
    int rc = setSetting(_logDir, sizeof _logDir, dir);
    if (rc == 0 && dir[0]) dropStdout();
    return rc;
}

int setLogName(const char* name) {
    if (!name) return kIllegalArgument;
    return setSetting(_logName, sizeof _logName, name);
}

void copyLogToStdout() {
    _copyToStdout = true;
}

void setLogClock(LogClock clock) {
    _clock = clock;
}

void _vantrel_assert(const char* condition, const char* source, int line) {
    if (_shutdown) return;
    log(0, "|||== assertion failure: %s, at %s:%d", condition ? condition : "(null)",
        source ? source : "(null)", line);
    s_dump_stack("Assertion...");
    if (_vantrel_assert_enabled) _exit(55);  // no exit handlers: the process is not sound
    if (_vantrel_java_loaded) {
        kill(getpid(), SIGQUIT);  // the JVM prints all its threads
        sleep(2);
    }
}

void s_dump_stack(const char* text) {
    log(0, "%s", text ? text : "(null)");
    void* frames[50];
    int count = backtrace(frames, 50);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        if (symbols) {
            log(0, "%s", symbols[i]);
        } else {
            log(0, "%p", frames[i]);  // no memory for the names: the addresses still help
        }
    }
    free(symbols);
}

// Fork hooks: a child must not inherit the writing token or the block held
// by a thread that does not exist there.
void s_logForkPrepare() {
    CondBlock& block = logBlock();
    block.lock();
    while (_running) block.wait();
}

void s_logForkParent() {
    logBlock().unlock();
}

void s_logForkChild() {
    // Threads that waited for the token did not come along.
    _waiting = 0;
    logBlock().unlock();
}
