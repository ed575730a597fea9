// The host runtime library: its password store, service users, listeners and
// the hand-over of objects it takes from the module.

#include "platform/hostrt/vantrel_rt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/tmpdir.h"

namespace {

// Calls the runtime library within the test process, through Vantrel, DirServ and HostSPI and
// through the vantrel_rt_ functions that set it up. The password store, service users, listeners,
// providers and counters live in the library and outlast a single test. The fixture therefore
// clears the store around its tests, counters are compared with a value read just before, and the
// service users are reset at the end of their test. Objects handed over are freed by the library,
// which Tracked counts in an int the test owns.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private copy of a fixture (or of given text) with the given mode.
class TempFile {
  public:
    TempFile(const std::string& text, mode_t mode) {
        std::string tmpl = testtmp::path("vantrel-rt-test.XXXXXX");
        // mkstemp writes the final name over the XXXXXX in tmpl, so path_ can only be copied after
        // the call.
        int fd = mkstemp(tmpl.data());
        EXPECT_GE(fd, 0);
        path_ = tmpl;
        // Writes by size and not up to a terminator, so texts with a NUL byte inside reach the
        // file whole.
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        // mkstemp creates the file with mode 0600. chmod then sets exactly the mode asked for,
        // without the umask taking bits away.
        chmod(path_.c_str(), mode);
    }
    ~TempFile() { unlink(path_.c_str()); }
    // The pointer, like the file, is good only while this object lives.
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// Gives the contents and not the path: the store refuses a file that others can read, so tests
// load a copy whose mode they choose.
std::string fixture() {
    return readFile(VANTREL_TEST_DATA "/passwords");
}

class PasswordStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { vantrel_rt_clearPasswords(); }
    // Runs even when an ASSERT ends the test early, so later tests find an empty store.
    void TearDown() override { vantrel_rt_clearPasswords(); }

