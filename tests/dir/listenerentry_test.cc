// Session-side listener routing: ids, unregistration, and the updates,
// confirmations and losses that providers report by id or by provider.

#include "dir/listenerentry.h"

#include <gtest/gtest.h>

#include <memory>

#include "object/dirname.h"
#include "tests/dir/spifixture.h"

using namespace spifix;

// Registration puts each entry at the head of Directory::_listeners and numbers it from a counter,
// so the second entry gets id 2 and points on to the first. The literal ids 1 and 2 presume that
// no earlier registration in this process has moved the counter; the other tests read their ids
// from the returned entries instead.
TEST(ListenerEntryTest, ConsecutiveIdsFromOneAndCopiesOfNameAndPrincipal) {
    RecordingDirListener a, b;
    std::unique_ptr<DirName> name(DirName::createFromString("/host:name=\"a\"", nullptr));
    ASSERT_NE(name, nullptr);
    std::unique_ptr<Principal> p(caller("u1", "U@corp/u", "Staff@corp"));
    ListenerEntry* first = ListenerEntry::registerListener(nullptr, name.get(), &a, p.get());
    ListenerEntry* second = ListenerEntry::registerListener(nullptr, nullptr, &b, nullptr);
    EXPECT_EQ(first->_id, 1);
    EXPECT_EQ(second->_id, 2);
    EXPECT_EQ(Directory::_listeners, second);  // newest first
    EXPECT_EQ(second->_next, first);
    // A fresh entry is neither connected nor tied to a provider; both come with listenComplete.
    EXPECT_FALSE(first->_connected);
    EXPECT_EQ(first->_provider, nullptr);
    ASSERT_NE(first->_name, nullptr);
    // A different pointer with the same text shows that the entry holds its own copy, so it does
    // not depend on the caller keeping the name. The principal is checked the same way below.
    EXPECT_NE(first->_name, name.get());
    EXPECT_EQ(text(first->_name), text(name.get()));
    ASSERT_NE(first->_principal, nullptr);
    EXPECT_NE(first->_principal, p.get());
    EXPECT_STREQ(first->_principal->getPrincipalString(), p->getPrincipalString());
    EXPECT_STREQ(first->_principal->getDomain(), "corp");
    EXPECT_EQ(first->_principal->getSesn(), 1);
    // The list is static while the listeners live on this stack, so each test must unregister its
    // own before it returns, or the list would keep pointers to dead objects.
    EXPECT_TRUE(ListenerEntry::unregisterListener(&a));
    EXPECT_TRUE(ListenerEntry::unregisterListener(&b));
}

TEST(ListenerEntryTest, RemovingTheSecondOfThreeLeavesTheOthersNotified) {
    RecordingDirListener l1, l2, l3, never;
    // Ids are kept rather than entry pointers, so that the removed l2 can still be named in the
    // updates below.
    int id1 = ListenerEntry::registerListener(nullptr, nullptr, &l1, nullptr)->_id;
    int id2 = ListenerEntry::registerListener(nullptr, nullptr, &l2, nullptr)->_id;
    int id3 = ListenerEntry::registerListener(nullptr, nullptr, &l3, nullptr)->_id;
    // The result says whether an entry was found: false for a listener never registered, and false
    // again for the second removal of l2.
    EXPECT_FALSE(ListenerEntry::unregisterListener(&never));
    EXPECT_TRUE(ListenerEntry::unregisterListener(&l2));
    EXPECT_FALSE(ListenerEntry::unregisterListener(&l2));

    DirNameEntry e("host", "name", "a");
    // These entries were never confirmed, yet l1 and l3 get the update, because the call names no
    // provider as its sixth argument. The update for id2 finds no entry and is dropped.
    for (int id : {id1, id2, id3}) Directory::processDirectoryUpdate(id, 0, &e, nullptr, nullptr);
    EXPECT_EQ(l1.events(), std::vector<std::string>{"add:host:name=\"a\":null"});
    EXPECT_TRUE(l2.events().empty());
    EXPECT_EQ(l3.events(), std::vector<std::string>{"add:host:name=\"a\":null"});
    ASSERT_NE(Directory::_listeners, nullptr);
    // The list ran id3, id2, id1; unlinking the middle one must join its neighbours, leaving id3
    // then id1.
    EXPECT_EQ(Directory::_listeners->_id, id3);
    EXPECT_EQ(Directory::_listeners->_next->_id, id1);
    EXPECT_TRUE(ListenerEntry::unregisterListener(&l3));
    EXPECT_TRUE(ListenerEntry::unregisterListener(&l1));
    EXPECT_EQ(Directory::_listeners, nullptr);
}

TEST(ListenerEntryTest, UpdatesGoToTheSlotOfTheirKindAndKindThreeToNone) {
    RecordingDirListener l, other;
    int id = ListenerEntry::registerListener(nullptr, nullptr, &l, nullptr)->_id;
    int otherId = ListenerEntry::registerListener(nullptr, nullptr, &other, nullptr)->_id;
    DirNameEntry e("host", "name", "a");
    Acl acl("u`o@d/u");
    // Kind 0 arrives as an add, 1 as a modification and 2 as a removal, which is recorded without
    // the ACL. Kinds 3 and -1 reach no slot, so five calls leave three events.
    for (int kind : {0, 1, 2, 3, -1})
        Directory::processDirectoryUpdate(id, kind, &e, nullptr, &acl);
    Directory::processDirectoryUpdate(otherId + 100, 0, &e, nullptr, &acl);  // unknown id
    std::vector<std::string> want = {"add:host:name=\"a\":u`o@d/u", "mod:host:name=\"a\":u`o@d/u",
                                     "del:host:name=\"a\""};
    EXPECT_EQ(l.events(), want);
    EXPECT_TRUE(other.events().empty());
    ListenerEntry::unregisterListener(&l);
    ListenerEntry::unregisterListener(&other);
}

