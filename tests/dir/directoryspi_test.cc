// The provider interface's defaults and its change notification: matching a
// change against the registrations, local delivery into session listeners,
// and remote delivery as listener-update messages on a real connection pair,
// filtered by what the registering principal may read.

#include "dir/directoryspi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "dir/execdirthread.h"
#include "tests/dir/spifixture.h"

using namespace spifix;

namespace {

// Limit given to the waits for other threads, which return early once the expected count is
// reached, so its size matters mainly when a test is about to fail.
constexpr int kWait = 10000;

// Owns the three parallel arrays of a batch notification: index i in each describes one change.
// The tests pass data() pointers to the provider and reuse the same batch afterwards, so the
// objects have to stay alive until the destructor deletes them. Copying a Batch would delete them
// twice.
struct Batch {
    std::vector<DirNameEntry*> entries;
    std::vector<Attributes*> attributes;
    std::vector<Acl*> acls;
    ~Batch() {
        for (auto* e : entries) delete e;
        for (auto* a : attributes) delete a;
        for (auto* a : acls) delete a;
    }
    // Takes ownership of e and a. A missing value is still pushed as a null pointer, which keeps
    // the arrays the same length and the indexes aligned.
    void add(DirNameEntry* e, Attributes* a, const char* acl) {
        entries.push_back(e);
        attributes.push_back(a);
        acls.push_back(acl == nullptr ? nullptr : new Acl(acl));
    }
    int n() const { return static_cast<int>(entries.size()); }
};

// Builds a set holding a single text attribute; the caller, or the Batch it is added to, deletes
// it.
Attributes* attrs(const char* name, const char* value) {
    auto* a = new Attributes();
    a->addAttribute(name, new Any(value), 0);
    return a;
}

// A local registration (no connection) of `id` on `listened`, linked at once
// (no exec-dir thread serves in these tests).
void attachLocal(DirectorySPI& spi, const char* listened, int id) {
    // The parsed entry and the parent object die when this helper returns, so later notifications
    // depend on the registration having its own copies.
    std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(listened, nullptr));
    ASSERT_NE(e, nullptr);
    DirectoryObject parent("Dparent", nullptr);
    // The null connection is what makes the registration local: a match is delivered to the
    // session listener registered under this id instead of being sent as a message.
    ASSERT_EQ(spi.listen(nullptr, &parent, e.get(), id), 0);
    ASSERT_TRUE(isRegistered(id));
}

// Registers over a connection for a given principal. With batches true, a batch arrives as one 225
// message; with false, each change arrives as its own 25 message. An ASSERT failing in here ends
// just this helper, not the calling test.
void attachRemote(DirectorySPI& spi, Connection* s, const Principal* p, const char* listened,
                  int id, bool batches) {
    std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(listened, nullptr));
    ASSERT_NE(e, nullptr);
    spi.attachListener(p, s, nullptr, e.get(), id, batches);
    ASSERT_TRUE(isRegistered(id));
}

}  // namespace

