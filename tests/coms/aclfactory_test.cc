// UNIX owner, group and mode to an access list and back, the names read out of
// such lists, and the file system's access lists made through this layer.

#include "coms/aclfactory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coms/accounts.h"
#include "coms/principal.h"
#include "object/acl.h"
#include "runtime/unixvfs.h"

namespace {

// Sets the host's service list for one test and restores it.
class Services {
  public:
    explicit Services(std::vector<const char*> names) : _names(std::move(names)) {
        // The terminator has to go in before data() is taken, since push_back may move the array.
        // _as then points into this object, which must outlive its use.
        _names.push_back(nullptr);
        _saved = AclFactory::_as;
        AclFactory::_as = _names.data();
    }
    ~Services() { AclFactory::_as = _saved; }

  private:
    std::vector<const char*> _names;
    const char** _saved;
};

// Splits at every backquote and keeps empty pieces, so 7 backquotes give 8 sections. In a UNIX
// list, 1 holds the owners, 2 the groups, 3 the flags, 4 is empty, and 5 to 7 are the entries for
// owner, group and everyone.
std::vector<std::string> sections(const char* text) {
    std::vector<std::string> out(1);
    for (const char* p = text; *p; p++) {
        if (*p == '`')
            out.emplace_back();
        else
            out.back() += *p;
    }
    return out;
}

// The text is copied into the returned string before the list that holds it is deleted.
std::string textOf(const char* user, const char* group, int mode) {
    std::unique_ptr<Acl> acl(AclFactory::createUNIXAcl(user, group, mode));
    return acl->getText();
}

TEST(AclFactoryTest, OwnerGroupAndModeToAccessList) {
    Services as({"unix", "ldap"});
    // Read and Write bring their own comma and Execute does not. In 0644 the owner's 6 therefore
    // gives "Read,Write," with a trailing comma, while in 04755 the 7 gives "Read,Write,Execute"
    // and the leading 4 gives SUID.
    struct Case {
        const char* user;
        const char* group;
        int mode;
        const char* text;
    } cases[] = {
        {"root", "wheel", 04755,
         "u`root@unix/u,root@ldap/u`wheel@unix/g,wheel@ldap/g`SUID``"
         "A,owner@BUILTIN/u,Read,Write,Execute`A,groupowner@BUILTIN/g,Read,Execute`"
         "A,everyone@BUILTIN/u,Read,Execute"},
        {"u", "g", 0,
         "u`u@unix/u,u@ldap/u`g@unix/g,g@ldap/g```A,owner@BUILTIN/u,`A,groupowner@BUILTIN/g,`"
         "A,everyone@BUILTIN/u,"},
        {"u", "g", 0644,
         "u`u@unix/u,u@ldap/u`g@unix/g,g@ldap/g```A,owner@BUILTIN/u,Read,Write,`"
         "A,groupowner@BUILTIN/g,Read,`A,everyone@BUILTIN/u,Read,"},
        {"u", "g", 07000,
         "u`u@unix/u,u@ldap/u`g@unix/g,g@ldap/g`SUID,SGID,SVTX``A,owner@BUILTIN/u,`"
         "A,groupowner@BUILTIN/g,`A,everyone@BUILTIN/u,"},
        // The type bits of a file's mode are ignored.
        {"u", "g", 0100001 | 02000,
         "u`u@unix/u,u@ldap/u`g@unix/g,g@ldap/g`SGID``A,owner@BUILTIN/u,`"
         "A,groupowner@BUILTIN/g,`A,everyone@BUILTIN/u,Execute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(textOf(c.user, c.group, c.mode), c.text);
    }
}

TEST(AclFactoryTest, EveryModeReadsBack) {
    Services as({"unix"});
    for (int mode = 0; mode <= 07777; mode++) {
        // The regular-file type bit goes in with each mode and must not come back out. The loop
        // covers all 4096 combinations of permission and special bits.
        std::unique_ptr<Acl> acl(AclFactory::createUNIXAcl("user", "group", mode | 0100000));
        ASSERT_EQ(AclFactory::getUNIXMode(acl.get()), mode) << acl->getText();
    }
}

TEST(AclFactoryTest, TextsOfAnotherShapeGiveNoMode) {
    // The 0 returned for these is also what a genuine list of mode 0 gives, so a caller cannot
    // tell the two apart by the result.
    const char* texts[] = {
        "",
        "u",
        "ux`a`b`SUID``A,owner@BUILTIN/u,Read`x`y",
        "u`a`b`SUID",                              // flags not closed
        "u`a`b`SUID``A,owner@BUILTIN/u,Read",      // owner entry not closed
        "u`a`b`SUID``A,owner@BUILTIN/u,Read`A,g",  // group entry not closed
    };
    for (const char* t : texts) {
        Acl acl(t);
        EXPECT_EQ(AclFactory::getUNIXMode(&acl), 0) << t;
    }
    Acl none(nullptr);
    EXPECT_EQ(AclFactory::getUNIXMode(&none), 0);
    EXPECT_EQ(AclFactory::getUNIXMode(nullptr), 0);
    // Words are found wherever they stand in an entry.
    Acl loose("u```SVTX``A,owner@BUILTIN/u,Execute,Read`A,groupowner@BUILTIN/g,Write`x/u,Read");
    // SVTX gives 01000, the owner's Execute and Read 0100 + 0400, the group's Write 020 and the
    // last entry's Read 04. The order of the words within an entry does not matter.
    EXPECT_EQ(AclFactory::getUNIXMode(&loose), 01000 | 0500 | 020 | 04);
    // Everyone's entry is found by "/g" when the rest holds no "/u"; the
    // character after the marker is passed over, whatever it is.
    Acl byGroup(
        "u```SUID``A,owner@BUILTIN/uRead,Write`A,groupowner@BUILTIN/g,Read`"
        "A,everyone@BUILTIN/g,Write");
    // The owner's entry loses the "R" right after "/u", which leaves "ead,Write", so only Write
    // counts and gives 0200. The other bits are SUID 04000, the group's Read 040 and everyone's
    // Write 02.
    EXPECT_EQ(AclFactory::getUNIXMode(&byGroup), 04000 | 0200 | 040 | 02);
}

TEST(AclFactoryTest, BestUserAndGroupPreferKnownServices) {
    Services as({"unix"});
    // The ldap names stand first but are passed over, because only "unix" is a configured service.
    // The result is the bare name without its service.
    Acl acl("u`bob@ldap/u,alice@unix/u`ops@ldap/g,staff@unix/g```A,owner@BUILTIN/u,");
    char buf[32];
    EXPECT_STREQ(AclFactory::getBestUser(&acl, buf, sizeof buf), "alice");
    EXPECT_STREQ(AclFactory::getBestGroup(&acl, buf, sizeof buf), "staff");
    char small[3];
    // A short buffer is not a failure: the name is cut to two characters and a terminator, and the
    // caller's own buffer is returned.
    EXPECT_EQ(AclFactory::getBestUser(&acl, small, sizeof small), small);
    EXPECT_STREQ(small, "al");

    Acl other("u`bob@ldap/u`ops@ldap/g``");
    // With no name from a configured service the result is null; there is no fallback to the ldap
    // name.
    EXPECT_EQ(AclFactory::getBestUser(&other, buf, sizeof buf), nullptr);
    // The first section must be exactly "u", so the usable name that follows is not even
    // considered.
    Acl shapeless("ux`alice@unix/u");
    EXPECT_EQ(AclFactory::getBestUser(&shapeless, buf, sizeof buf), nullptr);
    // A name must be longer than service + "/u" to be qualified with it.
    Acl bare("u`unix/u,xunix/u`");
    // "unix/u" is exactly the service and "/u" with no name before it. "xunix/u" is one character
    // longer, but has "x" where the "@" belongs.
    EXPECT_EQ(AclFactory::getBestUser(&bare, buf, sizeof buf), nullptr);
}

TEST(AclFactoryTest, ServicesCompareExactly) {
    {
        Services as({"unix", "ldap"});
        EXPECT_TRUE(AclFactory::isValidAuthService("ldap"));
        EXPECT_FALSE(AclFactory::isValidAuthService("UNIX"));
        EXPECT_FALSE(AclFactory::isValidAuthService("uni"));
        EXPECT_FALSE(AclFactory::isValidAuthService(nullptr));
    }
    // An empty list is an array holding only the null terminator, so _as itself is not null.
    Services none({});
    EXPECT_FALSE(AclFactory::isValidAuthService("unix"));
    // Without services the names' sections are empty; the mode still stands.
    EXPECT_EQ(textOf("u", "g", 0700),
              "u`````A,owner@BUILTIN/u,Read,Write,Execute`A,groupowner@BUILTIN/g,`"
              "A,everyone@BUILTIN/u,");
}

TEST(AclFactoryTest, LongNamesAreLeftOutWholeAndTheTextStaysBounded) {
    std::string longName(1500, 'n');
    // Each qualified owner takes 1500 + 5 characters. Two and a comma make 3011; a third would
    // bring the section to 4517, past the 4095 allowed for the whole text.
    Services as({"s1", "s2", "s3", "s4"});
    std::unique_ptr<Acl> acl(AclFactory::createUNIXAcl(longName.c_str(), "g", 0751));
    std::string text = acl->getText();
    EXPECT_LE(text.size(), 4095u);
    std::vector<std::string> s = sections(text.c_str());
    ASSERT_EQ(s.size(), 8u);
    // Two qualified names fit; each one kept is whole.
    EXPECT_EQ(s[1], longName + "@s1/u," + longName + "@s2/u");
    // Dropping long owner names does not cost what follows: all four group names and the mode are
    // still there.
    EXPECT_EQ(s[2], "g@s1/g,g@s2/g,g@s3/g,g@s4/g");
    EXPECT_EQ(AclFactory::getUNIXMode(acl.get()), 0751);
}

TEST(AclFactoryTest, NamesThatWouldChangeTheStructureAreLeftOut) {
    Services as({"unix"});
    // Copied as it stands, this user name would end its section and add an entry granting everyone
    // full access, and "a,b" would read as two groups. Both sections stay empty instead, and the
    // entries still come from the mode.
    std::unique_ptr<Acl> acl(
        AclFactory::createUNIXAcl("x`A,everyone@BUILTIN/u,Read,Write,Execute", "a,b", 0700));
    std::vector<std::string> s = sections(acl->getText());
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[1], "");
    EXPECT_EQ(s[2], "");
    EXPECT_EQ(s[7], "A,everyone@BUILTIN/u,");
}

// A caller whose native identity is `name`.
Principal* caller(const std::string& names) {
    // The argument may hold several names separated by commas, such as "bob@unix/u,staff@unix/g"
    // for a user and a group. The returned object belongs to the calling test.
    std::string s = "0`login,x," + names + "`vlogin,x,users`";
    return new Principal(s.c_str(), "corp", "PV", 1);
}

TEST(AclFactoryTest, ListGrantsOwnerGroupAndEveryoneTheirBits) {
    Services as({"unix"});
    // In 0754 the owner has 7, the group 5 (Read and Execute) and everyone 4 (Read). Bob gets the
    // 5 through staff, and carol is left with the 4.
    std::unique_ptr<Acl> acl(AclFactory::createUNIXAcl("alice", "staff", 0754));
    struct Case {
        const char* names;
        bool read, write, execute;
    } cases[] = {
        {"alice@unix/u", true, true, true},
        {"bob@unix/u,staff@unix/g", true, false, true},
        {"carol@unix/u", true, false, false},
        {"alice@ldap/u", true, false, false},  // another service's alice is not the owner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        std::unique_ptr<Principal> p(caller(c.names));
        EXPECT_EQ(Acl::hasPermission(p.get(), acl.get(), "Read", nullptr), c.read);
        EXPECT_EQ(Acl::hasPermission(p.get(), acl.get(), "Write", nullptr), c.write);
        EXPECT_EQ(Acl::hasPermission(p.get(), acl.get(), "Execute", nullptr), c.execute);
    }
}

// ---- the file system's access lists ------------------------------------------

int fakeUserName(int uid, char* buffer, size_t size) {
    // Knows only the user running the test, who owns the file made in SetUp, so a lookup with any
    // other id fails.
    if (uid != static_cast<int>(getuid())) return -1;
    snprintf(buffer, size, "%s", "alice");
    return 0;
}

int failingLookup(int, char*, size_t) {
    return -1;
}

// The fixture keeps the name hooks found at the start of each test and puts them back afterwards,
// so a test may replace them freely. The service list is a member, so it is set before SetUp and
// restored after TearDown.
class FileAclTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/aclfactory_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/f";
        std::ofstream(file_) << "x";
        // Set explicitly because the mode of a newly created file depends on the umask. The 02000
        // bit lets the tests see a special flag come through as well.
        chmod(file_.c_str(), 02640);
        savedUser_ = VfsHooks::getUserName;
        savedGroup_ = VfsHooks::getGroupName;
    }
    void TearDown() override {
        VfsHooks::getUserName = savedUser_;
        VfsHooks::getGroupName = savedGroup_;
        // With an error code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_, file_;
    int (*savedUser_)(int, char*, size_t);
    int (*savedGroup_)(int, char*, size_t);
    Services as_{{"unix"}};
};

