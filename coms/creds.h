#pragma once

// Operating-system account questions answered by a helper child.
//
// The module never asks NSS or PAM anything in its own process: each question
// runs in a short-lived child, the helper executable `commandPath` started in
// its -testcred mode, which reads one request on its standard input, answers
// on its standard output and ends. Around it the parent keeps three things:
//
//  - a lock table of 20 slots, guarded by `_credThreadLock`: a thread that asks
//    what another thread is already asking waits for that answer instead of
//    starting a second child, and then finds it in the cache;
//  - a watchdog thread, started by the first lookup, that kills a child which
//    has run 16 s or more (a hung child dies 16 to 23 s after its start, the
//    parent's read fails and the lookup is tried again);
//  - a cache of answers, guarded by `_credsCacheLock`, each row fresh for 300
//    s. Negative answers are cached too; refused logins never are.
//
// Rows handed to a caller are held (their lock count raised) and must be given
// back with unlockCredsCache(); a held row is never purged. Any thread may look
// up. The two locks are never held together.
//
// The pipe protocol (both ends on one machine): 32-bit integers in the
// machine's byte order, a text as its int32 length and its bytes. Every length
// and count read from the child is bounded; a reply outside the bounds counts
// as no answer.

#include <stdint.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

// Operation codes of the pipe protocol.
enum CredOperation : int32_t {
    OP_PAM_LOGIN = 1,
    OP_GET_USER_BY_UID = 2,
    OP_GET_USER_BY_NAME = 3,
    OP_GET_GROUP_BY_GID = 4,
    OP_GET_GROUP_BY_NAME = 5,
    OP_GET_ALL_GROUPS = 6,
    OP_GET_ALL_USERS = 7,
    OP_GET_HOST_BY_NAME = 8,
};

// Bounds on what a reply may carry.
constexpr int kCredMaxGroups = 100;       // group ids in a user reply
constexpr int kCredMaxText = 4096;        // bytes of one name or home directory
constexpr int kCredMaxRecords = 1 << 16;  // records of a full user or group list
constexpr int kCredLockSlots = 20;
constexpr int kCredLockNameLength = 20;
constexpr int kCredFreshSeconds = 301;  // a row younger than this is fresh
constexpr int kCredWatchdogRound = 7;   // seconds between watchdog scans
constexpr int kCredHungSeconds = 16;    // a child this old is killed

struct _CredCacheEntry {
    time_t time;    // when made; 0 makes it stale
    uint8_t kind;   // 1 user, 2 group, 3 host
    bool _noexist;  // the system has no such entry
    bool _error;    // the lookup failed otherwise
    int32_t locks;  // callers holding the row
    char* name;     // user or host name
    int32_t uid;    // user id, or a host's IPv4 address in network order
    char* home;
    int32_t gid;  // group id, or a user's primary group
    char* groupName;
    int32_t groupCount;
    int32_t* groupIds;
    _CredCacheEntry* next;
};

constexpr uint8_t kCredUser = 1;
constexpr uint8_t kCredGroup = 2;
constexpr uint8_t kCredHost = 3;

// The path of the helper executable; set by the host before the first lookup.
extern const char* commandPath;

// Settings of the credentials area, read at each lookup.
struct CredsSettings {
    int bufferSize = 0;          // creds_buffer_size; 0: the system's suggestion
    bool nssWorkaround = false;  // libnss-sss_creds_workaround present
    // auth_group_lock: comma- or blank-separated group names; empty when the
    // property is absent.
    std::optional<std::string> authGroupLock;
};

// Where the settings come from; the default reads the configuration
// properties (creds_buffer_size, libnss-sss_creds_workaround, auth_group_lock)
// as the last reload left them. Tests set their own.
using CredsSettingsReader = CredsSettings (*)();
void setCredsSettingsReader(CredsSettingsReader reader);
CredsSettings credsSettings();

// The clock of the cache and the watchdog (seconds); null restores time().
// For tests, set while no lookup runs.
using CredsClock = time_t (*)();
void setCredsClock(CredsClock clock);
time_t credsNow();

// Slots. Returns the slot taken, waiting while another thread asks the same
// question; -1 when all 20 are in use (the lookup then runs unwatched).
int lockOrWait(const char* name, int id, int operation);
void unlock(int slot);

// One child lookup. Null when no answer came (the caller may try again). A
// refused login (wrong password, PAM could not start) is an answer: it
// returns credLoginRefused(), which is never cached. For operation 6 a
// non-null result only tells success (the rows are in the cache, not held);
// for operation 7 it is the head of a private list of user rows that the
// caller frees with freeCredsList(). Any other row is held for the caller.
_CredCacheEntry* safeLookup(int slot, const char* name, const char* password, const char* service,
                            int id, int operation);
// The reading half of safeLookup: the child's reply to `operation` (asked
// with `name` and `id`) from `fd`, read to its end or to the first bound it
// breaks; the result is safeLookup's.
_CredCacheEntry* readCredReply(int fd, const char* name, int id, int operation);
// safeLookup up to three times until an answer comes.
_CredCacheEntry* lookup(int slot, const char* name, const char* password, const char* service,
                        int id, int operation);

// The answer to a refused login; never freed, never in the cache.
_CredCacheEntry* credLoginRefused();

// A fresh row answering the question, held for the caller, or null. Stale rows
// nobody holds are purged on the way.
_CredCacheEntry* findCredsCache(time_t now, const char* name, int id, int operation);
// Gives a held row back (nothing for null or credLoginRefused()).
void unlockCredsCache(_CredCacheEntry* row);
// Makes every row stale.
void timeoutCredsCache();
// Frees every row, held or not: for shutdown only.
void flushCredsCache();
// Stops the watchdog, waits for it and flushes the cache.
void credCleanup();
// Every fresh group row that names a group, each held for the caller.
std::vector<_CredCacheEntry*> holdFreshGroupRows(time_t now);

// Frees a private list of operation 7.
void freeCredsList(_CredCacheEntry* head);

// Logs the ids on one line when the credentials level is DEBUG or TRACE.
void dumpGroupList(int count, const int* gids);

// One scan of the watchdog at time `now`: kills every child started
// kCredHungSeconds or more before. The watchdog thread runs it each round.
void credSafetyScan(time_t now);

// The counters the watchdog reports.
struct CredStats {
    int lookups;  // child lookups started
    int cacheHits;
    int blocked;     // waits for a lookup in progress
    int cacheLocks;  // rows held by callers
};
CredStats credStats();

// The number of rows in the cache, stale ones included.
int credsCacheRows();

// The child's pid in `slot` (0 when none), for tests that watch a child.
int credSlotPid(int slot);

// A request as the child reads it. The texts are NUL-terminated and empty
// when the operation carries none; `id` is 0 when it carries none.
struct CredRequest {
    int32_t operation = 0;
    int32_t id = 0;
    std::vector<char> name, password, service;
};
// Reads one request from `fd`: false when it ends early, a text breaks the
// bound or the operation is not one of the protocol's.
bool readCredRequest(int fd, CredRequest& out);

// The child side: reads one request on standard input, answers on standard
// output. Returns 0 after a complete successful reply; ends the process
// itself (status 11 on a short request, 1 on a failed write, 0 after a failure
// status) otherwise. Called by the helper executable.
int testcred();
