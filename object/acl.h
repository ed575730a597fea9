#pragma once

// An access list: who owns a directory object and which principals are allowed
// or denied which named permissions. It is held as one text of
// backquote-separated fields and parsed afresh by each test; building one
// parses nothing.
//
//   field 0   kind ("u" for lists made from UNIX permissions)
//   field 1   owners, principal names separated by commas
//   field 2   group owners, likewise
//   field 3   special flags (SUID, SGID, SVTX); field 4 unused
//   field 5+  entries: decision ("A..." allows, anything else denies),
//             principal name, then permission names
//
// A principal name is name@domain/kind, kind "u" or "g"; the domain "builtin"
// holds the pseudo-principals everyone, owner and groupowner.
//
// The tests are answered by the caller's `Principal`, which belongs to the
// connection layer; they are defined there (coms/aclcheck.cc), so that this
// layer depends on nothing above it. An Acl is immutable: any thread may test.

#include "object/translatable.h"

class MessageBase;
class Parser;
class Principal;

class Acl : public Translatable {
  public:
    static constexpr int kWireId = 1014;

    // Keeps a copy of `text` (null stays null).
    explicit Acl(const char* text);
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    ~Acl() override;

    const char* getText() const { return _text; }
    // A new copy of the text (null for a null text).
    char* toString(Parser* parser) override;

    // Whether `principal` holds `permission` on an object with list `acl`.
    // `groups` is a null-terminated list of groups whose members hold every
    // permission, or null. False for a null principal, list or permission.
    static bool hasPermission(const Principal* principal, const Acl* acl, const char* permission,
                              char** groups);
    // Whether `principal` may change the list itself (an administrator, or a
    // login or own user name listed among the owners).
    static bool hasAclPermission(const Principal* principal, const Acl* acl);
    // Whether the entry principal `entryPrincipal` designates the caller, with
    // the list's owners and group-owners fields.
    static bool isPrincipalMatch(const Principal* principal, char* owners, char* groupOwners,
                                 char* entryPrincipal);

  private:
    char* _text;
};

// Translator of id 1014: string field 1, the text.
int AclXlator(MessageBase* m, Translatable** object, int op);
