// Account lookups and login verification over the credentials helper.

#include "coms/accounts.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coms/creds.h"
#include "runtime/log.h"
#include "runtime/sem.h"

namespace {

// Answers user, group, host and login questions from credential rows rather than from the C
// library. Most lookups validate their arguments, get a held row from ask, test it with answered
// and copy what they need before HeldRow lets the row go. Group enumeration walks held cache rows
// and shares one refresh time between threads, while user enumeration owns a list fetched for it
// alone. Both need their set call first and their end call last. The login check builds on the
// group list lookup, and the administrator check builds on the login check.
constexpr int kAuthGroupLockMax = 2047;
constexpr int kGroupListRefresh = 201;  // seconds between full group lists
// Every filled group record points its gr_mem here, so a caller walking the members stops at once.
// The array is shared by all records and threads and must stay unwritten.
char* kNoMembers[1] = {nullptr};

// Guards _credLastSetgrent only. It is taken for short reads and writes and never held across a
// lookup, so a slow fetch does not block threads that just want to know the list's age.
CriticalBlock _setgrentLock;
time_t _credLastSetgrent = 0;

// The common sequence: a slot, the cache, up to three child lookups. The row
// is held for the caller; null when no answer came.
_CredCacheEntry* ask(const char* name, int id, int operation) {
    // The slot comes before the cache search: a thread that waited here for another one's fetch
    // can then find that answer in the cache instead of asking again.
    int slot = lockOrWait(name, id, operation);
    _CredCacheEntry* row = findCredsCache(credsNow(), name, id, operation);
    if (!row) row = lookup(slot, name, nullptr, nullptr, id, operation);
    unlock(slot);
    return row;
}

// Whether the row answers positively; logs the failure line otherwise.
bool answered(_CredCacheEntry* row, const char* function) {
    // Two kinds of failure end up the same for callers: no row at all, meaning no answer came, and
    // a row that records an error or a name or id that does not exist. Such a negative row is
    // still held and still has to be released, which HeldRow does.
    if (!row) {
        log(_debug_creds, 1, 0, 0, "Creds: %s, failed, ce = NULL", function);
        return false;
    }
    if (row->_error || row->_noexist) {
        log(_debug_creds, 1, 0, 0, "Creds: %s, failed, ce = %p, ce->_error = %d, ce->_noexist = %d",
            function, static_cast<void*>(row), row->_error, row->_noexist);
        return false;
    }
    return true;
}

// Holds a row for a scope.
struct HeldRow {
    // Owns one hold on the row, so every return path releases it. The pointer may be null when ask
    // got no answer, and the destructor passes it on unchecked. Build holders in place and do not
    // copy them, since each copy would release the same hold again.
    _CredCacheEntry* row;
    ~HeldRow() { unlockCredsCache(row); }
};

// Copies `text` cut to fit `size` with its terminator.
int copyCut(const char* text, char* buffer, size_t size) {
    if (!text || !buffer || size == 0) return -1;
    // Reserves one byte for the terminator: with size 4, "daemon" gives n = 3 and the buffer
    // becomes "dae". A cut text still counts as success; only a null text, a null buffer or size 0
    // fails, and then nothing is written.
    size_t n = strnlen(text, size - 1);
    memcpy(buffer, text, n);
    buffer[n] = 0;
    return 0;
}

// Places `text` at `*used` in the buffer; false when it does not fit.
char* place(const char* text, char* buffer, size_t size, size_t& used) {
    // Counts the terminator, and a null text is stored as an empty string that takes one byte.
    size_t n = strlen(text ? text : "") + 1;
    // used grows only by amounts that passed this test, so it never exceeds size and the
    // subtraction cannot wrap. With size 16, "bob" takes 4 bytes and "/home/bob" 10, leaving used
    // at 14; with size 13 the second text needs 10 of the 9 left and is refused.
    if (n > size - used) return nullptr;
    char* at = buffer + used;
    memcpy(at, text ? text : "", n);
    used += n;
    return at;
}

// Both texts are placed before the record is touched, so on -1 the record and *result keep their
// earlier values, though the buffer may already hold the name. The record's pointers lead into the
// caller's buffer, which must outlive it; fields not set here are null or zero.
int fillPasswd(_CredCacheEntry* row, passwd* record, char* buffer, size_t size, passwd** result) {
    size_t used = 0;
    char* name = place(row->name, buffer, size, used);
    char* home = name ? place(row->home, buffer, size, used) : nullptr;
    if (!home) return -1;
    *record = passwd{};
    record->pw_name = name;
    record->pw_dir = home;
    record->pw_uid = uid_t(row->uid);
    record->pw_gid = gid_t(row->gid);
    *result = record;
    return 0;
}

// Works like fillPasswd with a single text. Nothing points back into the row, so the row may be
// released as soon as this returns.
int fillGroup(_CredCacheEntry* row, group* record, char* buffer, size_t size, group** result) {
    size_t used = 0;
    char* name = place(row->groupName, buffer, size, used);
    if (!name) return -1;
    *record = group{};
    record->gr_name = name;
    record->gr_gid = gid_t(row->gid);
    record->gr_mem = kNoMembers;
    // s_getgrent_r passes null here because it reports an entry through its return value.
    if (result) *result = record;
    return 0;
}

// Accepts 1 to kCredMaxText characters. Callers rely on it to reject null before the name is used
// any further.
bool validName(const char* name) {
    return name && *name && strlen(name) <= size_t(kCredMaxText);
}

// State behind a group handle. Rows from next onward are still held by the enumeration; those
// before it have been given out, released and set to null.
struct GroupEnumeration {
    std::vector<_CredCacheEntry*> rows;
    size_t next = 0;
};

// State behind a user handle. head owns the whole list and stays put so that it can be freed at
// the end, while next is only a cursor into it.
struct UserEnumeration {
    _CredCacheEntry* head = nullptr;
    _CredCacheEntry* next = nullptr;
};

}  // namespace

