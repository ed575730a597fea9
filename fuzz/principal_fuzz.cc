// Principal strings and access-list texts, as peers send them inside objects
// 7, 97 and 1014, through every query and permission check. Input: the
// principal string, the access-list text, a principal name, a permission and
// a group, separated by NUL bytes (missing pieces are empty).

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "coms/principal.h"
#include "object/acl.h"

namespace {

// Yields exactly `count` strings. Once the last piece is reached, further NULs stay in it as data:
// with count 2, the bytes a, 0, b, 0, c give "a" and "b\0c".
std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> out(count);
    size_t k = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && k + 1 < count) {
            k++;
        } else {
            out[k] += static_cast<char>(data[i]);
        }
    }
    return out;
}

// A copy into a buffer of `size` bytes: terminated inside it on 0, untouched
// on -1.
template <typename Fn>
void checkCopy(Fn fn, size_t size) {
    // Four guard bytes stand on each side of the area handed out, so `size` may be at most 32: 4 +
    // 32 + 4 = 40.
    char buf[40];
    memset(buf, 0x5A, sizeof buf);
    int rc = fn(buf + 4, size);
    if (rc == 0) {
        // strnlen returns `size` itself when no NUL lies within the first `size` bytes.
        if (size > 0 && strnlen(buf + 4, size) >= size) abort();
    } else if (rc == -1) {
        for (char c : buf)
            if (c != 0x5A) abort();
    } else {
        abort();
    }
    for (size_t i = 0; i < 4; i++)
        if (buf[i] != 0x5A || buf[4 + size + i] != 0x5A) abort();
}

// Takes ownership of a null-terminated list; a null list counts as no result. strlen walks each
// entry to its end before the list is freed.
void consume(char** list) {
    if (list == nullptr) return;
    for (char** p = list; *p != nullptr; p++) {
        if (strlen(*p) > 1 << 20) abort();
    }
    Principal::freeList(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<std::string> in = pieces(data, size, 5);
    const std::string& s = in[0];
    const std::string& aclText = in[1];
    const std::string& name = in[2];
    const std::string& permission = in[3];
    const std::string& group = in[4];

    Principal p(s.c_str(), "corp", nullptr, 3);
    for (int flag = 0; flag < 3; flag++) p.isFlagSet(flag);
    // Size 1 has room for the terminator alone; 32 is the most checkCopy can guard.
    for (size_t n : {size_t{1}, size_t{8}, size_t{32}}) {
        checkCopy([&](char* b, size_t z) { return p.getLoginUser(b, z); }, n);
        checkCopy([&](char* b, size_t z) { return p.getVantrelUser(b, z); }, n);
    }
    p.containsPrincipalName(name.c_str());
    p.containsVantrelGroup(group.c_str());
    // The first piece never holds a NUL, so s.size() equals the length of the C string passed.
    p.containsSectn(s.c_str(), name.c_str(), s.size());

    consume(p.getNativeUsers());
    consume(p.getNativeGroups(name.c_str()));
    consume(p.getLoginGroups());
    consume(p.getVantrelGroups());

    char svc[] = "corp";
    char* services[] = {svc, const_cast<char*>(group.c_str()), nullptr};
    char user[16], token[16], matched[16], service[16];
    // An empty name goes in as null, so inputs reach the call both with and without one.
    if (p.getBestNativeLogin(services, name.empty() ? nullptr : name.c_str(), user, sizeof user,
                             token, sizeof token, matched, sizeof matched, service,
                             sizeof service) == 0) {
        if (strnlen(user, sizeof user) >= sizeof user) abort();
    }

    free(p.asAuthString());
    free(p.toString(nullptr));
    Principal* trial = p.createTrialRunToken();
    // The result may be null or `p` itself; `p` lives on the stack, so only a separate object may
    // be deleted.
    if (trial != nullptr && trial != &p) {
        if (!trial->isFlagSet(1)) abort();
        delete trial;
    }

    Acl acl(aclText.c_str());
    char* groups[] = {const_cast<char*>(group.c_str()), nullptr};
    bool allowed = Acl::hasPermission(&p, &acl, permission.c_str(), nullptr);
    // Extra groups only ever add permissions.
    if (allowed && !Acl::hasPermission(&p, &acl, permission.c_str(), groups)) abort();
    Acl::hasAclPermission(&p, &acl);
    // The call takes writable char pointers, so it gets copies and the input pieces stay
    // unchanged.
    std::string owners = name, groupOwners = group, entry = permission;
    Acl::isPrincipalMatch(&p, owners.data(), groupOwners.data(), entry.data());
    return 0;
}