TEST_F(FileAclTest, LoadingThisLayerInstallsTheListService) {
    // Nothing in the test or its fixture sets these hooks, so they must already have been in place
    // when the test began.
    EXPECT_EQ(VfsHooks::createUNIXAcl, &AclFactory::createUNIXAcl);
    EXPECT_EQ(savedUser_, &s_getusername);
    EXPECT_EQ(savedGroup_, &s_getgroupname);
}

TEST_F(FileAclTest, NamesComeFromTheLookupsOrAreTheDecimalIds) {
    UnixVfs vfs;
    // In the first case the user lookup succeeds and the group lookup fails; in the second there
    // are no hooks at all. A failed and an absent lookup both end in the decimal id.
    std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    struct Case {
        int (*user)(int, char*, size_t);
        int (*group)(int, char*, size_t);
        std::string owners, groups;
    } cases[] = {
        {fakeUserName, failingLookup, "alice@unix/u", gid + "@unix/g"},
        {nullptr, nullptr, uid + "@unix/u", gid + "@unix/g"},
    };
    for (const Case& c : cases) {
        VfsHooks::getUserName = c.user;
        VfsHooks::getGroupName = c.group;
        std::unique_ptr<Acl> acl(vfs.getAcl(file_.c_str(), nullptr, false));
        ASSERT_NE(acl, nullptr);
        std::vector<std::string> s = sections(acl->getText());
        ASSERT_EQ(s.size(), 8u);
        EXPECT_EQ(s[1], c.owners);
        EXPECT_EQ(s[2], c.groups);
        EXPECT_EQ(AclFactory::getUNIXMode(acl.get()), 02640);
    }
    // A given status is used as it stands.
    struct stat st {};
    // The path does not exist, so the values can only come from this status. The hooks are still
    // null from the last case, which is why the owner appears as 12345.
    st.st_uid = 12345;
    st.st_gid = 678;
    st.st_mode = 0100700;
    std::unique_ptr<Acl> acl(vfs.getAcl("/no/such/file", &st, false));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(sections(acl->getText())[1], "12345@unix/u");
    EXPECT_EQ(AclFactory::getUNIXMode(acl.get()), 0700);
}

}  // namespace
