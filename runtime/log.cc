#include "runtime/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

// Host-visible settings, with their documented defaults.
constinit RelaxedSetting<int> _log_level = 3;
constinit RelaxedSetting<int> _debug_coms = 3;
constinit RelaxedSetting<int> _debug_creds = 3;
constinit RelaxedSetting<int> _debug_domain = 3;
constinit RelaxedSetting<int> _debug_ft = 3;
constinit RelaxedSetting<int> _debug_io = 3;
constinit RelaxedSetting<int> _debug_java = 3;
constinit RelaxedSetting<int> _debug_netclient = 3;
constinit RelaxedSetting<int> _debug_xpl = 3;
constinit RelaxedSetting<int> _debug_logs = 3;
constinit RelaxedSetting<int> _debug_security = 3;
constinit RelaxedSetting<bool> _hourlyLogs = false;
constinit RelaxedSetting<bool> _spi_debug = false;
constinit RelaxedSetting<bool> _shutdown = false;
bool _vantrel_assert_enabled = false;
bool _vantrel_java_loaded = false;

namespace {

constexpr size_t kTextSize = 16383;  // vsnprintf's buffer: a text keeps 16382 characters
constexpr size_t kHeadSize = 64;     // time prefix and id
constexpr size_t kErrSize = 320;     // the error line
constexpr size_t kSettingSize = 80;  // directory and single file: 79 characters
constexpr size_t kNameSize = 48;     // 79 + "/" + 47 + "_YYYYMMDD_HH.log" = 143
constexpr size_t kPathSize = 144;
constexpr int kIllegalArgument = 24;
constexpr int kNoStream = -1;
constexpr int kDefaultIdleCloseMs = 1000;

// Settings: written at start-up, before other threads log, and under the
// target lock; writers read the strings only under it.
char _logDir[kSettingSize];
char _logFile[kSettingSize];
char _logName[kNameSize] = "vantrel";
bool _copyToStdout = false;
LogClock _clock = nullptr;

// What lines go to, as the settings say: nothing, standard output (chosen
// with a null setting, until a file or directory is set again), the hourly
// or daily files of the directory, or the single file, which wins over the
// directory.
enum Kind { kNone, kStdout, kDirectory, kSingleFile };
std::atomic<int> _stdoutChosen{0};
std::atomic<int> _kind{kNone};
// Raised by every setting change: a file opened under older settings is
// reopened.
std::atomic<unsigned> _settingsGen{0};

// The open target. Appends through one write(2) on an O_APPEND descriptor do
// not interleave, so writers share the descriptor under the read side of
// `_targetLock`; only swapping it (open, close) takes the write side, which
// waits for the writes in flight on the old descriptor.
struct Target {
    int kind = kNone;
    int fd = kNoStream;
    int hourKey = 0;  // day of month * 32 + hour, directory mode only
    bool hourly = false;
    unsigned gen = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    char path[kPathSize] = {};
};
Target _target;
pthread_rwlock_t _targetLock = PTHREAD_RWLOCK_INITIALIZER;
// Set by the check of the file's name that found another file, or none.
std::atomic<bool> _targetStale{false};
// The log-clock second of the last such check: at most one per second.
std::atomic<long long> _lastCheck{-1};

// Closing while idle: a thread made on the first open closes the file once no
// line has been written for the idle delay, so that an idle process holds no
// log file open.
std::atomic<long long> _lastWriteMs{0};
std::atomic<int> _idleCloseMs{kDefaultIdleCloseMs};
std::atomic<bool> _fileOpen{false};
std::atomic<pid_t> _closerPid{0};

std::atomic<long long> _nextLogCount{1};

struct Closer {
    std::mutex lock;
    std::condition_variable wake;
};

// Never destroyed: a thread that logs while the process exits must not find a
// destroyed lock, and the closer thread outlives static destruction.
Closer& closer() {
    static Closer* c = new Closer();
    return *c;
}

long long coarseMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

// Standard output is never closed, only dropped as the target.
void closeStream(int fd) {
    if (fd >= 0 && fd != STDOUT_FILENO) close(fd);
}

int setSetting(char* setting, size_t size, const char* value) {
    size_t len = strlen(value);
    if (len >= size) return kIllegalArgument;
    memcpy(setting, value, len + 1);
    return 0;
}

// With the target lock held for writing.
void refreshKind() {
    int kind = kNone;
    if (_stdoutChosen.load(std::memory_order_relaxed))
        kind = kStdout;
    else if (_logFile[0])
        kind = kSingleFile;
    else if (_logDir[0])
        kind = kDirectory;
    _kind.store(kind, std::memory_order_relaxed);
    _settingsGen.fetch_add(1, std::memory_order_release);
}

// The time of day of one second, formatted once: each thread keeps the
// second it last stamped.
struct Stamp {
    long long second = -1;
    char hms[9];  // "HH:MM:SS."
    struct tm t;
};
thread_local Stamp _stamp;

const Stamp& stampOf(time_t second) {
    Stamp& s = _stamp;
    if (s.second == second) return s;
    if (!localtime_r(&second, &s.t)) memset(&s.t, 0, sizeof s.t);
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10 % 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    two(s.hms, s.t.tm_hour);
    s.hms[2] = ':';
    two(s.hms + 3, s.t.tm_min);
    s.hms[5] = ':';
    two(s.hms + 6, s.t.tm_sec);
    s.hms[8] = '.';
    s.second = second;
    return s;
}

// "%016llx: " by hand.
size_t putId(char* p, unsigned long long id) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        p[i] = kHex[id & 15];
        id >>= 4;
    }
    p[16] = ':';
    p[17] = ' ';
    return 18;
}