TEST(DirectorySPITest, BaseDefaults) {
    TestSPI spi;
    char* t = spi.toString();
    EXPECT_STREQ(t, "generic SPI");
    // The text is allocated with malloc and belongs to the caller, so it is released with free and
    // not delete.
    free(t);
    EXPECT_EQ(spi.openForRead(nullptr, nullptr, "UTF-8", nullptr), 21);
    EXPECT_EQ(spi.openForWrite(nullptr, nullptr, nullptr), 21);
    EXPECT_EQ(spi.list(nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(spi.isIdle());
    EXPECT_FALSE(spi.isNetworkSPI());
    spi.closeDirectory();
    ASSERT_NE(spi.getDomainGuid(), nullptr);
    EXPECT_EQ(spi.getDomainGuid()[0], 'G');
    // The letter G plus 36 characters, the length of a GUID written with its hyphens, gives 37.
    EXPECT_EQ(strlen(spi.getDomainGuid()), 37u);
    TestSPI other;
    // Each provider object gets its own identifier, even when both are of the same class.
    EXPECT_STRNE(spi.getDomainGuid(), other.getDomainGuid());
}

TEST(DirectorySPITest, MatchingTable) {
    // One row of the table. attrValue is used just when attrName is set; otherwise the change is
    // matched with a null attribute set.
    struct Case {
        const char* listened;
        const char* changed;
        const char* attrName;  // one reported attribute, or none
        Any* attrValue;
        bool match;
    };
    // A match needs the same class, case included, and an equal value for every listened
    // attribute. A bare "host:" lists none, so both name="a" and id="7" satisfy it. In the row
    // listening for name="a",os="l", name comes from the changed entry and os from the reported
    // attributes; without the reported os the match fails.
    Case cases[] = {
        {"host:", "host:name=\"a\"", nullptr, nullptr, true},
        {"host:", "host:id=\"7\"", nullptr, nullptr, true},
        {"host:", "Host:name=\"a\"", nullptr, nullptr, false},  // class case
        {"Host:", "host:", nullptr, nullptr, false},
        {"host:name=\"a\"", "host:name=\"a\"", nullptr, nullptr, true},
        {"host:name=\"a\"", "host:name=\"b\"", nullptr, nullptr, false},
        // From the reported attributes when the entry has none of the name.
        {"host:name=\"a\"", "host:id=\"7\"", "name", new Any("a"), true},
        {"host:name=\"a\"", "host:id=\"7\"", "name", new Any("b"), false},
        {"host:name=\"a\"", "host:id=\"7\"", "other", new Any("a"), false},
        {"host:name=\"a\"", "host:id=\"7\"", nullptr, nullptr, false},
        // The entry's own value wins over the reported one.
        {"host:name=\"a\"", "host:name=\"b\"", "name", new Any("a"), false},
        {"host:name=\"a\",os=\"l\"", "host:name=\"a\"", "os", new Any("l"), true},
        {"host:name=\"a\",os=\"l\"", "host:name=\"a\"", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<DirNameEntry> le(DirNameEntry::createFromString(c.listened, nullptr));
        std::unique_ptr<DirNameEntry> ch(DirNameEntry::createFromString(c.changed, nullptr));
        ASSERT_NE(le, nullptr) << c.listened;
        ASSERT_NE(ch, nullptr) << c.changed;
        std::unique_ptr<Attributes> a;
        if (c.attrName != nullptr) {
            a.reset(new Attributes());
            a->addAttribute(c.attrName, c.attrValue, 0);
        }
        // Filled in by hand instead of registered, so the matching is tried without touching the
        // shared list. It borrows the listened entry, which is declared earlier in the loop body
        // and therefore outlives it.
        DirectorySPI::DirListenerEntry entry{nullptr, nullptr, le.get(), nullptr,
                                             1,       false,   nullptr,  nullptr};
        EXPECT_EQ(DirectorySPI::matchingNotify(&entry, ch.get(), a.get()), c.match)
            << c.listened << " vs " << c.changed;
    }
}

TEST(DirectorySPITest, ValuesMatchByAnyEqualityNotByText) {
    // An int 25 is neither the text "25" nor the int64 25, nor 225.
    DirNameEntry listened("host");
    // Stored as an int, so the type of the listened value is fixed before any comparison takes
    // place.
    listened.setAttribute("port", 25);
    DirectorySPI::DirListenerEntry le{nullptr, nullptr, &listened, nullptr,
                                      1,       false,   nullptr,   nullptr};
    struct Case {
        Any* value;
        bool match;
    };
    // The value 225 contains the digits 25 and would slip through a substring comparison. The
    // double 25.0 is numerically equal and still has to fail, because the types differ.
    Case cases[] = {{new Any(25), true},
                    {new Any("25"), false},
                    {new Any(25LL), false},
                    {new Any(225), false},
                    {new Any(25.0), false}};
    for (const Case& c : cases) {
        DirNameEntry changed("host");
        // The changed entry gets a copy because c.value itself is handed to the reported
        // attributes further down.
        changed.addAttribute("port", new Any(*c.value), false);
        EXPECT_EQ(DirectorySPI::matchingNotify(&le, &changed, nullptr), c.match) << text(c.value);
        // This entry has no port of its own, which forces the lookup into the reported attributes.
        // The same rule on types has to hold on that path as well.
        DirNameEntry bare("host");
        Attributes reported;
        reported.addAttribute("port", c.value, 0);
        EXPECT_EQ(DirectorySPI::matchingNotify(&le, &bare, &reported), c.match) << text(c.value);
    }
}

TEST(DirectorySPITest, LocalSingleNotificationsReachTheSessionListener) {
    TestSPI spi;
    RecordingDirListener rec;
    // The id assigned here links the two registries: attachLocal registers it with the provider,
    // and delivery uses it to find the session listener again.
    ListenerEntry* le = ListenerEntry::registerListener(nullptr, nullptr, &rec, nullptr);
    attachLocal(spi, "host:", le->_id);
    std::unique_ptr<DirectoryChangeHelper> helper(spi.getChangeHelper());

    DirNameEntry a("host", "name", "a");
    // Differs from the entry above in the class name's first letter alone, so its absence from the
    // events can be due to nothing else.
    DirNameEntry upper("Host", "name", "a");
    Acl acl("u`U@corp/u");
    helper->notifyDirectoryAdd(&a, nullptr, &acl);
    helper->notifyDirectoryModified(&upper, nullptr, &acl);  // class case: no match
    helper->notifyDirectoryModified(&a, nullptr, &acl);
    helper->notifyDirectoryDelete(&a, nullptr);
    // Additions and modifications record the entry followed by the access list; a deletion ends
    // after the entry because its callback receives no list.
    std::vector<std::string> want = {"add:host:name=\"a\":u`U@corp/u",
                                     "mod:host:name=\"a\":u`U@corp/u", "del:host:name=\"a\""};
    EXPECT_EQ(rec.events(), want);
    // The registry holds the address of rec, a local object, so it must be removed before the test
    // returns.
    EXPECT_TRUE(ListenerEntry::unregisterListener(&rec));
}

TEST(DirectorySPITest, LocalBatchGoesWholeToListenersOfItsFirstChange) {
    TestSPI spi;
    RecordingDirListener rec;
    ListenerEntry* le = ListenerEntry::registerListener(nullptr, nullptr, &rec, nullptr);
    attachLocal(spi, "host:name=\"a\"", le->_id);
    std::unique_ptr<DirectoryChangeHelper> helper(spi.getChangeHelper());

    Batch first;  // the second does not match, yet rides along
    first.add(new DirNameEntry("host", "name", "a"), nullptr, "u`1");
    first.add(new DirNameEntry("host", "name", "z"), nullptr, "u`2");
    // A null access list inside a batch reaches the listener as null and does not hold the change
    // back: local delivery makes no read check here.
    first.add(new DirNameEntry("host", "id", "9"), attrs("name", "a"), nullptr);
    helper->notifyDirectoryAdd(first.n(), first.entries.data(), first.attributes.data(),
                               first.acls.data());
    std::vector<std::string> want = {"add:host:name=\"a\":u`1", "add:host:name=\"z\":u`2",
                                     "add:host:id=\"9\":null"};
    EXPECT_EQ(rec.events(), want);

    Batch unmatched;  // its first change does not match: nothing
    unmatched.add(new DirNameEntry("host", "name", "z"), nullptr, nullptr);
    unmatched.add(new DirNameEntry("host", "name", "a"), nullptr, nullptr);
    helper->notifyDirectoryModified(unmatched.n(), unmatched.entries.data(),
                                    unmatched.attributes.data(), nullptr);
    // The choice of listeners rests on the first change, so a count of zero must be caught before
    // element 0 is looked at, whether the arrays are filled or null.
    helper->notifyDirectoryDelete(0, first.entries.data(), first.attributes.data());
    helper->notifyDirectoryAdd(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(rec.events().size(), 3u);

    // Deletions carry no access list even when the provider has one.
    helper->notifyDirectoryDelete(1, first.entries.data(), first.attributes.data());
    EXPECT_EQ(rec.events().back(), "del:host:name=\"a\"");
    EXPECT_TRUE(ListenerEntry::unregisterListener(&rec));
}

TEST(DirectorySPITest, RemoteUpdateBytesAndReadCheck) {
    Directory::init();
    RemotePair pair;
    ASSERT_TRUE(pair.open());
    TestSPI spi;
    // The first two principals share the group Staff@corp, so a difference between them comes from
    // the user that the access list names. The third gets its access through the Administrators
    // group.
    std::unique_ptr<Principal> reader(caller("u1", "U@corp/u", "Staff@corp"));
    std::unique_ptr<Principal> other(caller("u2", "V@corp/u", "Staff@corp"));
    std::unique_ptr<Principal> admin(caller("u3", "A@corp/u", "Administrators@corp"));
    // The three registrations share the connection and the listened class. Matching therefore
    // accepts all of them, and the read check alone decides who is sent the change.
    attachRemote(spi, pair.s, reader.get(), "host:", 7, false);
    attachRemote(spi, pair.s, other.get(), "host:", 8, false);
    attachRemote(spi, pair.s, admin.get(), "host:", 9, false);

    DirNameEntry a("host", "name", "a");
    std::unique_ptr<Attributes> at(attrs("os", "linux"));
    Acl readable(kReadableByU);
    spi.notifyDirectoryAdd(&a, at.get(), &readable);
    // List order is newest first: the administrator, then the reader; the
    // principal without read access gets nothing.
    ASSERT_TRUE(pair.updates.waitCount(2, kWait));
    std::string acl = std::string(kReadableByU);
    // The fields are message type, the Int64, the registration id and the kind of change (0 add, 1
    // modify, 2 delete), then the entry, the attribute count and the access list. The count is 1
    // here and reads -1 where the attributes were null.
    std::vector<std::string> want = {"25|0|9|0|host:name=\"a\",1," + acl,
                                     "25|0|7|0|host:name=\"a\",1," + acl};
    EXPECT_EQ(pair.updates.events(), want);
    // The wire form of the last one: Int64 0, Int32 id, Int32 kind, then the
    // three objects.
    // The client records a message after its hook has decoded it.
    ASSERT_TRUE(pair.client.waitCount(3, kWait));  // "complete" and the two
    auto recv = pair.client.events();
    // Each value starts with a type byte in hex: 03 precedes the 16 digits of the Int64, 02 the 8
    // digits of an Int32. Id 7 is thus 0200000007. Just this prefix is compared, since the encoded
    // objects follow it.
    std::string lead = "recv:25:" + std::string("030000000000000000") + "0200000007" + "0200000000";
    EXPECT_EQ(recv.back().compare(0, lead.size(), lead), 0) << recv.back();

    // A deletion carries a null access list: only the administrator may read
    // it, and its last value is the null object.
    spi.notifyDirectoryDelete(&a, at.get());
    ASSERT_TRUE(pair.updates.waitCount(3, kWait));
    // The next change that the reader may see arrives after it: the
    // deletion reached nobody else.
    spi.notifyDirectoryModified(&a, nullptr, &readable);
    // Three updates have arrived so far, and the modification adds one for the administrator and
    // one for the reader. A deletion leaked to the reader would take index 3 and shift the entries
    // checked below.
    ASSERT_TRUE(pair.updates.waitCount(5, kWait));
    auto got = pair.updates.events();
    EXPECT_EQ(got[2], "25|0|9|2|host:name=\"a\",1,null");
    EXPECT_EQ(got[3], "25|0|9|1|host:name=\"a\",-1," + acl);
    EXPECT_EQ(got[4], "25|0|7|1|host:name=\"a\",-1," + acl);
    // The client's own log starts with "complete", so the third update, the deletion, sits at
    // index 3 here but at index 2 in pair.updates.
    EXPECT_EQ(pair.client.events()[3].substr(pair.client.events()[3].size() - 2), "08");
    pair.close();
    // A registration keeps a lock on its connection, so the count reaches zero after the close
    // just when those locks have been released too.
    EXPECT_TRUE(connfix::waitConnections(0, kWait));
}

TEST(DirectorySPITest, RemoteBatchesAreMatchedAndCheckedChangeByChange) {
    Directory::init();
    RemotePair pair;
    ASSERT_TRUE(pair.open());
    TestSPI spi;
    std::unique_ptr<Principal> reader(caller("u1", "U@corp/u", "Staff@corp"));
    // Same principal and same listened entry twice, so the two registrations differ in nothing but
    // how a batch is packed. Being newer, 32 is served before 31.
    attachRemote(spi, pair.s, reader.get(), "host:name=\"a\"", 31, false);  // M_OPEN_LISTENER
    attachRemote(spi, pair.s, reader.get(), "host:name=\"a\"", 32, true);   // M_OPEN_LISTENER2

    Batch three;
    // The attribute n differs per change but is not listened for, so all three match on name
    // alone.
    for (int i = 0; i < 3; i++)
        three.add(new DirNameEntry("host", "name", "a"), attrs("n", std::to_string(i).c_str()),
                  kReadableByU);
    spi.notifyDirectoryAdd(three.n(), three.entries.data(), three.attributes.data(),
                           three.acls.data());
    // One 225 with count 3 to the batching registration, three 25s to the other.
    ASSERT_TRUE(pair.updates.waitCount(4, kWait));
    std::string acl = kReadableByU;
    std::string one = "host:name=\"a\",1," + acl;
    std::vector<std::string> want = {"225|0|32|0|n=3|" + one + "|" + one + "|" + one,
                                     "25|0|31|0|" + one, "25|0|31|0|" + one, "25|0|31|0|" + one};
    EXPECT_EQ(pair.updates.events(), want);

    // A first change that does not match, one the reader may not read, one
    // without a list and one that passes: only the last goes out, to each.
    Batch mixed;
    mixed.add(new DirNameEntry("host", "name", "z"), nullptr, kReadableByU);
    // This list grants Read to V@corp/u, not to the reader U@corp/u, so the change matches and is
    // then held back by the read check.
    mixed.add(new DirNameEntry("host", "name", "a"), nullptr, "u`V@corp/u````A,V@corp/u,Read");
    mixed.add(new DirNameEntry("host", "name", "a"), nullptr, nullptr);
    // The entry has no name of its own; it matches through the reported name="a".
    mixed.add(new DirNameEntry("host", "id", "5"), attrs("name", "a"), kReadableByU);
    spi.notifyDirectoryModified(mixed.n(), mixed.entries.data(), mixed.attributes.data(),
                                mixed.acls.data());
    ASSERT_TRUE(pair.updates.waitCount(6, kWait));
    auto got = pair.updates.events();
    // A batching registration is sent type 225 even when filtering leaves a single change, hence
    // n=1. Unlike local delivery, a first change that does not match leaves the rest of the batch
    // unaffected.
    EXPECT_EQ(got[4], "225|0|32|1|n=1|host:id=\"5\",1," + acl);
    EXPECT_EQ(got[5], "25|0|31|1|host:id=\"5\",1," + acl);

    // Deletions have no list: nothing for a principal that is not an
    // administrator; an empty batch sends nothing either. The add after them
    // shows what arrived in between.
    spi.notifyDirectoryDelete(three.n(), three.entries.data(), three.attributes.data());
    spi.notifyDirectoryAdd(0, three.entries.data(), three.attributes.data(), three.acls.data());
    spi.notifyDirectoryAdd(1, three.entries.data(), three.attributes.data(), three.acls.data());
    ASSERT_TRUE(pair.updates.waitCount(8, kWait));
    got = pair.updates.events();
    // Kind 0 at index 6 is the final add. A deletion or an empty batch sent in between would have
    // been recorded here first.
    EXPECT_EQ(got[6], "225|0|32|0|n=1|" + one);
    EXPECT_EQ(got[7], "25|0|31|0|" + one);
    pair.close();
    EXPECT_TRUE(connfix::waitConnections(0, kWait));
}

TEST(DirectorySPITest, CloseListenersOnLostDropsOnlyThatConnectionAndReleasesItsLock) {
    Directory::init();
    RemotePair gone, stays;
    ASSERT_TRUE(gone.open());
    ASSERT_TRUE(stays.open());
    TestSPI spi;
    std::unique_ptr<Principal> reader(caller("u1", "U@corp/u", "Staff@corp"));
    // One plain and one batching registration on the connection to be lost, one on a connection
    // that stays: the loss has to drop both of the former and leave the latter.
    attachRemote(spi, gone.s, reader.get(), "host:", 41, false);
    attachRemote(spi, gone.s, reader.get(), "host:", 42, true);
    attachRemote(spi, stays.s, reader.get(), "host:", 43, false);
    RecordingDirListener rec;
    ListenerEntry* le = ListenerEntry::registerListener(nullptr, nullptr, &rec, nullptr);
    attachLocal(spi, "host:", le->_id);

    // Local registrations also have a null connection, so comparing pointers alone would remove
    // every one of them on this call.
    DirectorySPI::closeListenersOnLost(nullptr);  // local registrations stay
    DirectorySPI::closeListenersOnLost(gone.s);
    EXPECT_FALSE(isRegistered(41));
    EXPECT_FALSE(isRegistered(42));
    EXPECT_TRUE(isRegistered(43));
    EXPECT_TRUE(isRegistered(le->_id));

    // Without its registrations' locks, the lost side is deleted on destroy.
    int live = _n_connections.load();
    Connection::destroy(gone.s);
    Connection::destroy(gone.c);
    EXPECT_TRUE(connfix::waitConnections(live - 2, kWait));

    DirNameEntry a("host", "name", "a");
    Acl readable(kReadableByU);
    spi.notifyDirectoryAdd(&a, nullptr, &readable);
    ASSERT_TRUE(stays.updates.waitCount(1, kWait));
    EXPECT_EQ(stays.updates.events()[0],
              "25|0|43|0|host:name=\"a\",-1," + std::string(kReadableByU));
    // One add gives the local listener one event, which shows that its registration survived both
    // calls and was not duplicated.
    EXPECT_EQ(rec.events().size(), 1u);
    EXPECT_TRUE(gone.updates.events().empty());
    stays.close();
    EXPECT_TRUE(connfix::waitConnections(0, kWait));
    EXPECT_TRUE(ListenerEntry::unregisterListener(&rec));
}

namespace {

// Holds the exec-dir thread's attach queue until opened.
struct Gate : ExecDirOp {
    Gate(std::atomic<bool>* entered, std::atomic<bool>* open) : _entered(entered), _open(open) {}
    // Reports its entry before it starts to wait, so a test can be certain that the thread is
    // occupied before it queues more work. Both flags belong to the test, which joins the thread
    // before they go out of scope.
    void run() override {
        *_entered = true;
        while (!_open->load()) usleep(1000);
    }
    std::atomic<bool>* _entered;
    std::atomic<bool>* _open;
};

}  // namespace

TEST(DirectorySPITest, AnAttachStillQueuedWhenItsConnectionIsLostIsDroppedToo) {
    Directory::init();
    RemotePair pair;
    ASSERT_TRUE(pair.open());
    ASSERT_NE(ExecDirThread::ensureStarted(false), nullptr);
    std::atomic<bool> entered{false}, open{false};
    // With the thread held inside this operation, the attach posted below stays queued and cannot
    // be linked before the loss is reported.
    ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_attachOpTarget, new Gate(&entered, &open)));
    while (!entered.load()) usleep(1000);

    TestSPI spi;
    std::unique_ptr<Principal> reader(caller("u1", "U@corp/u", "Staff@corp"));
    DirNameEntry e("host");
    spi.attachListener(reader.get(), pair.s, nullptr, &e, 61, false);
    DirectorySPI::closeListenersOnLost(pair.s);
    // Not registered yet in either case, as the thread is still held. The check after the join is
    // the decisive one: a stale attach would be linked once the gate opens.
    EXPECT_FALSE(isRegistered(61));
    open = true;
    // Joining runs what is still queued before the thread ends, so a surviving attach would have
    // become visible by the next line.
    ExecDirThread::stopAndJoin();
    EXPECT_FALSE(isRegistered(61));
    // No lock is left behind on the lost connection.
    Connection::destroy(pair.s);
    Connection::destroy(pair.c);
    EXPECT_TRUE(connfix::waitConnections(0, kWait));
}

namespace {

// Global because runLater takes a plain function, which cannot capture the test's local variables.
std::atomic<bool> _laterEntered{false}, _laterOpen{false};

void holdLater(void*) {
    _laterEntered = true;
    while (!_laterOpen.load()) usleep(1000);
}

}  // namespace

TEST(DirectorySPITest, AnAttachQueuedAsTheThreadStopsIsDroppedWhenItsConnectionIsLost) {
    // The thread has left its loop and runs what was queued; the loss comes
    // in between and must still reach the attach that is linked after it.
    Directory::init();
    RemotePair pair;
    ASSERT_TRUE(pair.open());
    ExecDirThread* t = ExecDirThread::ensureStarted(false);
    ASSERT_NE(t, nullptr);
    // Occupies the thread while it is still in its loop, so that stop and both posts below happen
    // before it can move on.
    ASSERT_TRUE(ExecDirThread::runLater(nullptr, holdLater));
    while (!_laterEntered.load()) usleep(1000);
    t->stop();
    std::atomic<bool> entered{false}, open{false};
    // The gate goes on a different queue from the attach. During the final run this queue's work
    // comes first, which opens a window in which the loop has ended but the attach is not yet
    // linked.
    ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeOpTarget, new Gate(&entered, &open)));
    TestSPI spi;
    std::unique_ptr<Principal> reader(caller("u1", "U@corp/u", "Staff@corp"));
    DirNameEntry e("host");
    spi.attachListener(reader.get(), pair.s, nullptr, &e, 71, false);
    // Lets the thread leave its loop and start on the leftovers, where it stops again at the
    // second gate.
    _laterOpen = true;
    while (!entered.load()) usleep(1000);  // the queued work runs, the attach still waits
    // The loss falls into that window. It has to cancel the attach even though the thread no
    // longer serves its queues in the normal way.
    DirectorySPI::closeListenersOnLost(pair.s);
    open = true;
    ExecDirThread::stopAndJoin();
    EXPECT_FALSE(isRegistered(71));
    DirectorySPI::closeListenersOnLost(pair.s);
    Connection::destroy(pair.s);
    Connection::destroy(pair.c);
    EXPECT_TRUE(connfix::waitConnections(0, kWait));
}

