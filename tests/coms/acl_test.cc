#include "object/acl.h"

#include <gtest/gtest.h>

#include <string>

#include "coms/principal.h"

namespace {

// A principal string: flags, then the login section (login name, a field the
// name lookups skip, the caller's principal names), then the product section
// (own user name, a skipped field, the product groups).
Principal* caller(const char* login, const char* names, const char* groups) {
    std::string s = std::string("0`") + login + ",x," + names + "`v" + login + ",x," + groups + "`";
    return new Principal(s.c_str(), "corp", "PV", 1);
}

// rwxr-x--- for user U and group G, as the UNIX factory writes it.
const char* kUnixList =
    "u`U@corp/u`G@corp/g```A,owner@BUILTIN/u,Read,Write,Execute`"
    "A,groupowner@BUILTIN/g,Read,Execute`A,everyone@BUILTIN/u,";

struct Permissions {
    bool read, write, execute;
};

Permissions of(const Principal* p, const Acl& acl) {
    return {Acl::hasPermission(p, &acl, "Read", nullptr),
            Acl::hasPermission(p, &acl, "Write", nullptr),
            Acl::hasPermission(p, &acl, "Execute", nullptr)};
}

}  // namespace

TEST(AclTest, UnixListDecisions) {
    Acl acl(kUnixList);
    struct Case {
        const char* who;
        Principal* p;
        Permissions expected;
    };
    Case cases[] = {
        {"owner", caller("u1", "U@corp/u", "Staff@corp"), {true, true, true}},
        {"group member", caller("u2", "x@corp/u,G@corp/g", "Staff@corp"), {true, false, true}},
        {"other", caller("u3", "x@corp/u,H@corp/g", "Staff@corp"), {false, false, false}},
        {"administrator", caller("u4", "x@corp/u", "Administrators@corp"), {true, true, true}},
    };
    for (Case& c : cases) {
        Permissions got = of(c.p, acl);
        EXPECT_EQ(got.read, c.expected.read) << c.who;
        EXPECT_EQ(got.write, c.expected.write) << c.who;
        EXPECT_EQ(got.execute, c.expected.execute) << c.who;
        if (c.expected.read && c.who != std::string("administrator")) {
            EXPECT_FALSE(Acl::hasPermission(c.p, &acl, "read", nullptr)) << c.who;
        }
        delete c.p;
    }
}

TEST(AclTest, FirstDecidingEntryWins) {
    Acl denyFirst("u`U@corp/u````D,everyone@builtin/u,Write`A,U@corp/u,Write,Read");
    Principal* u = caller("u1", "U@corp/u", "Staff@corp");
    EXPECT_FALSE(Acl::hasPermission(u, &denyFirst, "Write", nullptr));
    EXPECT_TRUE(Acl::hasPermission(u, &denyFirst, "Read", nullptr));
    Principal* admin = caller("a", "A@corp/u", "Administrators@corp");
    EXPECT_TRUE(Acl::hasPermission(admin, &denyFirst, "Write", nullptr));
    delete u;
    delete admin;
}

TEST(AclTest, MalformedAndHostDomainPrincipalsNeverMatch) {
    Principal* p = caller("u", "u@corp,u,u@H-corp/u,U@corp/u", "Staff@corp");
    const char* lists[] = {
        "u`````A,u@corp,Read",      // no slash and kind
        "u`````A,u,Read",           // no domain
        "u`````A,u@/u,Read",        // too short after "@"
        "u`````A,u@H-corp/u,Read",  // a host domain, even though the caller has that name
    };
    for (const char* text : lists) {
        Acl acl(text);
        EXPECT_FALSE(Acl::hasPermission(p, &acl, "Read", nullptr)) << text;
    }
    Acl plain("u`````A,U@corp/u,Read");
    EXPECT_TRUE(Acl::hasPermission(p, &plain, "Read", nullptr));
    std::string longName = "u`````A," + std::string(300, 'n') + "@corp/u,Read";
    Acl tooLong(longName.c_str());
    EXPECT_FALSE(Acl::hasPermission(p, &tooLong, "Read", nullptr));
    delete p;
}