size_t putDecimal(char* p, int value) {
    char digits[12];
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    size_t at = 0;
    if (value < 0) p[at++] = '-';
    while (n) p[at++] = digits[--n];
    return at;
}

// The closer's loop: sleeps while no file is open, else until the idle delay
// has passed since the last line, then closes the file when still idle.
void closeWhenIdle() {
    Closer& c = closer();
    std::unique_lock<std::mutex> guard(c.lock);
    for (;;) {
        if (!_fileOpen.load(std::memory_order_acquire)) {
            c.wake.wait(guard);
            continue;
        }
        long long idle = _idleCloseMs.load(std::memory_order_relaxed);
        long long since = coarseMs() - _lastWriteMs.load(std::memory_order_relaxed);
        if (since < idle) {
            // The coarse clock ticks in a few milliseconds: wait a tick more.
            c.wake.wait_for(guard, std::chrono::milliseconds(idle - since + 5));
            continue;
        }
        guard.unlock();
        pthread_rwlock_wrlock(&_targetLock);
        since = coarseMs() - _lastWriteMs.load(std::memory_order_relaxed);
        if (since >= _idleCloseMs.load(std::memory_order_relaxed) && _target.kind >= kDirectory) {
            closeStream(_target.fd);
            _target.fd = kNoStream;
            _fileOpen.store(false, std::memory_order_release);
        }
        pthread_rwlock_unlock(&_targetLock);
        guard.lock();
    }
}