int s_getusername(int uid, char* buffer, size_t size) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getusername, called, id = %d", uid);
    if (!buffer || size == 0) return -1;
    HeldRow held{ask(nullptr, uid, OP_GET_USER_BY_UID)};
    // A row without a name fails in copyCut before anything is written, so the buffer stays
    // untouched on every failure.
    if (!answered(held.row, "s_getusername") || copyCut(held.row->name, buffer, size) != 0)
        return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_getusername, returning, username = %s", buffer);
    return 0;
}

int s_getgroupname(int gid, char* buffer, size_t size) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getgroupname, called, id = %d", gid);
    if (!buffer || size == 0) return -1;
    HeldRow held{ask(nullptr, gid, OP_GET_GROUP_BY_GID)};
    if (!answered(held.row, "s_getgroupname") || copyCut(held.row->groupName, buffer, size) != 0)
        return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_getgroupname, returning, groupname = %s", buffer);
    return 0;
}

int s_get_uid(const char* user) {
    log(_debug_creds, 1, 0, 0, "Creds: s_get_uid, called, user = %s", user ? user : "NULL");
    if (!validName(user)) return -1;
    // The id is -1 because the name is the key here; lookups by id do the reverse and pass a null
    // name.
    HeldRow held{ask(user, -1, OP_GET_USER_BY_NAME)};
    if (!answered(held.row, "s_get_uid")) return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_get_uid, returning, id = %d", held.row->uid);
    return held.row->uid;
}

int s_get_gid(const char* group) {
    log(_debug_creds, 1, 0, 0, "Creds: s_get_gid, called, group = %s", group ? group : "NULL");
    if (!validName(group)) return -1;
    HeldRow held{ask(group, -1, OP_GET_GROUP_BY_NAME)};
    if (!answered(held.row, "s_get_gid")) return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_get_gid, returning, id = %d", held.row->gid);
    return held.row->gid;
}

int s_getpwuid_r(uid_t uid, passwd* record, char* buffer, size_t size, passwd** result) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getpwuid_r, called, id = %d", int(uid));
    // Cleared before any other check, so a caller that looks only at *result sees null on every
    // failure, including bad arguments.
    if (result) *result = nullptr;
    if (!record || !buffer || !result) return -1;
    HeldRow held{ask(nullptr, int(uid), OP_GET_USER_BY_UID)};
    // A nonzero return from fillPasswd means the name and home, each with its terminator, did not
    // fit in size bytes. Unlike s_getusername, nothing is cut to fit.
    if (!answered(held.row, "s_getpwuid_r") || fillPasswd(held.row, record, buffer, size, result))
        return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_getpwuid_r, returning success");
    return 0;
}