TEST(DirectorySPITest, AttachGoesThroughTheExecDirThread) {
    ExecDirThread* t = ExecDirThread::ensureStarted(false);
    ASSERT_NE(t, nullptr);
    TestSPI spi;
    std::unique_ptr<Principal> p(caller("u1", "U@corp/u", "Staff@corp"));
    DirNameEntry e("host");
    DirectoryObject parent("Dparent", nullptr);
    // Passing a principal without a connection lets the copying of all three objects be checked
    // without a connection pair.
    spi.attachListener(p.get(), nullptr, &parent, &e, 51, false);
    // Linked by the thread: waiting for it proves the hand-over, and the
    // copies were made before the caller's objects go away.
    for (int i = 0; i < 3000 && !isRegistered(51); i++) usleep(10000);
    // The loop above gives up after 3000 sleeps of 10000 microseconds, about 30 seconds, so the
    // result still has to be checked here.
    EXPECT_TRUE(isRegistered(51));
    ExecDirThread::stopAndJoin();
    // The listener list is shared between threads and its fields are read directly, so the lock is
    // held to the end of the test.
    CriticalBlockGuard g(DirectorySPI::_dCb);
    // New registrations go to the front, so the head is the one just made even if earlier tests
    // left others behind.
    auto* le = DirectorySPI::_dirListeners;
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->id, 51);
    // The provider is kept by address, while the entry, the object and the principal must be
    // separate copies with equal content.
    EXPECT_EQ(le->provider, &spi);
    EXPECT_NE(le->entry, &e);
    EXPECT_NE(le->object, &parent);
    EXPECT_STREQ(le->object->name, "Dparent");
    ASSERT_NE(le->principal, nullptr);
    EXPECT_NE(le->principal, p.get());
    EXPECT_STREQ(le->principal->getPrincipalString(), p->getPrincipalString());
}

