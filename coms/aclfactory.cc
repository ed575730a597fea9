/*
 * Writes a UNIX owner, group and mode as access-list text and reads them back. createUNIXAcl
 * composes the end of the text first, so the length left for names is known before the first one
 * is added. The readers take only text whose second byte is a backquote and find fields by section
 * number, so the writer's order and the readers' numbers must change together. Writing and reading
 * names both depend on the service list _as, and a static object installs the file system hooks at
 * load.
 */
#include "coms/aclfactory.h"

#include <cstring>
#include <string>
#include <string_view>

#include "coms/accounts.h"
#include "object/acl.h"
#include "runtime/vfs.h"

const char** AclFactory::_as = nullptr;

namespace {

constexpr size_t kMaxText = 4095;

struct Install {
    Install() { AclFactory::installVfsServices(); }
} s_install;

// `name` must not be null, since strpbrk reads it at once; createUNIXAcl tests for null first.
bool fitsStructure(const char* name) {
    return strpbrk(name, "`,") == nullptr;
}

// Section `index` of a backquote-separated text; `closed` tells whether a
// backquote ends it. False when the text has fewer sections.
bool section(std::string_view text, size_t index, std::string_view& out, bool& closed) {
    // In "u`a`b", index 1 starts at offset 2 and gives "a", closed; index 2 gives "b", not closed.
    // A text ending in a backquote has one more section, empty and not closed. `out` points into
    // `text` and is valid only as long as it.
    size_t at = 0;
    for (size_t i = 0; i < index; i++) {
        size_t q = text.find('`', at);
        if (q == std::string_view::npos) return false;
        at = q + 1;
    }
    size_t end = text.find('`', at);
    closed = end != std::string_view::npos;
    out = text.substr(at, closed ? end - at : std::string_view::npos);
    return true;
}

// The three permission bits found in `entry` after its first `marker` ("/u"
// or "/g") and the character after it.
int permissionBits(std::string_view entry, const char* marker, int read, int write, int execute) {
    size_t m = entry.find(marker);
    if (m == std::string_view::npos) return 0;
    // Skips the marker and the comma behind it; the minimum keeps substr from throwing when the
    // entry ends right after the marker.
    std::string_view rest = entry.substr(std::min(entry.size(), m + 3));
    int bits = 0;
    if (rest.find("Read") != std::string_view::npos) bits |= read;
    if (rest.find("Write") != std::string_view::npos) bits |= write;
    if (rest.find("Execute") != std::string_view::npos) bits |= execute;
    return bits;
}

char* bestName(const Acl* acl, size_t index, char* buffer, size_t size) {
    if (acl == nullptr || acl->getText() == nullptr || buffer == nullptr || size == 0)
        return nullptr;
    std::string_view text = acl->getText();
    if (text.size() < 2 || text[1] != '`') return nullptr;
    std::string_view names;
    bool closed;
    if (!section(text, index, names, closed)) return nullptr;
    size_t at = 0;
    // `<=` lets an empty last name be looked at; `at` then passes the size and ends the loop.
    while (at <= names.size()) {
        size_t end = names.find(',', at);
        if (end == std::string_view::npos) end = names.size();
        std::string_view name = names.substr(at, end - at);
        at = end + 1;
        for (const char** s = AclFactory::_as; s != nullptr && *s != nullptr; s++) {
            // The length test makes `pos` at least 1, so name[pos - 1] exists. For "root@unix/u"
            // and service "unix", `pos` is 11 - 2 - 4 = 5 and name[4] is the "@".
            std::string_view service = *s;
            // name "@" service and two more characters ("/u" or "/g")
            if (name.size() <= service.size() + 2) continue;
            size_t pos = name.size() - 2 - service.size();
            if (name[pos - 1] != '@' || name.substr(pos, service.size()) != service) continue;
            // Cuts at the first "@", which may come before the one matched above: "a@b@unix/u"
            // gives "a".
            size_t cut = name.find('@');
            std::string_view user = name.substr(0, cut);
            size_t n = std::min(user.size(), size - 1);
            memcpy(buffer, user.data(), n);
            buffer[n] = '\0';
            return buffer;
        }
    }
    return nullptr;
}

}  // namespace