    void load() {
        // The copy is deleted when load() returns, so later lookups are answered from the store's
        // memory and not from the file.
        TempFile f(fixture(), 0600);
        char why[256] = "";
        ASSERT_TRUE(vantrel_rt_loadPasswords(f.path(), why, sizeof why)) << why;
    }
};

TEST_F(PasswordStoreTest, StoredPasswordsComeBackWholeAndUnknownKeysFail) {
    load();
    char buf[kVantrelPasswordBuffer];
    ASSERT_EQ(Vantrel::getPassword("ldap.bind", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "fixture-bind-secret");
    ASSERT_EQ(Vantrel::getPassword("spaced key", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "fixture value with blanks");
    // 131 bytes and the terminator fill the module's buffer exactly.
    ASSERT_EQ(Vantrel::getPassword("long131", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), std::string(131, 'x'));

    // A marker in the buffer shows that a failed lookup writes nothing, not even an empty string.
    strcpy(buf, "untouched");
    EXPECT_NE(Vantrel::getPassword("absent", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "untouched");
    // Too small a buffer is refused, never cut.
    char small[8] = "keep";
    // The value has 19 characters and needs 20 bytes with its terminator, so 8 are not enough.
    EXPECT_NE(Vantrel::getPassword("ldap.bind", small, sizeof small), 0);
    EXPECT_STREQ(small, "keep");
    EXPECT_NE(Vantrel::getPassword(nullptr, buf, sizeof buf), 0);
}

TEST_F(PasswordStoreTest, SetPasswordReplacesAndRefusesWhatDoesNotFit) {
    char buf[kVantrelPasswordBuffer];
    EXPECT_EQ(Vantrel::setPassword("k", "first"), 0);
    EXPECT_EQ(Vantrel::setPassword("k", "second"), 0);
    ASSERT_EQ(Vantrel::getPassword("k", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "second");
    // One character over the 131 that fit the buffer with their terminator. Such a value is
    // refused when it is set, and the earlier one stays.
    std::string tooLong(132, 'y');
    EXPECT_NE(Vantrel::setPassword("k", tooLong.c_str()), 0);
    ASSERT_EQ(Vantrel::getPassword("k", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "second");
    EXPECT_NE(Vantrel::setPassword(nullptr, "v"), 0);
    EXPECT_NE(Vantrel::setPassword("k", nullptr), 0);
}

TEST_F(PasswordStoreTest, DecodeResolvesStoreReferencesOnly) {
    load();
    char buf[kVantrelPasswordBuffer];
    // The text after "store:" is the key, here ldap.bind.
    ASSERT_EQ(Vantrel::decodePassword("store:ldap.bind", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "fixture-bind-secret");
    // A clear-text password in the configuration is not taken as a secret.
    EXPECT_NE(Vantrel::decodePassword("fixture-bind-secret", buf, sizeof buf), 0);
    EXPECT_NE(Vantrel::decodePassword("store:absent", buf, sizeof buf), 0);
    EXPECT_NE(Vantrel::decodePassword(nullptr, buf, sizeof buf), 0);
}

TEST_F(PasswordStoreTest, XLoginNeedsTheExactStoredPassword) {
    load();
    // The near misses drop the last character or add one, so a comparison that stopped at the
    // shorter text would be caught. A null user or password counts as a failed login.
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    } cases[] = {
        {"operator", "fixture-operator-pass", true},
        {"operator", "fixture-operator-pas", false},
        {"operator", "fixture-operator-pass2", false},
        {"operator", "", false},
        {"nobody", "fixture-operator-pass", false},
        // Another key of the store is no login.
        {"", "fixture-operator-pass", false},
        {nullptr, "x", false},
        {"operator", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DirServ::isValidXLogin(c.user, c.password), c.ok)
            << (c.user ? c.user : "(null)") << " / " << (c.password ? c.password : "(null)");
    }
}

TEST_F(PasswordStoreTest, UnsafeOrMalformedFilesAreRefusedAndKeepTheStore) {
    // Stored before any file is tried: a refused file must neither clear nor replace it, even if
    // its own entries are well formed.
    ASSERT_EQ(Vantrel::setPassword("kept", "value"), 0);
    struct Case {
        std::string text;
        mode_t mode;
        const char* reason;
    } cases[] = {
        {fixture(), 0640, "readable by nobody else"},
        {fixture(), 0604, "readable by nobody else"},
        {"no separator here\n", 0600, "line 1"},
        {"= value without key\n", 0600, "line 1"},
        {"# comment\nk = " + std::string(132, 'z') + "\n", 0600, "line 2"},
        {"k = " + std::string(2000, 'z') + "\n", 0600, "too long"},
        // A zero byte would cut the value short where it is read back.
        {"# comment\nk = ab" + std::string(1, '\0') + "zzz\n", 0600, "line 2 holds a NUL byte"},
        {std::string("k") + '\0' + "zzz = v\n", 0600, "line 1 holds a NUL byte"},
    };
    for (const Case& c : cases) {
        TempFile f(c.text, c.mode);
        char why[512] = "";
        EXPECT_FALSE(vantrel_rt_loadPasswords(f.path(), why, sizeof why));
        EXPECT_NE(strstr(why, c.reason), nullptr) << why;
        // The reason never carries the file's contents.
        EXPECT_EQ(strstr(why, "zzz"), nullptr) << why;
        EXPECT_EQ(strstr(why, "fixture-"), nullptr) << why;
        char buf[kVantrelPasswordBuffer];
        ASSERT_EQ(Vantrel::getPassword("kept", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "value");
    }
    char why[256] = "";
    EXPECT_FALSE(vantrel_rt_loadPasswords("/nonexistent/passwords", why, sizeof why));
    EXPECT_NE(strstr(why, "cannot open"), nullptr) << why;
}

TEST_F(PasswordStoreTest, ASymlinkedPasswordFileIsRefused) {
    TempFile f(fixture(), 0600);
    std::string link = std::string(f.path()) + ".link";
    ASSERT_EQ(symlink(f.path(), link.c_str()), 0);
    char why[256] = "";
    // The target has mode 0600 and valid contents and would load under its own name, so only the
    // link can be the ground for refusal.
    EXPECT_FALSE(vantrel_rt_loadPasswords(link.c_str(), why, sizeof why));
    // unlink removes the link and not its target, which f's destructor deletes.
    unlink(link.c_str());
}

// Stands in for the module's principal: built from the four texts the host gives.
struct FakePrincipal {
    // The three texts must not be null: building a std::string from a null pointer is undefined
    // behaviour.
    FakePrincipal(const char* s, const char* d, const char* sig, int sesn)
        : principal(s), domain(d), signature(sig), session(sesn) {}
    std::string principal, domain, signature;
    int session;
};

TEST(ServiceUserTest, OnlyConfiguredServiceUsersGetAPrincipal) {
    // The list carries no count, so the null pointer at its end is what marks where it stops.
    const char* names[] = {"monitor", "backup", nullptr};
    vantrel_rt_setServiceUsers(names, "acme.test");
    // The principal belongs to the caller, which is why the test deletes it.
    FakePrincipal* p =
        Vantrel::loginServiceUser<FakePrincipal>(nullptr, nullptr, "backup", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->principal, "1,`backup,`backup,,Services`");
    EXPECT_EQ(p->domain, "acme.test");
    EXPECT_EQ(p->session, 0);
    delete p;
    EXPECT_EQ(Vantrel::loginServiceUser<FakePrincipal>(nullptr, nullptr, "intruder", nullptr),
              nullptr);
    EXPECT_EQ(Vantrel::loginServiceUser<FakePrincipal>(nullptr, nullptr, nullptr, nullptr),
              nullptr);
    // A null list removes the configured users: "backup", accepted above, is refused from here on.
    vantrel_rt_setServiceUsers(nullptr, nullptr);
    EXPECT_EQ(Vantrel::loginServiceUser<FakePrincipal>(nullptr, nullptr, "backup", nullptr),
              nullptr);
}

// Counts its own destruction, so the test sees that the library frees what it
// takes over, once.
struct Tracked {
    explicit Tracked(int* deleted) : deleted_(deleted) {}
    ~Tracked() { ++*deleted_; }
    // Borrowed from the test, so the int must outlive the object. The destructor adds one and does
    // not set a flag, so the tests can check for exactly one.
    int* deleted_;
};

struct TrackedEvent : Tracked {
    using Tracked::Tracked;
};

}  // namespace

// The library's listeners see the module's VelEvent; here a stand-in type.
class VelEvent : public TrackedEvent {
  public:
    using TrackedEvent::TrackedEvent;
    int id = 0;
};

namespace {

struct Recorder : VelEventListener {
    explicit Recorder(std::vector<std::string>* log, std::string name) : log_(log), name_(name) {}
    void handleEvent(const VelEvent* e) override {
        // Records the destruction count at the moment of the call: "first:7:0" means listener
        // first, event 7, not yet freed.
        log_->push_back(name_ + ":" + std::to_string(e->id) + ":" + std::to_string(*e->deleted_));
    }
    std::vector<std::string>* log_;
    std::string name_;
};

TEST(HandOverTest, EventsReachEveryListenerInOrderAndAreFreedAfterwards) {
    std::vector<std::string> log;
    static Recorder first(&log, "first");
    static Recorder second(&log, "second");
    Vantrel::addVelEventListener(&first);
    Vantrel::addVelEventListener(&second);
    Vantrel::addVelEventListener(nullptr);
    int deleted = 0;
    auto* e = new VelEvent(&deleted);
    e->id = 7;
    int before = vantrel_rt_counters().events;
    Vantrel::fireEventListeners(e);
    // Both listeners ran while the event was alive; it was freed once after.
    EXPECT_EQ(log, (std::vector<std::string>{"first:7:0", "second:7:0"}));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(vantrel_rt_counters().events, before + 1);
    // The type has to be spelled out because nullptr gives the template nothing to deduce it from.
    // A null event is not counted.
    Vantrel::fireEventListeners<VelEvent>(nullptr);
    EXPECT_EQ(vantrel_rt_counters().events, before + 1);
}

TEST(HandOverTest, StatsEntriesAreTakenOverAndFreed) {
    int deleted = 0;
    int before = vantrel_rt_counters().statsEntries;
    Vantrel::addServerStats(new Tracked(&deleted));
    // A null entry is neither freed nor counted, so the two calls raise the counter by one.
    Vantrel::addServerStats<Tracked>(nullptr);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(vantrel_rt_counters().statsEntries, before + 1);
}

TEST(HostSpiTest, FederateRegistersByNameAndReplaces) {
    // Made-up addresses that serve only as identities. Nothing may dereference them; the registry
    // just stores the pointers and gives them back.
    auto* a = reinterpret_cast<DirectorySPI*>(0x1000);
    auto* b = reinterpret_cast<DirectorySPI*>(0x2000);
    HostSPI::federate("provider.test", true, a);
    // Starts as the opposite of the expected value, so the check proves that findProvider wrote
    // it. The second lookup does the same the other way round, from true to false.
    bool flag = false;
    EXPECT_EQ(HostSPI::findProvider("provider.test", &flag), a);
    EXPECT_TRUE(flag);
    HostSPI::federate("provider.test", false, b);
    EXPECT_EQ(HostSPI::findProvider("provider.test", &flag), b);
    EXPECT_FALSE(flag);
    // The flag argument may be left out, and an unknown name gives null.
    EXPECT_EQ(HostSPI::findProvider("absent"), nullptr);
    HostSPI::federate(nullptr, true, a);
    HostSPI::federate("null.provider", true, nullptr);
    EXPECT_EQ(HostSPI::findProvider("null.provider"), nullptr);
}

TEST(InstanceTest, DefaultsAreSafeToRead) {
    Vantrel* v = Vantrel::instance();
    ASSERT_EQ(v, Vantrel::instance());
    ASSERT_NE(v->installRoot, nullptr);
    ASSERT_NE(v->localAuthServices, nullptr);
    // The default is an empty list and not a null pointer: a caller can walk it up to the null
    // entry without testing the list first.
    EXPECT_EQ(v->localAuthServices[0], nullptr);
    EXPECT_NE(v->pamService, nullptr);
}

}  // namespace