// On the first open of the process (and of a forked child, which has no
// closer of its own), starts the closer; later opens wake it.
void startCloser() {
    pid_t self = getpid();
    if (_closerPid.load(std::memory_order_relaxed) != self) {
        _closerPid.store(self, std::memory_order_relaxed);
        sigset_t all, old;
        sigfillset(&all);
        // The closer takes no signal meant for the host's threads.
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_create(
            &thread, &attr,
            [](void*) -> void* {
                closeWhenIdle();
                return nullptr;
            },
            nullptr);
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    Closer& c = closer();
    std::lock_guard<std::mutex> guard(c.lock);
    c.wake.notify_one();
}

// With the target lock held for writing: makes the target what `kind` and
// the key ask for. A file that cannot be opened leaves no descriptor, so the
// next writer tries again.
void reopen(int kind, int hourKey, bool hourly, unsigned gen, const struct tm& t,
            long long second) {
    closeStream(_target.fd);
    _fileOpen.store(false, std::memory_order_relaxed);
    _target = Target{};
    _target.kind = kind;
    _target.hourKey = hourKey;
    _target.hourly = hourly;
    _target.gen = gen;
    _targetStale.store(false, std::memory_order_relaxed);
    if (kind == kStdout) {
        _target.fd = STDOUT_FILENO;
        return;
    }
    if (kind == kNone) return;
    char* path = _target.path;
    if (kind == kSingleFile) {
        memcpy(path, _logFile, sizeof _logFile);
    } else {
        int len = hourly ? snprintf(path, kPathSize, "%s/%s_%04d%02d%02d_%02d.log", _logDir,
                                    _logName, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour)
                         : snprintf(path, kPathSize, "%s/%s_%04d%02d%02d.log", _logDir, _logName,
                                    t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        if (len < 0 || static_cast<size_t>(len) >= kPathSize) return;
    }
    // Owner-only: lines may name users, hosts and paths of the whole machine.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        _target.dev = st.st_dev;
        _target.ino = st.st_ino;
    }
    _target.fd = fd;
    // Opening looked at the name: the next look is due in the next second.
    _lastCheck.store(second, std::memory_order_relaxed);
    _lastWriteMs.store(coarseMs(), std::memory_order_relaxed);
    _fileOpen.store(true, std::memory_order_release);
    startCloser();
}

// True when the target serves lines of this kind and key. Under the target lock.
bool targetFits(int kind, int hourKey, bool hourly, unsigned gen) {
    if (_target.kind != kind || _target.gen != gen) return false;
    if (kind < kDirectory) return true;
    return _target.fd != kNoStream && _target.hourKey == hourKey && _target.hourly == hourly &&
           !_targetStale.load(std::memory_order_relaxed);
}

// At most once a second of the log clock: whether the open file still stands
// at its name (it may have been moved away, removed, or replaced by another).
// A look per line would cost a system call per line, as much as the write.
// Under the read side of the target lock.
// The second counts as checked only once the look is done: a writer that sees
// it checked also sees what the look found, so no line of a later second goes
// into a file found gone. Writers at a second's start may each look.
void checkName(long long second) {
    if (_lastCheck.load(std::memory_order_acquire) == second) return;
    if (_target.kind >= kDirectory && _target.fd != kNoStream) {
        struct stat st;
        if (stat(_target.path, &st) != 0 || st.st_dev != _target.dev || st.st_ino != _target.ino)
            _targetStale.store(true, std::memory_order_relaxed);
    }
    _lastCheck.store(second, std::memory_order_release);
}

}  // namespace

void __log(long long id, int err, const char* format, va_list args) {
    timeval now;
    readClock(&now);
    const Stamp& stamp = stampOf(now.tv_sec);

    // The whole entry is built first, so that one write puts it in the file.
    char line[kHeadSize + kTextSize + 1 + kErrSize];
    memcpy(line, stamp.hms, sizeof stamp.hms);
    int ms = static_cast<int>(now.tv_usec / 1000) % 1000;
    if (ms < 0) ms = 0;
    line[9] = static_cast<char>('0' + ms / 100);
    line[10] = static_cast<char>('0' + ms / 10 % 10);
    line[11] = static_cast<char>('0' + ms % 10);
    line[12] = ':';
    line[13] = ' ';
    size_t n = 14;
    if (id != 0) n += putId(line + n, static_cast<unsigned long long>(id));
    int textLen = vsnprintf(line + n, kTextSize, format, args);
    if (textLen > 0) n += static_cast<size_t>(textLen) < kTextSize ? textLen : kTextSize - 1;
    line[n++] = '\n';
    if (err != 0) {
        char buffer[256];
        const char* text = errorText(strerror_r(err, buffer, sizeof buffer), buffer);
        memcpy(line + n, "    ", 4);
        n += 4;
        n += putDecimal(line + n, err);
        line[n++] = ' ';
        size_t len = strnlen(text, kErrSize - 20);
        memcpy(line + n, text, len);
        n += len;
        line[n++] = '\n';
    }

    int kind = _kind.load(std::memory_order_relaxed);
    unsigned gen = _settingsGen.load(std::memory_order_acquire);
    int hourKey = kind == kDirectory ? stamp.t.tm_mday * 32 + stamp.t.tm_hour : 0;
    bool hourly = kind == kDirectory && _hourlyLogs;
    if (kind != kNone) {
        pthread_rwlock_rdlock(&_targetLock);
        checkName(now.tv_sec);
        if (!targetFits(kind, hourKey, hourly, gen)) {
            // Swapping the descriptor waits for the writes in flight on it;
            // the line itself is written under the shared side again, so a
            // writer held up in write(2) holds up no other.
            pthread_rwlock_unlock(&_targetLock);
            pthread_rwlock_wrlock(&_targetLock);
            gen = _settingsGen.load(std::memory_order_acquire);
            kind = _kind.load(std::memory_order_relaxed);
            if (!targetFits(kind, hourKey, hourly, gen))
                reopen(kind, hourKey, hourly, gen, stamp.t, now.tv_sec);
            pthread_rwlock_unlock(&_targetLock);
            pthread_rwlock_rdlock(&_targetLock);
        }
        // A file that could not be opened loses the line; the next writer tries again.
        if (_target.fd != kNoStream && _target.kind == kind) writeAll(_target.fd, line, n);
        pthread_rwlock_unlock(&_targetLock);
        // Shared by every writer: stored only when it moved, so the line it
        // sits on is mostly read.
        long long nowMs = coarseMs();
        if (_lastWriteMs.load(std::memory_order_relaxed) != nowMs)
            _lastWriteMs.store(nowMs, std::memory_order_relaxed);
    }
    if (_copyToStdout) writeAll(STDOUT_FILENO, line, n);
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
    long long count = _nextLogCount.fetch_add(1, std::memory_order_relaxed);
    return (static_cast<long long>(getpid()) << 37) | count;
}