namespace {

struct OrderListener : DisconnectListener {
    OrderListener(std::vector<std::string>* log, const char* name) : _log(log), _name(name) {}
    void onDisconnect(Connection* c) override {
        // Records whether a connection was passed along, so the order and the argument can be
        // checked from one string.
        _log->push_back(std::string(_name) + (c == nullptr ? ":null" : ":conn"));
    }
    std::vector<std::string>* _log;
    const char* _name;
};

}  // namespace

TEST(DirectorySPITest, DisconnectListenersAreToldFrontToBack) {
    // Static because the list links the listener objects themselves through _prev and this test
    // does not take them out again; locals would leave dangling links after it returns.
    static std::vector<std::string> log;
    static OrderListener first(&log, "first"), second(&log, "second"), third(&log, "third");
    DirectorySPI::addDisconnectListener(&first);
    DirectorySPI::addDisconnectListener(&second);
    DirectorySPI::addDisconnectListener(&third);
    DirectorySPI::fireDisconnectEvent(nullptr);
    std::vector<std::string> want = {"third:null", "second:null", "first:null"};
    EXPECT_EQ(log, want);
    // Each new listener is put at the front. _prev points towards the front, so the newest has
    // none and the oldest follows the second.
    EXPECT_EQ(third._prev, nullptr);
    EXPECT_EQ(second._prev, &third);
    EXPECT_EQ(first._prev, &second);
}