TEST(ListenerEntryTest, ConfirmationAndLossReachEachListenerOnce) {
    TestSPI p, q;
    RecordingDirListener onP1, onP2, onQ, unconfirmed;
    ListenerEntry* e1 = ListenerEntry::registerListener(nullptr, nullptr, &onP1, nullptr);
    ListenerEntry* e2 = ListenerEntry::registerListener(nullptr, nullptr, &onP2, nullptr);
    ListenerEntry* eq = ListenerEntry::registerListener(nullptr, nullptr, &onQ, nullptr);
    ListenerEntry::registerListener(nullptr, nullptr, &unconfirmed, nullptr);
    {
        // As connect records them before the listens go out.
        CriticalBlockGuard g(_listenerCb);
        // Set by hand because no connect runs in this test. The guard's scope ends before
        // listenComplete is called.
        e1->_listenSentTo = e2->_listenSentTo = &p;
        eq->_listenSentTo = &q;
    }
    Directory::listenComplete(e1->_id, &p);
    Directory::listenComplete(e2->_id, &p);
    Directory::listenComplete(eq->_id, &q);
    EXPECT_TRUE(e1->_connected);
    EXPECT_EQ(e1->_provider, &p);
    EXPECT_EQ(eq->_provider, &q);

    // Only entries confirmed by p are marked lost; eq belongs to q and stays connected.
    Directory::processDisconnect(&p);
    // The fourth entry's _provider is still null, so matching on the pointer alone would take it
    // for an entry of this null provider and report a loss it never had.
    Directory::processDisconnect(nullptr);  // reaches no unconfirmed entry
    EXPECT_FALSE(e1->_connected);
    EXPECT_FALSE(e2->_connected);
    EXPECT_TRUE(eq->_connected);
    EXPECT_EQ(e1->_provider, &p);  // kept for the reconnect
    // Only e1 is confirmed again, so onP1 sees three events while onP2 stops at the loss.
    Directory::listenComplete(e1->_id, &p);
    std::vector<std::string> cycle = {"connected", "lost", "connected"};
    EXPECT_EQ(onP1.events(), cycle);
    EXPECT_EQ(onP2.events(), (std::vector<std::string>{"connected", "lost"}));
    EXPECT_EQ(onQ.events(), std::vector<std::string>{"connected"});
    EXPECT_TRUE(unconfirmed.events().empty());
    for (auto* l : {&onP1, &onP2, &onQ, &unconfirmed}) ListenerEntry::unregisterListener(l);
}

TEST(ListenerEntryTest, PushedUpdateReachesOnlyAListenerItsProviderConfirmed) {
    // A remote peer names listeners by id; ids are small counters, so a peer
    // could name another provider's listener or one not yet confirmed.
    TestSPI p, q;
    RecordingDirListener onP, pending;
    ListenerEntry* e = ListenerEntry::registerListener(nullptr, nullptr, &onP, nullptr);
    ListenerEntry* u = ListenerEntry::registerListener(nullptr, nullptr, &pending, nullptr);
    {
        CriticalBlockGuard g(_listenerCb);
        e->_listenSentTo = &p;
    }
    Directory::listenComplete(e->_id, &p);
    DirNameEntry a("host", "name", "a");
    // The entry is confirmed, but by p, so the same id coming from q is dropped.
    Directory::processDirectoryUpdate(e->_id, 0, &a, nullptr, nullptr, &q);
    // Here the provider is a real one but the entry was never confirmed, so the update is dropped
    // as well.
    Directory::processDirectoryUpdate(u->_id, 0, &a, nullptr, nullptr, &p);
    EXPECT_TRUE(onP.events() == std::vector<std::string>{"connected"});
    EXPECT_TRUE(pending.events().empty());
    // The same id from the provider that confirmed it passes, which shows that the two drops above
    // came from the provider check and not from a dead entry.
    Directory::processDirectoryUpdate(e->_id, 1, &a, nullptr, nullptr, &p);
    EXPECT_EQ(onP.events(), (std::vector<std::string>{"connected", "mod:host:name=\"a\":null"}));
    ListenerEntry::unregisterListener(&onP);
    ListenerEntry::unregisterListener(&pending);
}

TEST(ListenerEntryTest, LocalProviderNotificationsReachTheListenerOfTheirId) {
    // The whole local road: a provider's listen registers the session's id,
    // a reported change comes back to the session's listener.
    TestSPI spi;
    RecordingDirListener l;
    ListenerEntry* e = ListenerEntry::registerListener(nullptr, nullptr, &l, nullptr);
    // The listen names only the class "host", and the reported host:name="a" still matches it.
    DirNameEntry listened("host");
    DirectoryObject parent("Dparent", nullptr);
    // The last argument is the session's id; the provider hands it back with each change, which is
    // how the change finds this listener.
    ASSERT_EQ(spi.listen(nullptr, &parent, &listened, e->_id), 0);
    DirNameEntry a("host", "name", "a");
    Acl acl("u`o@d/u");
    spi.notifyDirectoryAdd(&a, nullptr, &acl);
    EXPECT_EQ(l.events(), std::vector<std::string>{"add:host:name=\"a\":u`o@d/u"});
    ListenerEntry::unregisterListener(&l);
}