int s_getpwnam_r(const char* name, passwd* record, char* buffer, size_t size, passwd** result) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getpwnam_r, called, name = %s", name ? name : "NULL");
    if (result) *result = nullptr;
    if (!record || !buffer || !result || !validName(name)) return -1;
    HeldRow held{ask(name, -1, OP_GET_USER_BY_NAME)};
    if (!answered(held.row, "s_getpwnam_r") || fillPasswd(held.row, record, buffer, size, result))
        return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_getpwnam_r, succeeds");
    return 0;
}

int s_getgrgid_r(gid_t gid, group* record, char* buffer, size_t size, group** result) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getgrgid_r, called, id = %d", int(gid));
    if (result) *result = nullptr;
    if (!record || !buffer || !result) return -1;
    HeldRow held{ask(nullptr, int(gid), OP_GET_GROUP_BY_GID)};
    if (!answered(held.row, "s_getgrgid_r") || fillGroup(held.row, record, buffer, size, result))
        return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_getgrgid_r, succeeds");
    return 0;
}

int s_getgrnam_r(const char* name, group* record, char* buffer, size_t size, group** result) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getgrnam_r, called, name = %s", name ? name : "NULL");
    if (result) *result = nullptr;
    // result is cleared above but is also required here, so a null result pointer fails instead of
    // being skipped.
    if (!record || !buffer || !result || !validName(name)) return -1;
    HeldRow held{ask(name, -1, OP_GET_GROUP_BY_NAME)};
    if (!answered(held.row, "s_getgrnam_r") || fillGroup(held.row, record, buffer, size, result))
        return -1;
    log(_debug_creds, 1, 0, 0, "Creds: s_getgrnam_r, succeeds");
    return 0;
}

int s_getgroups(uid_t uid, int* groups, int* count) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getgroups, called, id = %d", int(uid));
    if (!groups || !count || *count < 0) {
        log(_debug_creds, 1, 0, 0, "Creds: s_getgroups, failed. Invalid buffer");
        return -1;
    }
    HeldRow held{ask(nullptr, int(uid), OP_GET_USER_BY_UID)};
    if (!answered(held.row, "s_getgroups")) return -1;
    // *count is the capacity on entry and the number copied on return. With five groups and *count
    // = 3, three ids are copied and the call still returns 0; with *count = 0 nothing is copied.
    int n = held.row->groupCount < *count ? held.row->groupCount : *count;
    if (n > 0) memcpy(groups, held.row->groupIds, size_t(n) * sizeof(int));
    *count = n;
    log(_debug_creds, 1, 0, 0, "Creds: s_getgroups, Succeeds. Groups are:");
    dumpGroupList(n, groups);
    return 0;
}

int s_gethostbyname(const char* name, int* address) {
    log(_debug_creds, 1, 0, 0, "Creds: s_gethostbyname, called, name = %s", name ? name : "NULL");
    if (!address || !validName(name)) return -1;
    HeldRow held{ask(name, 0, OP_GET_HOST_BY_NAME)};
    if (!held.row) {
        log(_debug_creds, 1, 0, 0, "Creds: s_gethostbyname, failed, ce = null");
        return -1;
    }
    // For a host answer the address travels in the row's uid field, which is why it is read from
    // there after this check.
    if (!answered(held.row, "s_gethostbyname")) return -1;
    *address = held.row->uid;
    log(_debug_creds, 1, 0, 0, "Creds: s_gethostbyname, succeeds");
    return 0;
}