TEST(DirectorySPITest, DebugLinesWhenSwitchedOn) {
    connfix::LogCapture logs(-1);
    TestSPI spi;
    RecordingDirListener rec;
    ListenerEntry* le = ListenerEntry::registerListener(nullptr, nullptr, &rec, nullptr);
    attachLocal(spi, "host:", le->_id);
    DirNameEntry a("host", "name", "a");
    DirNameEntry* entries[] = {&a, &a};
    Attributes* attributes[] = {nullptr, nullptr};
    spi.notifyDirectoryAdd(&a, nullptr, nullptr);  // off: nothing
    // A global switch, turned off again before the checks so that later tests do not log.
    _spi_debug = true;
    spi.notifyDirectoryAdd(&a, nullptr, nullptr);
    spi.notifyDirectoryDelete(&a, nullptr);
    spi.notifyDirectoryModified(&a, nullptr, nullptr);
    spi.notifyDirectoryAdd(2, entries, attributes, nullptr);
    spi.notifyDirectoryModified(2, entries, attributes, nullptr);
    _spi_debug = false;
    EXPECT_EQ(logs.count("SPI: notify add: host:name=\"a\", { null }"), 1u);
    EXPECT_EQ(logs.count("SPI: notify delete: host:name=\"a\""), 1u);
    EXPECT_EQ(logs.count("SPI: notify modified: host:name=\"a\""), 1u);
    EXPECT_EQ(logs.count("SPI: notify add: multi 2"), 1u);
    EXPECT_EQ(logs.count("SPI: notify modify:"), 1u);
    // Including the id limits the count to this test's registration. amd = 0 selects additions,
    // which leaves out the deletion and the modifications.
    std::string processing =
        "Directory: processing notify: id = " + std::to_string(le->_id) + ", amd = 0, dn = ";
    EXPECT_EQ(logs.count(processing), 3u);  // the single add and the batch of two
    // Delivery does not depend on the switch: one add while it was off, then an add, a delete and
    // a modify, then two batches of two, 1 + 3 + 4 = 8.
    EXPECT_EQ(rec.events().size(), 8u);
    EXPECT_TRUE(ListenerEntry::unregisterListener(&rec));
}
