#pragma once

// AclFactory translates between a file's UNIX owner, group and mode and the
// access-list text (object/acl.h) that stands for them, and reads a mode, a
// user or a group back out of such a text. Names are qualified with every
// authentication service the host knows ("root@unix/u"), the form in which a
// Principal carries its native identities, so that the entries match them.
//
// The text written, by backquote-separated section:
//   0 "u"   1 owner@service/u,...   2 group@service/g,...
//   3 SUID,SGID,SVTX (mode bits 04000, 02000, 01000)   4 empty
//   5 A,owner@BUILTIN/u,Read,Write,Execute   (bits 0400, 0200, 0100)
//   6 A,groupowner@BUILTIN/g,...            (bits 040, 020, 010)
//   7 A,everyone@BUILTIN/u,...              (bits 04, 02, 01)
// Peers read these texts as they stand: "Read," and "Write," keep their comma.
//
// Static operations only, no locks. The list of services, _as, is set by the
// host before first use and only read here; until then it counts as empty.
//
// Loading this layer also installs createUNIXAcl as the file system's access
// list service (VfsHooks, runtime/vfs.h).

#include <cstddef>

class Acl;

class AclFactory {
  public:
    // Null-terminated list of authentication service names, in the order the
    // entries are written and preferred when read. Set by the host.
    static const char** _as;

    // A new list for `user`, `group` and `mode` (bits above 07777 ignored),
    // owned by the caller. The text is at most 4095 bytes: qualified names that
    // would not fit whole are left out (never cut), and so is a name holding a
    // backquote or a comma, which would change the list's structure.
    static Acl* createUNIXAcl(const char* user, const char* group, int mode);
    // The mode bits of a text of that shape, 0 for any other.
    static int getUNIXMode(const Acl* acl);
    // The name, up to its "@", of the first owner (getBestUser) or group owner
    // (getBestGroup) qualified with a service of _as, tried in the names'
    // order; copied into `buffer`, cut to `size` - 1 bytes and NUL-terminated.
    // Returns `buffer`, or null when none matches.
    static char* getBestUser(const Acl* acl, char* buffer, size_t size);
    static char* getBestGroup(const Acl* acl, char* buffer, size_t size);
    // Whether `name` is one of _as (exact, case-sensitive).
    static bool isValidAuthService(const char* name);

    // Points the file system's access-list service and its owner and group
    // name lookups at this layer. Runs at load; idempotent.
    static void installVfsServices();

    AclFactory() = delete;
};