int s_getgrouplist(const char* user, char*** list) {
    log(_debug_creds, 1, 0, 0, "Creds: s_getgrouplist, called, name = %s", user ? user : "NULL");
    if (!list || !validName(user)) return -1;
    HeldRow held{ask(user, -1, OP_GET_USER_BY_NAME)};
    if (!held.row) {
        log(_debug_creds, 1, 0, 0, "Creds: s_getgrouplist, failed, ce = null");
        return -1;
    }
    if (!answered(held.row, "s_getgrouplist")) return -1;
    int count = held.row->groupCount;
    // One entry more than there are groups, all zeroed. This gives the list its terminator and
    // also keeps it properly ended while it is being filled, so it can be freed halfway.
    char** names = static_cast<char**>(calloc(size_t(count) + 1, sizeof(char*)));
    if (!names) return -1;
    for (int i = 0; i < count; i++) {
        int gid = held.row->groupIds[i];
        log(_debug_creds, 1, 0, 0, "Creds: s_getgrouplist, looking up group %d", gid);
        // A second row is held while the user's row stays held, because groupIds is still being
        // read. This one is released at the end of each pass.
        HeldRow g{ask(nullptr, gid, OP_GET_GROUP_BY_GID)};
        if (g.row && !g.row->_error && !g.row->_noexist && g.row->groupName) {
            log(_debug_creds, 1, 0, 0, "Creds: s_getgrouplist, found group %s", g.row->groupName);
            names[i] = strdup(g.row->groupName);
        } else {
            if (!g.row)
                log(_debug_creds, 1, 0, 0,
                    "Creds: s_getgrouplist, group not found, will return by id. ce = NULL");
            else
                log(_debug_creds, 1, 0, 0,
                    "Creds: s_getgrouplist, group not found, will return by id. ce = %p, "
                    "ce->_error = %d, ce->_noexist = %d",
                    static_cast<void*>(g.row), g.row->_error, g.row->_noexist);
            // A group that cannot be resolved keeps its place as a decimal id, so one failed
            // lookup does not fail the list: an unresolved group 1200 appears as "1200".
            names[i] = strdup(std::to_string(gid).c_str());
        }
        // names[i] is the first null entry at this point, so s_free_grouplist frees exactly the
        // strings made so far and then the array.
        if (!names[i]) {
            s_free_grouplist(names);
            return -1;
        }
    }
    log(_debug_creds, 1, 0, 0, "Creds: s_getgrouplist, succeeds");
    *list = names;
    return 0;
}

void s_free_grouplist(char** list) {
    if (!list) return;
    // Stops at the first null, so a list must have no gaps before its last string.
    for (char** p = list; *p; p++) free(*p);
    free(list);
}

int s_setgrent(void** handle) {
    log(_debug_creds, 1, 0, 0, "Creds: s_setgrent() called");
    if (!handle) return -1;
    time_t now = credsNow();
    bool refresh;
    {
        CriticalBlockGuard g(_setgrentLock);
        // Refreshes from 201 elapsed seconds on; at 200 the cached rows are still used.
        refresh = now - _credLastSetgrent >= kGroupListRefresh;
    }
    if (refresh) {
        int slot = lockOrWait(nullptr, -2, OP_GET_ALL_GROUPS);
        // Another thread may have fetched while this one waited for the slot.
        bool still;
        {
            CriticalBlockGuard g(_setgrentLock);
            // Reads the clock and the shared time again, since both may have moved during the
            // wait. If another thread has just stored a new time, the fetch is skipped.
            still = credsNow() - _credLastSetgrent >= kGroupListRefresh;
        }
        // The result only tells whether the fetch worked; the rows themselves are collected from
        // the cache below. The time is stored on success alone, so after a failure the next
        // s_setgrent tries again.
        if (still && lookup(slot, nullptr, nullptr, nullptr, -2, OP_GET_ALL_GROUPS)) {
            CriticalBlockGuard g(_setgrentLock);
            _credLastSetgrent = credsNow();
        }
        unlock(slot);
    }
    auto* e = new GroupEnumeration;
    // Runs whether or not a refresh was needed or succeeded, so a failed fetch still returns 0
    // with whatever rows the cache can give. The rows stay held until they are given out or
    // s_endgrent is called.
    e->rows = holdFreshGroupRows(credsNow());
    *handle = e;
    log(_debug_creds, 1, 0, 0, "Creds: s_setgrent(): returns successs");
    return 0;
}