TEST(AclTest, EntryPrincipalLengthBounds) {
    // The name before "@" may have 255 characters and the part after it 127;
    // one more in either never matches, even for a caller holding that name.
    struct Case {
        size_t nameLength, restLength;
        bool matches;
    } cases[] = {{255, 6, true}, {256, 6, false}, {1, 127, true}, {1, 128, false}};
    for (const Case& c : cases) {
        std::string principal =
            std::string(c.nameLength, 'n') + "@" + std::string(c.restLength - 2, 'd') + "/u";
        Principal* p = caller("u", principal.c_str(), "Staff@corp");
        Acl acl(("u`````A," + principal + ",Read").c_str());
        EXPECT_EQ(Acl::hasPermission(p, &acl, "Read", nullptr), c.matches)
            << c.nameLength << " " << c.restLength;
        std::string owned = "u`" + principal + "````A,owner@builtin/u,Read";
        Acl byOwner(owned.c_str());  // the owner field itself is not cut
        EXPECT_TRUE(Acl::hasPermission(p, &byOwner, "Read", nullptr));
        delete p;
    }
}

TEST(AclTest, BuiltinOwnerMatchesEveryListedOwner) {
    Principal* second = caller("b", "B@corp/u", "Staff@corp");
    Acl both("u`A@corp/u,B@corp/u````A,owner@BUILTIN/u,Read`A,owner@builtin/u,Write");
    EXPECT_TRUE(Acl::hasPermission(second, &both, "Read", nullptr));
    EXPECT_TRUE(Acl::hasPermission(second, &both, "Write", nullptr));
    delete second;
}

TEST(AclTest, MissingPiecesAndGivenGroups) {
    Principal* p = caller("u", "U@corp/u", "Ops@corp");
    Acl empty("");
    Acl none(nullptr);
    EXPECT_FALSE(Acl::hasPermission(nullptr, &empty, "Read", nullptr));
    EXPECT_FALSE(Acl::hasPermission(p, nullptr, "Read", nullptr));
    EXPECT_FALSE(Acl::hasPermission(p, &empty, nullptr, nullptr));
    EXPECT_FALSE(Acl::hasPermission(p, &none, "Read", nullptr));
    char ops[] = "Ops";
    char* groups[] = {ops, nullptr};
    EXPECT_TRUE(Acl::hasPermission(p, &none, "Anything", groups));
    Principal* admin = caller("a", "A@corp/u", "Administrators@corp");
    EXPECT_TRUE(Acl::hasPermission(admin, &empty, "Read", nullptr));
    delete p;
    delete admin;
}

TEST(AclTest, ChangingTheListNeedsAnOwnerByLoginName) {
    Acl acl("u`bob,alice`g``");
    Principal* alice = caller("alice", "A@corp/u", "Staff@corp");
    Principal* ali = caller("ali", "A@corp/u", "Staff@corp");
    Principal* admin = caller("root", "R@corp/u", "Administrators@corp");
    EXPECT_TRUE(Acl::hasAclPermission(alice, &acl));
    EXPECT_FALSE(Acl::hasAclPermission(ali, &acl));
    EXPECT_TRUE(Acl::hasAclPermission(admin, &acl));
    Acl oneField("u");
    EXPECT_FALSE(Acl::hasAclPermission(alice, &oneField));
    // The owners field is only a field once a second backquote ends it.
    Acl unended("u`alice");
    EXPECT_FALSE(Acl::hasAclPermission(alice, &unended));
    EXPECT_FALSE(Acl::hasPermission(alice, &unended, "Read", nullptr));
    Acl ownName("u`valice`");  // the name in the product's user list counts too
    EXPECT_TRUE(Acl::hasAclPermission(alice, &ownName));
    EXPECT_FALSE(Acl::hasAclPermission(nullptr, &acl));
    EXPECT_FALSE(Acl::hasAclPermission(alice, nullptr));
    delete alice;
    delete ali;
    delete admin;
}

TEST(AclTest, ChangingTheListComparesLongLoginNamesWhole) {
    // A login name longer than any fixed buffer must not match an owner that is
    // only its beginning, nor miss an owner that is all of it.
    std::string login(300, 'a');
    Principal* p = caller(login.c_str(), "A@corp/u", "Staff@corp");
    struct Case {
        std::string owners;
        bool allowed;
    } cases[] = {
        {login.substr(0, 255), false},
        {login.substr(0, 299), false},
        {"v" + login.substr(0, 254), false},  // the own user name, cut
        {login, true},
        {"v" + login, true},
    };
    for (const Case& c : cases) {
        Acl acl(("u`x," + c.owners + "`g``").c_str());
        EXPECT_EQ(Acl::hasAclPermission(p, &acl), c.allowed) << c.owners.size();
    }
    delete p;
}
