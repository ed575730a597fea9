// The parent side of the credentials helper: lock table, watchdog, child
// lookups and the cache.

#include "coms/creds.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/perf.h"
#include "runtime/properties.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

// Answers account questions by spawning a helper child for each attempt and turning its piped
// reply into rows of a shared list. The expected order is lockOrWait to claim the question,
// findCredsCache, lookup on a miss, unlock, and later unlockCredsCache for the row. lookup drives
// safeLookup, which sends the request, records the child's pid in the slot and hands the reply
// pipe to readCredReply. The watchdog shares nothing with a running lookup but the slot table: it
// kills the child, and the lookup notices through the broken pipe.
extern char** environ;

const char* commandPath = nullptr;

namespace {

// The configuration properties, as the last reload left them.
CredsSettings defaultSettings() {
    CredsSettings s;
    s.bufferSize = _creds_bufsize;
    s.nssWorkaround = _nss_workaround;
    // The copy belongs to this function and is freed below. A null copy leaves authGroupLock
    // unset, which is not the same as a property holding an empty text.
    if (char* lock = s_copyAuthGroupLock()) {
        s.authGroupLock = std::string(lock);
        free(lock);
    }
    return s;
}
std::atomic<CredsSettingsReader> _settingsReader{defaultSettings};

time_t systemClock() {
    return time(nullptr);
}
std::atomic<CredsClock> _clock{systemClock};

// lockOrWait claims a slot with pid 0, safeLookup fills in pid and start while its child runs, and
// unlock zeroes the whole slot. Between two attempts of one lookup pid is 0 while operation still
// keeps the claim.
struct CredLock {
    int32_t operation;  // 0: free
    int32_t id;
    int32_t pid;  // 0: no child
    time_t start;
    char name[kCredLockNameLength];
};

// Made once, never destroyed: the watchdog may still wait on it at exit.
CondBlock& _credThreadLock = *new CondBlock;
CredLock locks[kCredLockSlots];
// This flag and _credExit are read and written under _credThreadLock. It stays true until the
// watchdog has been joined, so lockOrWait cannot start a second one while the first is still
// ending.
bool _credSafetyStarted = false;
bool _credExit = false;
pthread_t _credSafetyThread;

// Exit stage of the watchdog (DaemonThread::stopAtExit): it posts to no other
// thread, so it goes last.
constexpr int kExitStageCredsWatchdog = 90;

// Never destroyed: lookups on other threads may still count under it while
// the process exits.
constinit NoDestroy<CriticalBlock> _credsCacheLockStore;
CriticalBlock& _credsCacheLock = _credsCacheLockStore.value;
// Head of a singly linked list, newest row first. The list, the row fields that change after
// insertion (time, locks, next) and the four counters below are guarded by _credsCacheLock.
_CredCacheEntry* _credsCache = nullptr;
int _credLookups = 0;
int _credCacheHits = 0;
int _credBlocked = 0;
int _credCacheLocks = 0;

// A marker, recognised by its address and not by its content. It lets a function returning a row
// say "refused" without allocating one, and isMarker keeps it out of the hold counts and away from
// freeRow.
_CredCacheEntry _refusedLogin{};
// The answer of a full list that carries no row for the caller.
_CredCacheEntry _listDone{};

bool isMarker(const _CredCacheEntry* row) {
    return row == &_refusedLogin || row == &_listDone;
}

// Names in the table are compared on their first 20 characters, like the
// slots keep them; two missing names match.
void slotName(char (&out)[kCredLockNameLength], const char* name) {
    memset(out, 0, sizeof out);
    if (name) memcpy(out, name, strnlen(name, sizeof out));
}

// Stops the watchdog when the process exits; it is not started again.
void stopWatchdogAtExit() {
    _credThreadLock.lock();
    bool started = _credSafetyStarted;
    _credExit = true;
    _credThreadLock.broadcast();
    _credThreadLock.unlock();
    // If the watchdog itself runs the exit, joining would make the thread wait for itself.
    if (!started || pthread_equal(_credSafetyThread, pthread_self())) return;
    pthread_join(_credSafetyThread, nullptr);
    // A credCleanup run by a static destructor later joins nothing.
    _credThreadLock.lock();
    _credSafetyStarted = false;
    _credThreadLock.unlock();
}

// Scans come after the sleep, so the first one runs a full round after the thread starts. The
// thread ends only when _credExit is set.
void* credSafety(void*) {
    for (;;) {
        // Taken before _credThreadLock, because credStats locks the cache and the two locks must
        // not nest.
        CredStats s = credStats();
        log(_debug_creds, 2, 0, 0, "Creds: lookups = %d, cacheHits = %d, blocked = %d, locks = %d",
            s.lookups, s.cacheHits, s.blocked, s.cacheLocks);
        // Sleep one round, but wake at once for credCleanup.
        struct timespec deadline = CondBlock::deadlineIn(kCredWatchdogRound * 1000);
        _credThreadLock.lock();
        // unlock broadcasts on the same condition, so most wake-ups are not meant for this thread.
        // The deadline is absolute and computed once; waiting on it again keeps frequent unlocks
        // from pushing the scan back.
        while (!_credExit && _credThreadLock.waitUntil(deadline)) {
        }
        bool exit = _credExit;
        _credThreadLock.unlock();
        if (exit) return nullptr;
        credSafetyScan(credsNow());
    }
}

// Also takes half-filled rows: fields not yet read are null, and free ignores null. The texts and
// ids come from malloc, calloc or strdup, the row itself from new, hence the two ways of release.
void freeRow(_CredCacheEntry* row) {
    free(row->name);
    free(row->home);
    free(row->groupName);
    free(row->groupIds);
    delete row;
}

// Zeroes every field, so missing texts are null and the row starts unheld. Its age counts from the
// reading of the reply, not from the moment the question was asked.
_CredCacheEntry* newRow(uint8_t kind) {
    auto* row = new _CredCacheEntry{};
    row->time = credsNow();
    row->kind = kind;
    return row;
}

// Unlike the slot keys, a missing name matches nothing here, not even another missing name.
bool sameText(const char* a, const char* b) {
    return a && b && strcmp(a, b) == 0;
}

// Pushes `row` at the head of the cache; older rows of its kind that answer
// the same question are made stale. `byName` and `byId` say which keys the
// row really carries (a negative row only knows what was asked). `held`
// hands the row to the caller held once.
_CredCacheEntry* addCache(_CredCacheEntry* row, bool byName, bool byId, bool held) {
    CriticalBlockGuard g(_credsCacheLock);
    for (_CredCacheEntry* old = _credsCache; old; old = old->next) {
        if (old->kind != row->kind) continue;
        bool same = false;
        switch (row->kind) {
            case kCredUser:
                same = (byName && sameText(old->name, row->name)) || (byId && old->uid == row->uid);
                break;
            case kCredGroup:
                same = (byName && sameText(old->groupName, row->groupName)) ||
                       (byId && old->gid == row->gid);
                break;
            default:
                same = byName && sameText(old->name, row->name);
        }
        // Marked and not unlinked, since another thread may still hold the old row; findCredsCache
        // removes it once its lock count is 0. Example: uid 501 was cached as "ann" and now comes
        // back as "anna". The uids match, so the "ann" row goes stale although the names differ.
        if (same) old->time = 0;
    }
    row->next = _credsCache;
    _credsCache = row;
    // Counted before the lock is let go, so no purge can meet the row unheld before the caller has
    // it.
    if (held) {
        row->locks = 1;
        _credCacheLocks++;
    }
    return row;
}

// Reads exactly n bytes; false on end of file or an error.
bool readAll(int fd, void* out, size_t n) {
    // A pipe may deliver a reply in pieces, so one read is not enough. With n = 0 it succeeds
    // without touching the descriptor, which is how an empty text is read.
    auto* p = static_cast<char*>(out);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// On failure errno is still the one set by write; writeRequest relies on it to recognise EPIPE.
bool writeAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// A child that ended before reading must not end this process with SIGPIPE,
// whatever the host did with the signal: it is blocked on this thread for the
// write, and the one the write raised is taken back.
bool writeRequest(int fd, const void* data, size_t n) {
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    bool ok = writeAll(fd, data, n);
    if (!ok && errno == EPIPE) {
        struct timespec zero {};
        // Must run before the old mask is restored, or the pending signal would be delivered at
        // that point. The zero timeout keeps it from waiting when none is pending.
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Reads from the child; each failure logs the step it happened in.
class ReplyReader {
  public:
    explicit ReplyReader(int fd) : _fd(fd) {}

    bool int32(int32_t& v, int step) { return check(readAll(_fd, &v, sizeof v), step); }
    bool byte(uint8_t& v, int step) { return check(readAll(_fd, &v, 1), step); }
    bool bytes(void* out, size_t n, int step) { return check(readAll(_fd, out, n), step); }
    // A text of at most kCredMaxText bytes, NUL-terminated, owned by the caller.
    bool text(char*& out, int step) {
        int32_t n;
        // The sign is checked before the conversion to size_t, where -1 would become a huge
        // length. `out` is set only on success, so after a failure the row's field is still null
        // and freeRow can take it.
        if (!readAll(_fd, &n, sizeof n) || n < 0 || n > kCredMaxText) return check(false, step);
        std::unique_ptr<char, decltype(&free)> s(static_cast<char*>(malloc(size_t(n) + 1)), free);
        if (!s || !readAll(_fd, s.get(), size_t(n))) return check(false, step);
        s.get()[n] = 0;
        out = s.release();
        return true;
    }
    // A count the caller has bounded already.
    bool fail(int step) { return check(false, step); }

  private:
    bool check(bool ok, int step) {
        if (!ok)
            log(_debug_creds, 5, 0, 0, "Creds: unable to read error reply from child process (%d)",
                step);
        return ok;
    }
    int _fd;
};

// A user reply's fields after status 0, into `row`.
bool readUser(ReplyReader& in, _CredCacheEntry* row) {
    int32_t count;
    if (!in.int32(row->uid, 2) || !in.int32(row->gid, 3) || !in.text(row->name, 4) ||
        !in.text(row->home, 5) || !in.int32(count, 6))
        return false;
    // Checked before it sizes the allocation and the read. 100 passes, 101 fails the whole reply;
    // 0 leaves groupIds null.
    if (count < 0 || count > kCredMaxGroups) return in.fail(6);
    row->groupCount = count;
    if (count) {
        row->groupIds = static_cast<int32_t*>(calloc(size_t(count), sizeof(int32_t)));
        if (!row->groupIds || !in.bytes(row->groupIds, size_t(count) * sizeof(int32_t), 7))
            return false;
    }
    return true;
}

// Status 0 is followed by the user's fields, 1 means no such user, and other values mean a failed
// lookup. The last two become negative rows that carry only the name and id of the question. A
// successful login is cached as an ordinary user row, without the password.
_CredCacheEntry* readUserReply(ReplyReader& in, const char* name, int id, int operation) {
    int32_t status;
    if (!in.int32(status, 1)) return nullptr;
    if (status != 0) {
        // A refused login is an answer, never a row.
        if (operation == OP_PAM_LOGIN) return credLoginRefused();
        _CredCacheEntry* row = newRow(kCredUser);
        if (name) row->name = strdup(name);
        row->uid = id;
        (status == 1 ? row->_noexist : row->_error) = true;
        return addCache(row, operation == OP_GET_USER_BY_NAME, operation == OP_GET_USER_BY_UID,
                        true);
    }
    // Owns the row until addCache takes it, so a reply that breaks off frees what was read so far.
    std::unique_ptr<_CredCacheEntry, decltype(&freeRow)> row(newRow(kCredUser), freeRow);
    if (!readUser(in, row.get())) return nullptr;
    log(_debug_creds, 2, 0, 0, "Creds: addCache(USER, t = %d, user = %s, uid = %d, gid = %d)",
        int(row->time), row->name, row->uid, row->gid);
    dumpGroupList(row->groupCount, row->groupIds);
    return addCache(row.release(), true, true, true);
}

_CredCacheEntry* readGroupReply(ReplyReader& in, const char* name, int id, int operation) {
    int32_t status;
    if (!in.int32(status, 1)) return nullptr;
    std::unique_ptr<_CredCacheEntry, decltype(&freeRow)> row(newRow(kCredGroup), freeRow);
    if (status != 0) {
        if (name) row->groupName = strdup(name);
        row->gid = id;
        (status == 1 ? row->_noexist : row->_error) = true;
        return addCache(row.release(), operation == OP_GET_GROUP_BY_NAME,
                        operation == OP_GET_GROUP_BY_GID, true);
    }
    if (!in.int32(row->gid, 2) || !in.text(row->groupName, 3)) return nullptr;
    log(_debug_creds, 2, 0, 0, "Creds: addCache(GROUP, t = %d, group = %s, gid = %d)",
        int(row->time), row->groupName, row->gid);
    return addCache(row.release(), true, true, true);
}

// The row's name is the one asked for, as the reply carries just a status and an address. The id
// is unused, so the row is matched by name alone.
_CredCacheEntry* readHostReply(ReplyReader& in, const char* name) {
    int32_t status;
    if (!in.int32(status, 1)) return nullptr;
    std::unique_ptr<_CredCacheEntry, decltype(&freeRow)> row(newRow(kCredHost), freeRow);
    row->name = strdup(name ? name : "");
    if (status != 0) {
        (status == 1 ? row->_noexist : row->_error) = true;
        return addCache(row.release(), true, false, true);
    }
    uint32_t address;
    if (!in.bytes(&address, sizeof address, 19)) return nullptr;
    row->uid = int32_t(address);
    log(_debug_creds, 2, 0, 0, "Creds: addCache(HOST, t = %d, host = %s, uid = %x)", int(row->time),
        row->name, unsigned(address));
    return addCache(row.release(), true, false, true);
}

// Each record starts with a control byte: 1 announces a group, 0 ends the list. If the reply
// breaks off, the rows already added stay in the cache; a repeated attempt adds them anew and
// makes the earlier ones stale.
_CredCacheEntry* readAllGroups(ReplyReader& in) {
    log(_debug_creds, 1, 0, 0, "Creds: collecting returns for all groups");
    for (int records = 0;; records++) {
        uint8_t control;
        if (!in.byte(control, 100)) return nullptr;
        log(_debug_creds, 1, 0, 0, "Creds: control byte is %d", control);
        if (control == 0) return &_listDone;
        // 65536 records are accepted, with `records` running from 0 to 65535. After them only the
        // end byte 0 is valid; another 1 fails the list.
        if (control != 1 || records >= kCredMaxRecords) return in.fail(101), nullptr;
        std::unique_ptr<_CredCacheEntry, decltype(&freeRow)> row(newRow(kCredGroup), freeRow);
        if (!in.int32(row->gid, 102)) return nullptr;
        log(0, "read gid = %d", row->gid);
        if (!in.text(row->groupName, 103)) return nullptr;
        log(0, "read n = %d", int(strlen(row->groupName)));
        log(0, "read group = %s", row->groupName);
        log(_debug_creds, 2, 0, 0, "Creds: addCache(GROUP, t = %d, group = %s, gid = %d)",
            int(row->time), row->groupName, row->gid);
        // Not held: the caller receives only the end marker and would have no pointers to give
        // back.
        addCache(row.release(), true, true, false);
    }
}

// Same framing as the group list, but the rows never enter the cache. They are chained in the
// order received, and `tail` points at the link to fill next, so the first row needs no special
// case.
_CredCacheEntry* readAllUsers(ReplyReader& in) {
    _CredCacheEntry* head = nullptr;
    _CredCacheEntry** tail = &head;
    for (int records = 0;; records++) {
        uint8_t control;
        if (!in.byte(control, 100)) break;
        if (control == 0) {
            // An empty list is an answer too.
            return head ? head : &_listDone;
        }
        if (control != 1 || records >= kCredMaxRecords) {
            in.fail(101);
            break;
        }
        std::unique_ptr<_CredCacheEntry, decltype(&freeRow)> row(newRow(kCredUser), freeRow);
        if (!in.int32(row->uid, 102) || !in.int32(row->gid, 103) || !in.text(row->name, 104)) break;
        *tail = row.release();
        tail = &(*tail)->next;
    }
    // A partial list must not pass for a complete one, so the rows read so far are dropped. A null
    // head is fine here.
    freeCredsList(head);
    return nullptr;
}

// Moves a descriptor above the standard three, so that the child's dup2s can
// never clobber one another.
bool aboveStdio(int& fd) {
    if (fd > 2) return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Closed even if the duplication failed. `fd` then becomes -1, which tells makePipe that this
    // end needs no closing.
    close(fd);
    fd = moved;
    return moved >= 0;
}

bool makePipe(int (&fds)[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (aboveStdio(fds[0]) && aboveStdio(fds[1])) return true;
    // If moving the first end failed it is already -1, while the second is still open and was not
    // tried.
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return false;
}

// Copied bytewise, because a text before it can leave the offset unaligned: after an operation
// code and the text "ann" the next integer starts at byte 4 + 4 + 3 = 11.
void putInt(std::vector<char>& out, int32_t v) {
    size_t at = out.size();
    out.resize(at + sizeof v);
    memcpy(out.data() + at, &v, sizeof v);
}

// A null text is sent as length 0, so the child cannot tell it from an empty one.
void putText(std::vector<char>& out, const char* s) {
    size_t n = s ? strlen(s) : 0;
    putInt(out, int32_t(n));
    if (n) out.insert(out.end(), s, s + n);
}

// A negative slot means the table was full. The lookup then goes on, but the watchdog has no pid
// to kill if its child hangs.
void setSlotChild(int slot, int pid, time_t start) {
    if (slot < 0) return;
    _credThreadLock.lock();
    locks[slot].pid = pid;
    locks[slot].start = start;
    _credThreadLock.unlock();
}

}  // namespace

// Null brings the default reader back.
void setCredsSettingsReader(CredsSettingsReader reader) {
    _settingsReader = reader ? reader : defaultSettings;
}

CredsSettings credsSettings() {
    return _settingsReader.load()();
}

void setCredsClock(CredsClock clock) {
    _clock = clock ? clock : systemClock;
}

time_t credsNow() {
    return _clock.load()();
}

_CredCacheEntry* credLoginRefused() {
    return &_refusedLogin;
}

// The caller must pass the result to unlock, or later askers of the same question wait forever. A
// woken waiter gets a slot, not an answer, so it has to look in the cache itself. The password is
// not part of the key: logins with the same name and id run one after another.
int lockOrWait(const char* name, int id, int operation) {
    log(_debug_creds, 1, 0, 0, "Creds: lockOrWait: name = %s, id = %d, operation = %d",
        name ? name : "NULL", id, operation);
    char key[kCredLockNameLength];
    slotName(key, name);
    _credThreadLock.lock();
    // If the thread cannot be created the lookup still goes ahead, and the next call tries again.
    // During process exit none is started, as nothing would stop it any more.
    if (!_credSafetyStarted && !DaemonThread::exiting()) {
        _credExit = false;
        if (pthread_create(&_credSafetyThread, nullptr, credSafety, nullptr) == 0) {
            _credSafetyStarted = true;
            // Last: it posts to no other thread.
            DaemonThread::stopAtExit(kExitStageCredsWatchdog, stopWatchdogAtExit);
        }
    }
    // Counted once the table lock is let go: the two locks are never held
    // together.
    int waits = 0;
    auto countWaits = [&waits] {
        if (!waits) return;
        CriticalBlockGuard g(_credsCacheLock);
        _credBlocked += waits;
    };
    // The table is searched afresh after each wake-up, since another waiter may have claimed the
    // question first. The search and the claim below happen without releasing the lock in between,
    // so one question never occupies two slots.
    for (;;) {
        bool busy = false;
        for (auto& e : locks) {
            if (e.operation == operation && e.id == id && memcmp(e.name, key, sizeof key) == 0) {
                busy = true;
                break;
            }
        }
        if (!busy) break;
        // Counts waits, not threads: a waiter woken by the unlock of some other slot finds its
        // question still busy and is counted again.
        waits++;
        log(_debug_creds, 1, 0, 0, "Creds: lockOrWait: Thread waiting");
        _credThreadLock.wait();
    }
    for (int i = 0; i < kCredLockSlots; i++) {
        if (locks[i].operation) continue;
        locks[i] = CredLock{operation, id, 0, 0, {}};
        memcpy(locks[i].name, key, sizeof key);
        _credThreadLock.unlock();
        countWaits();
        log(_debug_creds, 1, 0, 0, "Creds: lockOrWait: locking slot %d", i);
        return i;
    }
    _credThreadLock.unlock();
    countWaits();
    log(0, "Creds: Warning: cred lock table too small");
    return -1;
}

void unlock(int slot) {
    if (slot < 0 || slot >= kCredLockSlots) return;
    log(_debug_creds, 1, 0, 0, "Creds: unlock slot %d", slot);
    _credThreadLock.lock();
    locks[slot] = CredLock{};
    // Waiters for different questions share this one condition, so waking a single thread could
    // pick one whose question is still busy.
    _credThreadLock.broadcast();
    _credThreadLock.unlock();
}

int credsCacheRows() {
    CriticalBlockGuard g(_credsCacheLock);
    int n = 0;
    for (_CredCacheEntry* row = _credsCache; row; row = row->next) n++;
    return n;
}

int credSlotPid(int slot) {
    if (slot < 0 || slot >= kCredLockSlots) return 0;
    _credThreadLock.lock();
    int pid = locks[slot].pid;
    _credThreadLock.unlock();
    return pid;
}

// The kill is sent under the lock that setSlotChild needs, so a lookup cannot clear or replace the
// pid halfway through.
void credSafetyScan(time_t now) {
    _credThreadLock.lock();
    for (int i = 0; i < kCredLockSlots; i++) {
        CredLock& e = locks[i];
        log(_debug_creds, 1, 0, 0, "Creds: credSafetyTimer. slot = %d, pid = %d, t = %d", i, e.pid,
            int(e.start));
        // A child started at 100 survives a scan at 115 (15 s) and is killed by the next one at
        // 122 (22 s). Slots without a child have pid 0 and are passed over.
        if (e.pid > 0 && now - e.start >= kCredHungSeconds) {
            log(_debug_creds, 5, 0, 0,
                "Creds: credSafetyTimer will kill sub-process %d. it's seems to have hung", e.pid);
            kill(e.pid, SIGKILL);
            // Cleared so that the next round does not signal the same pid again.
            e.pid = 0;
        }
    }
    _credThreadLock.unlock();
}

_CredCacheEntry* safeLookup(int slot, const char* name, const char* password, const char* service,
                            int id, int operation) {
    {
        CriticalBlockGuard g(_credsCacheLock);
        // Counted per attempt, even if no child gets started: a lookup that fails three times adds
        // 3.
        _credLookups++;
    }
    const char* path = commandPath;
    // The path must be absolute; posix_spawn does not search PATH.
    if (!path || path[0] != '/') {
        log(_debug_creds, 5, 0, 0, "lookup: unable to execute -testcred command");
        return nullptr;
    }
    for (const char* s : {name, password, service}) {
        if (s && strlen(s) > size_t(kCredMaxText)) return nullptr;
    }

    // The request goes out in one piece; it may carry a password, so it is
    // wiped whatever happens.
    std::vector<char> request;
    // Room for the whole request up front: a reallocation would leave a
    // copy of the password behind, unwiped.
    size_t room = 4 * sizeof(int32_t);
    // Room for the operation code and three lengths, 16 bytes, plus the texts. A login with texts
    // of 3, 8 and 5 bytes needs 16 + 16 = 32. Other operations use less of it.
    for (const char* s : {name, password, service}) room += s ? strlen(s) : 0;
    request.reserve(room);
    putInt(request, operation);
    switch (operation) {
        case OP_PAM_LOGIN:
            putText(request, name);
            putText(request, password);
            putText(request, service);
            break;
        case OP_GET_USER_BY_NAME:
        case OP_GET_GROUP_BY_NAME:
        case OP_GET_HOST_BY_NAME:
            putText(request, name);
            break;
        case OP_GET_USER_BY_UID:
        case OP_GET_GROUP_BY_GID:
            putInt(request, id);
            break;
        case OP_GET_ALL_GROUPS:
        case OP_GET_ALL_USERS:
            break;
        default:
            return nullptr;
    }
    struct Wipe {
        std::vector<char>& v;
        ~Wipe() { explicit_bzero(v.data(), v.size()); }
    } wipe{request};

    int req[2], rep[2];
    if (!makePipe(req)) return nullptr;
    if (!makePipe(rep)) {
        close(req[0]);
        close(req[1]);
        return nullptr;
    }

    CredsSettings settings = credsSettings();
    std::string bufsize = std::to_string(settings.bufferSize);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("vantrel"));
    if (settings.nssWorkaround) argv.push_back(const_cast<char*>("-nss_workaround"));
    if (_debug_creds == 1) argv.push_back(const_cast<char*>("-debug_creds"));
    argv.push_back(const_cast<char*>("-bufsize"));
    // argv points into `bufsize`, which therefore has to stay alive and unchanged until the spawn
    // has returned.
    argv.push_back(bufsize.data());
    argv.push_back(const_cast<char*>("-testcred"));
    argv.push_back(nullptr);

    // Only the two pipe ends and /dev/null reach the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, req[0], 0);
    posix_spawn_file_actions_adddup2(&actions, rep[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added. This one must come last, because the
    // descriptors duplicated above are themselves numbered 3 or higher.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    // Held from before the spawn until addPerfPid, so that whoever takes this lock never finds a
    // child that is running but not yet registered.
    lockPerfPid();
    int rc = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        unlockPerfPid();
        log(_debug_creds, 5, rc, 0, "lookup: unable to execute -testcred command");
        for (int fd : {req[0], req[1], rep[0], rep[1]}) close(fd);
        return nullptr;
    }
    setSlotChild(slot, pid, credsNow());
    addPerfPid(pid);
    unlockPerfPid();
    // The parent must drop its copies of the child's ends. While it kept rep[1] open, the death of
    // the child would bring no end of file, and the read below would block even after the
    // watchdog's kill.
    close(req[0]);
    close(rep[1]);

    _CredCacheEntry* result = nullptr;
    // The request end stays open while the reply is read. The child needs no end of file, since
    // the request carries its own lengths.
    if (writeRequest(req[1], request.data(), request.size()))
        result = readCredReply(rep[0], name, id, operation);
    close(req[1]);
    close(rep[0]);
    // The child is reaped by the process's child handling.
    setSlotChild(slot, 0, 0);
    return result;
}

_CredCacheEntry* readCredReply(int fd, const char* name, int id, int operation) {
    ReplyReader in(fd);
    switch (operation) {
        case OP_PAM_LOGIN:
        case OP_GET_USER_BY_UID:
        case OP_GET_USER_BY_NAME:
            return readUserReply(in, name, id, operation);
        case OP_GET_GROUP_BY_GID:
        case OP_GET_GROUP_BY_NAME:
            return readGroupReply(in, name, id, operation);
        case OP_GET_ALL_GROUPS:
            return readAllGroups(in);
        case OP_GET_ALL_USERS:
            return readAllUsers(in);
        case OP_GET_HOST_BY_NAME:
            return readHostReply(in, name);
    }
    return nullptr;
}

// A negative row and a refused login are non-null and end the loop; only a missing answer is asked
// again. On a watched slot, three hung children can take about 3 × 23 = 69 s.
_CredCacheEntry* lookup(int slot, const char* name, const char* password, const char* service,
                        int id, int operation) {
    for (int attempt = 0; attempt < 3; attempt++) {
        if (_CredCacheEntry* row = safeLookup(slot, name, password, service, id, operation))
            return row;
    }
    return nullptr;
}

// Logins and the two full lists match no row, so for them the call only purges. The list is walked
// to its end even after a hit, to collect the stale rows behind it.
_CredCacheEntry* findCredsCache(time_t now, const char* name, int id, int operation) {
    uint8_t kind = (operation == OP_GET_GROUP_BY_GID || operation == OP_GET_GROUP_BY_NAME)
                       ? kCredGroup
                   : operation == OP_GET_HOST_BY_NAME ? kCredHost
                                                      : kCredUser;
    std::vector<_CredCacheEntry*> purged;
    _CredCacheEntry* found = nullptr;
    {
        CriticalBlockGuard g(_credsCacheLock);
        // `link` is the pointer that leads to the current row, so the head and inner rows are
        // unlinked alike. After a removal it stays put, as it already leads to the following row.
        for (_CredCacheEntry** link = &_credsCache; *link;) {
            _CredCacheEntry* row = *link;
            // A row made at 1000 still answers at 1300 (age 300) and is stale at 1301.
            if (now - row->time < kCredFreshSeconds) {
                bool match = false;
                if (!found && row->kind == kind) {
                    switch (operation) {
                        case OP_GET_USER_BY_UID:
                            match = row->uid == id;
                            break;
                        case OP_GET_USER_BY_NAME:
                        case OP_GET_HOST_BY_NAME:
                            match = sameText(row->name, name);
                            break;
                        case OP_GET_GROUP_BY_GID:
                            match = row->gid == id;
                            break;
                        case OP_GET_GROUP_BY_NAME:
                            match = sameText(row->groupName, name);
                            break;
                        default:
                            break;
                    }
                }
                if (match) {
                    row->locks++;
                    _credCacheHits++;
                    _credCacheLocks++;
                    found = row;
                }
            } else if (row->locks == 0) {
                *link = row->next;
                // Only collected here; logging and freeing wait until the lock is released. Once
                // unlinked with no holders, the row is out of reach of other threads.
                purged.push_back(row);
                continue;
            }
            link = &row->next;
        }
    }
    if (found) log(_debug_creds, 1, 0, 0, "Creds: cache hit");
    for (auto* row : purged) {
        log(_debug_creds, 1, 0, 0, "Creds: purging cache row, t = %d", int(row->time));
        freeRow(row);
    }
    return found;
}

void unlockCredsCache(_CredCacheEntry* row) {
    if (!row || isMarker(row)) return;
    CriticalBlockGuard g(_credsCacheLock);
    if (row->locks > 0) {
        row->locks--;
        _credCacheLocks--;
    }
}

void timeoutCredsCache() {
    CriticalBlockGuard g(_credsCacheLock);
    // Every row ages by 10000 s, well past the limit of 301. Held rows stay in place until they
    // are given back and a later search purges them.
    for (_CredCacheEntry* row = _credsCache; row; row = row->next) row->time -= 10000;
}

void flushCredsCache() {
    log(_debug_creds, 2, 0, 0, "Creds: cache flushed");
    _CredCacheEntry* head;
    {
        CriticalBlockGuard g(_credsCacheLock);
        // The list is detached under the lock and freed outside it. A pointer a caller still holds
        // dangles afterwards and must not be passed to unlockCredsCache.
        head = _credsCache;
        _credsCache = nullptr;
        _credCacheLocks = 0;
    }
    freeCredsList(head);
}

std::vector<_CredCacheEntry*> holdFreshGroupRows(time_t now) {
    std::vector<_CredCacheEntry*> rows;
    CriticalBlockGuard g(_credsCacheLock);
    for (_CredCacheEntry* row = _credsCache; row; row = row->next) {
        if (row->kind != kCredGroup || now - row->time >= kCredFreshSeconds) continue;
        // Leaves out negative rows, so callers can use groupName without a null check. The caller
        // has to give back each row returned.
        if (row->_noexist || row->_error || !row->groupName) continue;
        row->locks++;
        _credCacheLocks++;
        rows.push_back(row);
    }
    return rows;
}

void freeCredsList(_CredCacheEntry* head) {
    if (isMarker(head)) return;
    while (head) {
        _CredCacheEntry* next = head->next;
        freeRow(head);
        head = next;
    }
}

void credCleanup() {
    _credThreadLock.lock();
    bool started = _credSafetyStarted;
    _credExit = true;
    _credThreadLock.broadcast();
    _credThreadLock.unlock();
    // Joined without the lock, which the watchdog needs to see _credExit and leave. Both flags are
    // reset only afterwards, so that a later lockOrWait can start a new watchdog.
    if (started) pthread_join(_credSafetyThread, nullptr);
    _credThreadLock.lock();
    _credSafetyStarted = false;
    _credExit = false;
    _credThreadLock.unlock();
    flushCredsCache();
}

CredStats credStats() {
    CriticalBlockGuard g(_credsCacheLock);
    return {_credLookups, _credCacheHits, _credBlocked, _credCacheLocks};
}

void dumpGroupList(int count, const int* gids) {
    if (_debug_creds > 2 || count <= 0 || !gids) return;
    char line[1024];
    size_t used = 0;
    line[0] = 0;
    for (int i = 0; i < count && used < sizeof line - 1; i++) {
        int n = snprintf(line + used, sizeof line - used, i ? ", %d" : "%d", gids[i]);
        if (n < 0) break;
        // snprintf returns the length it wanted, not what fitted. With 1020 bytes used, ", 12345"
        // has room for 3 characters but returns 7, giving 1027; the loop stops and the clamp below
        // sets 1023. A hundred ten-digit ids need 1198 characters, so long lists are cut.
        used += size_t(n);
    }
    if (used > sizeof line - 1) used = sizeof line - 1;
    line[used] = 0;
    log(0, "    %s", line);
}
