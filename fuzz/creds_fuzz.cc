// Both ends of the credentials helper's pipe protocol over arbitrary bytes.
// The parent's reply readers take what a child (one that a hostile NSS or
// PAM module could steer) writes back; the child's request reader takes what
// reaches its standard input. Each is fed through a descriptor, as in
// production, here a memory file holding the bytes.
//
// Input: a selector byte, then the bytes. Selector % 9: 0 to 7 read them as
// the reply to operation 1 to 8 (asked with the name "fuzz" and id 7), 8 as a
// request. A reply that is read is an answer the cache must keep consistent:
// rows are handed back, looked up and purged; a request that is read must
// stay within the protocol's bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coms/creds.h"
#include "runtime/log.h"

namespace {

// Rows are fresh for the whole input.
time_t fixedClock() {
    return 1000000;
}

int bytesFile(const uint8_t* data, size_t size) {
    int fd = memfd_create("creds_fuzz", 0);
    if (fd < 0) __builtin_trap();
    size_t at = 0;
    while (at < size) {
        ssize_t w = write(fd, data + at, size - at);
        if (w <= 0) __builtin_trap();
        at += size_t(w);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
    return fd;
}

void checkText(const char* s) {
    if (s && strlen(s) > size_t(kCredMaxText)) __builtin_trap();
}

void checkRow(const _CredCacheEntry* row) {
    checkText(row->name);
    checkText(row->home);
    checkText(row->groupName);
    if (row->groupCount < 0 || row->groupCount > kCredMaxGroups) __builtin_trap();
    if (row->groupCount && !row->groupIds) __builtin_trap();
    for (int i = 0; i < row->groupCount; i++) (void)row->groupIds[i];
}

void reply(int operation, int fd) {
    const char* name = "fuzz";
    const int id = 7;
    _CredCacheEntry* row = readCredReply(fd, name, id, operation);
    if (!row) return;
    if (row == credLoginRefused()) {
        if (operation != OP_PAM_LOGIN) __builtin_trap();
        return;
    }
    if (operation == OP_GET_ALL_USERS) {
        for (_CredCacheEntry* r = row; r; r = r->next) checkRow(r);
        freeCredsList(row);
        return;
    }
    if (operation == OP_GET_ALL_GROUPS) {
        for (_CredCacheEntry* r : holdFreshGroupRows(credsNow())) {
            checkRow(r);
            unlockCredsCache(r);
        }
        return;
    }
    checkRow(row);
    // The row is in the cache under the key it carries, and a second holder
    // gives it back as the first does.
    int ask = operation == OP_PAM_LOGIN ? OP_GET_USER_BY_NAME : operation;
    bool group = ask == OP_GET_GROUP_BY_GID || ask == OP_GET_GROUP_BY_NAME;
    const char* key = group ? row->groupName : row->name;
    bool byName = ask == OP_GET_USER_BY_NAME || ask == OP_GET_GROUP_BY_NAME ||
                  ask == OP_GET_HOST_BY_NAME;
    if (!byName || key) {
        _CredCacheEntry* again = findCredsCache(credsNow(), key, group ? row->gid : row->uid, ask);
        if (again != row) __builtin_trap();
        unlockCredsCache(again);
    }
    unlockCredsCache(row);
}

void request(int fd) {
    CredRequest r;
    if (!readCredRequest(fd, r)) return;
    if (r.operation < OP_PAM_LOGIN || r.operation > OP_GET_HOST_BY_NAME) __builtin_trap();
    for (const std::vector<char>* t : {&r.name, &r.password, &r.service}) {
        if (t->empty()) continue;
        if (t->size() > size_t(kCredMaxText) + 1 || t->back() != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        // The readers log each failed step; the fuzzer's output stays readable.
        setLog("/dev/null");
        setCredsClock(fixedClock);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    int selector = data[0] % 9;
    int fd = bytesFile(data + 1, size - 1);
    if (selector == 8)
        request(fd);
    else
        reply(selector + 1, fd);
    close(fd);
    // Every row goes, held or not: the next input starts from an empty cache.
    flushCredsCache();
    return 0;
}