int s_getgrent_r(void* handle, group* record, char* buffer, size_t size) {
    auto* e = static_cast<GroupEnumeration*>(handle);
    if (!e || !record || !buffer) return -1;
    if (e->next >= e->rows.size()) return 0;
    _CredCacheEntry* row = e->rows[e->next];
    // Returns before next moves, so the caller can repeat the call with a larger buffer and get
    // the same entry.
    if (fillGroup(row, record, buffer, size, nullptr) != 0) return -1;
    unlockCredsCache(row);
    // The row was released just above, once its name had been copied. Moving next past it keeps
    // s_endgrent from releasing it a second time.
    e->rows[e->next++] = nullptr;
    return 1;
}

int s_endgrent(void* handle) {
    auto* e = static_cast<GroupEnumeration*>(handle);
    if (!e) return 0;
    // Starts at next because the earlier rows were already released one by one. After a complete
    // walk the loop has nothing to do.
    for (size_t i = e->next; i < e->rows.size(); i++) unlockCredsCache(e->rows[i]);
    delete e;
    return 0;
}

int s_setpwent(void** handle) {
    log(_debug_creds, 1, 0, 0, "Creds: s_setpwent() called");
    if (!handle) return -1;
    int slot = lockOrWait(nullptr, -2, OP_GET_ALL_USERS);
    // Always fetches, with neither a cache search nor a refresh interval as for groups. If no
    // answer comes, head is null and the call still returns 0, giving an enumeration that ends at
    // once.
    _CredCacheEntry* head = lookup(slot, nullptr, nullptr, nullptr, -2, OP_GET_ALL_USERS);
    unlock(slot);
    auto* e = new UserEnumeration;
    e->head = head;
    // An empty list comes back as a marker without rows.
    e->next = (head && head->kind == kCredUser) ? head : nullptr;
    *handle = e;
    return 0;
}

int s_getpwent_r(void* handle, passwd* record, char* buffer, size_t size) {
    auto* e = static_cast<UserEnumeration*>(handle);
    if (!e || !record || !buffer) return -1;
    if (!e->next) return 0;
    size_t used = 0;
    // Only the name is copied here, so pw_dir stays null, unlike in the lookups of a single user.
    char* name = place(e->next->name, buffer, size, used);
    if (!name) return -1;
    *record = passwd{};
    record->pw_name = name;
    record->pw_uid = uid_t(e->next->uid);
    record->pw_gid = gid_t(e->next->gid);
    // Advances only after the entry has been copied; a name that does not fit returns earlier and
    // stays next.
    e->next = e->next->next;
    return 1;
}

int s_endpwent(void* handle) {
    auto* e = static_cast<UserEnumeration*>(handle);
    if (!e) return 0;
    // Frees from head, not from next, so the whole list goes however far the walk got, including a
    // marker that was never shown to the caller.
    freeCredsList(e->head);
    delete e;
    return 0;
}