namespace {

// Changes a setting under the target lock; `stdoutChoice` is 1 to choose
// standard output, 0 to drop that choice, -1 to leave it.
int changeSetting(char* setting, size_t size, const char* value, int stdoutChoice) {
    pthread_rwlock_wrlock(&_targetLock);
    int rc = value ? setSetting(setting, size, value) : 0;
    if (rc == 0) {
        if (stdoutChoice >= 0) _stdoutChosen.store(stdoutChoice, std::memory_order_relaxed);
        refreshKind();
    }
    pthread_rwlock_unlock(&_targetLock);
    return rc;
}

}  // namespace

int setLog(const char* path) {
    if (!path) return changeSetting(nullptr, 0, nullptr, 1);
    return changeSetting(_logFile, sizeof _logFile, path, path[0] ? 0 : -1);
}

int setLogDir(const char* dir) {
    if (!dir) return changeSetting(nullptr, 0, nullptr, 1);
    return changeSetting(_logDir, sizeof _logDir, dir, dir[0] ? 0 : -1);
}

int setLogName(const char* name) {
    if (!name) return kIllegalArgument;
    return changeSetting(_logName, kNameSize, name, -1);
}

void copyLogToStdout() {
    _copyToStdout = true;
}

void setLogClock(LogClock clock) {
    _clock = clock;
}

void setLogIdleClose(int ms) {
    _idleCloseMs.store(ms > 0 ? ms : kDefaultIdleCloseMs, std::memory_order_relaxed);
    Closer& c = closer();
    std::lock_guard<std::mutex> guard(c.lock);
    c.wake.notify_one();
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

// Fork hooks: a child must not inherit a lock held by a thread that does not
// exist there.
void s_logForkPrepare() {
    // The order of reopen(): the target lock, then the closer's.
    pthread_rwlock_wrlock(&_targetLock);
    closer().lock.lock();
}

void s_logForkParent() {
    closer().lock.unlock();
    pthread_rwlock_unlock(&_targetLock);
}

void s_logForkChild() {
    // The child is one thread. Its locks are made anew rather than unlocked:
    // glibc's rwlock knows its writer by thread id, which the child's thread
    // no longer has, and the closer's condition may still count the parent's
    // closer as a waiter.
    new (&closer()) Closer();
    _targetLock = PTHREAD_RWLOCK_INITIALIZER;
    // The closer did not come along: the child lets go of the inherited
    // descriptor, so that its first line opens the file again and starts a
    // closer of its own.
    if (_target.kind >= kDirectory) {
        closeStream(_target.fd);
        _target.fd = kNoStream;
    }
    _fileOpen.store(false, std::memory_order_relaxed);
}