void AclFactory::installVfsServices() {
    VfsHooks::createUNIXAcl = &AclFactory::createUNIXAcl;
    VfsHooks::getUserName = &s_getusername;
    VfsHooks::getGroupName = &s_getgroupname;
}

Acl* AclFactory::createUNIXAcl(const char* user, const char* group, int mode) {
    std::string tail;
    static const struct {
        int bit;
        const char* name;
    } kFlags[] = {{04000, "SUID,"}, {02000, "SGID,"}, {01000, "SVTX,"}};
    for (const auto& f : kFlags)
        if (mode & f.bit) tail += f.name;
    // Drops the comma after the last flag: 06000 gives "SUID,SGID".
    if (!tail.empty()) tail.pop_back();
    auto entry = [&](const char* who, int read, int write, int execute) {
        tail += who;
        if (mode & read) tail += "Read,";
        if (mode & write) tail += "Write,";
        if (mode & execute) tail += "Execute";
    };
    // The first backquote closes the flags, the second the empty section 4. Mode 0640 then gives
    // the owner "Read,Write,", the group "Read," and everyone no permission word.
    tail += "``";
    entry("A,owner@BUILTIN/u,", 0400, 0200, 0100);
    tail += "`";
    entry("A,groupowner@BUILTIN/g,", 040, 020, 010);
    tail += "`";
    entry("A,everyone@BUILTIN/u,", 04, 02, 01);

    std::string text = "u`";
    // The room left for names once the backquotes closing sections 1 and 2 and
    // the tail are counted.
    size_t room = kMaxText - text.size() - 2 - tail.size();
    // The tail has at most 134 bytes, so `room` cannot wrap below zero. Both calls draw on the
    // same room, the owner's names first.
    auto names = [&](const char* name, const char* kind) {
        if (name == nullptr || !fitsStructure(name)) return;
        bool first = true;
        for (const char** s = _as; s != nullptr && *s != nullptr; s++) {
            std::string qualified = first ? "" : ",";
            qualified.append(name).append("@").append(*s).append(kind);
            // A name too long for one service is skipped, not the end of the loop: a shorter
            // service may still fit. `first` changes only once a name is written, so no list
            // starts with a comma.
            if (qualified.size() > room) continue;
            room -= qualified.size();
            text += qualified;
            first = false;
        }
    };
    names(user, "/u");
    text += "`";
    names(group, "/g");
    text += "`";
    text += tail;
    return new Acl(text.c_str());
}

int AclFactory::getUNIXMode(const Acl* acl) {
    if (acl == nullptr || acl->getText() == nullptr) return 0;
    std::string_view text = acl->getText();
    if (text.size() < 2 || text[1] != '`') return 0;
    std::string_view flags, owner, group, rest;
    bool closed;
    if (!section(text, 3, flags, closed) || !closed) return 0;
    int mode = 0;
    if (flags.find("SUID") != std::string_view::npos) mode |= 04000;
    if (flags.find("SGID") != std::string_view::npos) mode |= 02000;
    if (flags.find("SVTX") != std::string_view::npos) mode |= 01000;
    // A missing or unclosed section makes the whole result 0, dropping bits already gathered.
    if (!section(text, 5, owner, closed) || !closed) return 0;
    mode |= permissionBits(owner, "/u", 0400, 0200, 0100);
    if (!section(text, 6, group, closed) || !closed) return 0;
    mode |= permissionBits(group, "/g", 040, 020, 010);
    // Everything after the group owner's entry.
    size_t after = static_cast<size_t>(group.data() + group.size() - text.data()) + 1;
    // The group section is closed, so `after` is at most the text's size and substr cannot throw;
    // an empty rest adds no bits.
    rest = text.substr(after);
    mode |=
        permissionBits(rest, rest.find("/u") != std::string_view::npos ? "/u" : "/g", 04, 02, 01);
    return mode;
}

char* AclFactory::getBestUser(const Acl* acl, char* buffer, size_t size) {
    return bestName(acl, 1, buffer, size);
}

char* AclFactory::getBestGroup(const Acl* acl, char* buffer, size_t size) {
    return bestName(acl, 2, buffer, size);
}

bool AclFactory::isValidAuthService(const char* name) {
    if (name == nullptr) return false;
    for (const char** s = _as; s != nullptr && *s != nullptr; s++)
        if (strcmp(*s, name) == 0) return true;
    return false;
}