char** s_verify_login(const char* service, const char* user, void*, const char* password) {
    if (!service || !*service) service = "chkpasswd";
    log(_debug_creds, 3, 0, 0, "Creds: s_verify_login, user = %s, service = %s",
        user ? user : "NULL", service);
    // PAM would treat an empty password as a question: refuse it here.
    if (!validName(user) || !password || !*password || strlen(service) > size_t(kCredMaxText) ||
        strlen(password) > size_t(kCredMaxText)) {
        log(_debug_creds, 3, 0, 0, "Creds: s_verify_login, fails");
        return nullptr;
    }
    // A refused login is an answer and is not tried again; only a missing
    // answer is.
    int slot = lockOrWait(user, 0, OP_PAM_LOGIN);
    // Calls lookup directly instead of going through ask, so this function does not search the
    // cache for an earlier login and the password is put to the check each time.
    _CredCacheEntry* row = lookup(slot, user, password, service, 0, OP_PAM_LOGIN);
    unlock(slot);
    // The refusal is a special marker compared by address, not a held row, so this path returns
    // without unlocking it.
    if (!row || row == credLoginRefused()) {
        log(_debug_creds, 1, 0, 0, "Creds: s_verify_login, failed, ce = %p",
            static_cast<void*>(row == credLoginRefused() ? nullptr : row));
        log(_debug_creds, 3, 0, 0, "Creds: s_verify_login, fails");
        return nullptr;
    }
    // The row matters only as proof of a good login; nothing in it is read, so it is released
    // before the group lookups start.
    unlockCredsCache(row);

    char** groups = nullptr;
    // A good password is not enough: if the groups cannot be listed, the login fails, because the
    // group lock could not be tested.
    if (s_getgrouplist(user, &groups) != 0) return nullptr;
    if (_debug_creds == 1) {
        log(_debug_creds, 3, 0, 0, "Creds: s_verify_login, succeeds. Groups: ");
        for (char** g = groups; *g; g++) log(_debug_creds, 3, 0, 0, "    %s", *g);
    }

    std::optional<std::string> lock = credsSettings().authGroupLock;
    // Tests whether the setting is present, not whether it has text. A lock that is set but holds
    // no names matches nobody and refuses every login.
    if (lock) {
        log(_debug_creds, 2, 0, 0, "Creds: s_verify_login, auth_group_lock in place");
        std::string value = lock->substr(0, kAuthGroupLockMax);
        bool member = false;
        size_t at = 0;
        while (!member && at < value.size()) {
            // Splits on any run of commas, spaces and tabs. In "admins, ops" the first name spans
            // 0 to 6, the next search starts at 6 and skips to 8, and "ops" ends at 11. Trailing
            // separators leave no start and end the loop.
            size_t start = value.find_first_not_of(", \t", at);
            if (start == std::string::npos) break;
            size_t end = value.find_first_of(", \t", start);
            if (end == std::string::npos) end = value.size();
            std::string wanted = value.substr(start, end - start);
            at = end;
            log(_debug_creds, 2, 0, 0,
                "Creds: s_verify_login, testing for membership in group '%s'", wanted.c_str());
            for (char** g = groups; *g; g++) {
                // An exact, case-sensitive comparison, and one matching group is enough. Since
                // unresolved groups are listed by number, the lock can match them by their decimal
                // id.
                if (wanted == *g) {
                    log(_debug_creds, 2, 0, 0, "Creds: s_verify_login, group found");
                    member = true;
                    break;
                }
            }
        }
        if (!member) {
            log(_debug_creds, 3, 0, 0,
                "Creds: s_verify_login, user is not a member of the required group(s) (see "
                "auth_group_lock in vantrel.properties)");
            s_free_grouplist(groups);
            return nullptr;
        }
    }
    return groups;
}

int s_verify_admin_user(const char* service, const char* user, const char* password) {
    if (!service || !*service) service = "chkpasswd";
    log(_debug_creds, 3, 0, 0, "Creds: s_verify_admin_user, user = %s, service = %s",
        user ? user : "NULL", service);
    // Uses the full login check, so auth_group_lock applies to administrators too, "root"
    // included. The list serves only as a sign of success and is freed unread.
    char** groups = s_verify_login(service, user, nullptr, password);
    if (!groups) {
        log(0, "Sorry, %s is not admin user", user ? user : "NULL");
        return 0;
    }
    log(_debug_creds, 1, 0, 0, "Creds: s_verify_admin_user, login ok");
    s_free_grouplist(groups);
    // user cannot be null here, because s_verify_login refuses a null name.
    if (strcmp(user, "root") == 0) return 1;
    uid_t self = geteuid();
    // When the process runs as root, only the name "root" is accepted, and that case has already
    // returned above.
    if (self == 0) {
        log(_debug_creds, 1, 0, 0,
            "Creds: s_verify_admin_user, fails.  User authenticated but is not root");
        log(0, "Sorry, %s is not admin user", user);
        return 0;
    }
    passwd pw, *result = nullptr;
    char buffer[1024];
    // Finds the name behind the process's effective user id. Name and home must fit together in
    // the 1024 bytes; if they do not, or no answer comes, the user is refused.
    if (s_getpwuid_r(self, &pw, buffer, sizeof buffer, &result) != 0 || !result) {
        log(_debug_creds, 5, errno, 0, "Creds: s_getpwuid_r failed while validating user");
        return 0;
    }
    if (strcmp(pw.pw_name, user) != 0) {
        log(0, "Sorry, %s is not admin user", user);
        return 0;
    }
    return 1;
}
