// The node pool behind parsed trees: parts built on one thread and released
// on another, parts kept from a released tree, and pooled values, members and
// containers copied, moved and changed as any other.

#include "object/nodepool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif

namespace {

// A tree as the JSON readers build it: an array of `records` objects, each
// with a string, a number, a nested array and a nested object.
Any* pooledTree(int records) {
    AnyArray* top = AnyArray::newPooled(records);
    for (int i = 0; i < records; i++) {
        Attributes* record = Attributes::newPooled();
        std::string name = "host-" + std::to_string(i);
        record->addPooledAttribute("name", Any::newPooledString(name.c_str()), 0);
        Any* id = Any::newPooled();
        Any n(static_cast<long long>(i));
        id->takeFrom(n);
        record->addPooledAttribute("id", id, 0);
        AnyArray* tags = AnyArray::newPooled(2);
        tags->append(Any::newPooledString("alpha"));
        tags->append(Any::newPooled());
        record->addPooledAttribute("tags", Any::newPooledReference(tags), 0);
        Attributes* owner = Attributes::newPooled();
        owner->addPooledAttribute("group", Any::newPooledString("ops"), 0);
        record->addPooledAttribute("owner", Any::newPooledReference(owner), 0);
        top->append(Any::newPooledReference(record));
    }
    return Any::newPooledReference(top);
}

Attributes* recordOf(const Any* tree, int i) {
    auto* top = static_cast<AnyArray*>(tree->getRef()->get());
    return static_cast<Attributes*>(top->get(i)->getRef()->get());
}

}  // namespace

TEST(NodePoolTest, TreesFreedOnAnotherThreadGiveBackEverySlab) {
    const long before = nodepool::slabsInUse();
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Any*> handed;
    bool done = false;
    constexpr int kTrees = 40;

    // Each tree spans several slabs and shares its first and last with the
    // trees built before and after it, which the other thread frees.
    std::thread builder([&] {
        for (int t = 0; t < kTrees; t++) {
            Any* tree = pooledTree(300);
            std::lock_guard<std::mutex> hold(lock);
            handed.push_back(tree);
            ready.notify_one();
        }
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        ready.notify_one();
    });
    std::thread releaser([&] {
        int freed = 0;
        for (;;) {
            Any* tree = nullptr;
            {
                std::unique_lock<std::mutex> hold(lock);
                ready.wait(hold, [&] { return !handed.empty() || done; });
                if (handed.empty()) break;
                tree = handed.front();
                handed.pop_front();
            }
            EXPECT_STREQ(recordOf(tree, 299)->getStringAttribute("name"), "host-299");
            delete tree;
            freed++;
        }
        EXPECT_EQ(freed, kTrees);
    });
    builder.join();
    releaser.join();
    // The builder's thread has ended, so the slab it was filling is let go too.
    EXPECT_EQ(nodepool::slabsInUse(), before);
}

TEST(NodePoolTest, APartKeptFromAReleasedTreeStaysValid) {
    const long before = nodepool::slabsInUse();
    std::unique_ptr<ObjRef> kept;
    std::thread([&] {
        std::unique_ptr<Any> tree(pooledTree(2000));
        Attributes* record = recordOf(tree.get(), 1234);
        kept = std::make_unique<ObjRef>(record);
    }).join();
    // The tree is gone but for the record kept; only the slabs it sits in stay.
    auto* record = static_cast<Attributes*>(kept->get());
    EXPECT_STREQ(record->getStringAttribute("name"), "host-1234");
    Any* owner = record->getAttribute("owner");
    ASSERT_NE(owner, nullptr);
    EXPECT_STREQ(static_cast<Attributes*>(owner->getRef()->get())->getStringAttribute("group"),
                 "ops");
    EXPECT_GT(nodepool::slabsInUse(), before);
    EXPECT_LE(nodepool::slabsInUse(), before + 2);
    kept.reset();
    EXPECT_EQ(nodepool::slabsInUse(), before);
}

TEST(NodePoolTest, KeptPartsOfManyTreesPinOnlyTheSlabsTheySitIn) {
    const long before = nodepool::slabsInUse();
    constexpr int kTrees = 200;
    std::vector<std::unique_ptr<ObjRef>> kept;
    std::thread([&] {
        for (int t = 0; t < kTrees; t++) {
            // Each tree spans several slabs; one small object of it is kept.
            std::unique_ptr<Any> tree(pooledTree(100));
            Any* owner = recordOf(tree.get(), 50)->getAttribute("owner");
            ASSERT_NE(owner, nullptr);
            kept.push_back(std::make_unique<ObjRef>(owner->getRef()->get()));
        }
    }).join();
    // A small part sits in one slab or straddles two and pins no more: with
    // slabs of 16 KiB, at most 32 KiB a kept part.
    const size_t pinned = static_cast<size_t>(nodepool::slabsInUse() - before) * nodepool::kSlabBytes;
    EXPECT_LE(pinned, kTrees * size_t{32 * 1024}) << "pinned " << pinned / 1024 << " KiB";
    for (auto& part : kept)
        EXPECT_STREQ(static_cast<Attributes*>(part->get())->getStringAttribute("group"), "ops");
    kept.clear();
    EXPECT_EQ(nodepool::slabsInUse(), before);
}

TEST(NodePoolTest, ASlabThatCannotBeMappedComesFromTheHeap) {
    const long before = nodepool::slabsInUse();
    std::thread([] {
        // The first slabs of a fresh thread fail to map, as at the system's
        // limit of mappings; the tree is built all the same.
        nodepool::failMapsForTest(3);
        std::unique_ptr<Any> tree(pooledTree(300));
        nodepool::failMapsForTest(0);
        EXPECT_STREQ(recordOf(tree.get(), 0)->getStringAttribute("name"), "host-0");
        EXPECT_STREQ(recordOf(tree.get(), 299)->getStringAttribute("name"), "host-299");
        EXPECT_GE(nodepool::slabsInUse(), 3);
    }).join();
    // Heap slabs are counted and given back like mapped ones.
    EXPECT_EQ(nodepool::slabsInUse(), before);
}

TEST(NodePoolTest, PooledPartsCopyMoveAndChangeLikeOthers) {
    const long before = nodepool::slabsInUse();
    std::thread([] {
        // A string value: copies are independent, a move takes the text along.
        std::unique_ptr<Any> s(Any::newPooledString("pooled text"));
        Any copy(*s);
        Any moved;
        moved.takeFrom(*s);
        s.reset();
        EXPECT_STREQ(copy.getString(), "pooled text");
        EXPECT_STREQ(moved.getString(), "pooled text");
        std::unique_ptr<Any> again(Any::newPooledString("x"));
        *again = copy;
        EXPECT_STREQ(again->getString(), "pooled text");
        again->takeFrom(moved);
        EXPECT_STREQ(again->getString(), "pooled text");

        // A text longer than a pool block is the value's own heap text.
        std::string big(3 * nodepool::kMaxBlock, 'b');
        std::unique_ptr<Any> large(Any::newPooledString(big.c_str()));
        EXPECT_EQ(std::string(large->getString()), big);

        // An array grows past a pool block and is changed in place.
        AnyArray* array = AnyArray::newPooled(2);
        for (int i = 0; i < 200; i++) array->append(Any::newPooledString(std::to_string(i).c_str()));
        EXPECT_TRUE(array->set(5, new Any("five")));
        EXPECT_TRUE(array->set(6, nullptr));
        std::unique_ptr<Any> arrayValue(Any::newPooledReference(array));
        AnyArray arrayCopy(*array);
        arrayValue.reset();
        ASSERT_EQ(arrayCopy.size(), 200);
        EXPECT_STREQ(arrayCopy.get(5)->getString(), "five");
        EXPECT_EQ(arrayCopy.get(6), nullptr);
        EXPECT_STREQ(arrayCopy.get(199)->getString(), "199");

        // A set mixes pooled and ordinary members; a copy outlives it.
        std::unique_ptr<Any> setValue(Any::newPooledReference(Attributes::newPooled()));
        auto* set = static_cast<Attributes*>(setValue->getRef()->get());
        set->addPooledAttribute("a", Any::newPooledString("1"), 0);
        set->addAttribute("b", new Any("2"), 0);
        set->addOrSetAttribute("a", Any::newPooledString("3"), 0);
        for (int i = 0; i < 40; i++) set->addPooledAttribute(("m" + std::to_string(i)).c_str(), nullptr, 0);
        Translatable* cloned = nullptr;
        ASSERT_EQ(set->clone(nullptr, &cloned), 0);
        std::unique_ptr<Attributes> setCopy(static_cast<Attributes*>(cloned));
        setValue.reset();
        EXPECT_STREQ(setCopy->getStringAttribute("a"), "3");
        EXPECT_STREQ(setCopy->getStringAttribute("b"), "2");
        EXPECT_EQ(setCopy->size(), 42);
    }).join();
    EXPECT_EQ(nodepool::slabsInUse(), before);
}

TEST(NodePoolTest, AReleasedBlockIsCaughtWhenUsedUnderTheAddressSanitizer) {
#if defined(POOL_TEST_ASAN)
    // The sanitized builds find a use of a released part of a tree only if
    // the pool marks released blocks as it does the C heap's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::unique_ptr<Any> value(Any::newPooledString("released text"));
    const char* text = value->getString();
    value.reset();
    EXPECT_DEATH(
        {
            volatile char c = text[1];
            (void)c;
        },
        "use-after-poison");
#else
    GTEST_SKIP() << "only the address sanitizer marks released blocks";
#endif
}

namespace {
// Builds a pooled value when its thread ends, after the pool's own
// per-thread state has been torn down.
struct BuildsWhenItsThreadEnds {
    std::string* seen;
    ~BuildsWhenItsThreadEnds() {
        std::unique_ptr<Any> late(Any::newPooledString("late"));
        *seen = late->getString();
    }
};
}  // namespace

TEST(NodePoolTest, APooledValueBuiltAsItsThreadEndsIsSound) {
    const long before = nodepool::slabsInUse();
    std::string seen;
    std::thread([&seen] {
        // Made first, so torn down after the pool's state of this thread.
        thread_local BuildsWhenItsThreadEnds late{nullptr};
        late.seen = &seen;
        std::unique_ptr<Any> tree(pooledTree(10));
    }).join();
    EXPECT_EQ(seen, "late");
    EXPECT_EQ(nodepool::slabsInUse(), before);
}

TEST(NodePoolTest, EmptiedSlabsAreKeptForTheNextTreeUpToABound) {
    const long before = nodepool::slabsInUse();
    constexpr long kBound = 5L << 20;  // what the pool may keep empty
    Any* tree = nullptr;
    long built = 0;
    std::set<uintptr_t> slabs;  // those the records sit in
    std::thread([&] {
        tree = pooledTree(60000);
        built = nodepool::slabsInUse() - before;
    }).join();
    for (int i = 0; i < 60000; i++)
        slabs.insert(reinterpret_cast<uintptr_t>(recordOf(tree, i)) & ~(nodepool::kSlabBytes - 1));
    // Far more than the bound, released on another thread than its builder's.
    ASSERT_GT(built * static_cast<long>(nodepool::kSlabBytes), 4 * kBound);
    delete tree;
    EXPECT_EQ(nodepool::slabsInUse(), before);
    const long kept = nodepool::slabsKept();
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept * static_cast<long>(nodepool::kSlabBytes), kBound);
#if !defined(POOL_TEST_ASAN)
    // The rest went back to the system, not merely out of the count (under
    // the address sanitizer slabs are blocks of its heap).
    long mapped = 0;
    unsigned char pages[nodepool::kSlabBytes / 4096 + 1];
    for (uintptr_t slab : slabs)
        mapped += mincore(reinterpret_cast<void*>(slab), nodepool::kSlabBytes, pages) == 0;
    EXPECT_LE(mapped * static_cast<long>(nodepool::kSlabBytes), kBound)
        << mapped << " of " << slabs.size() << " slabs still mapped";
#endif
    // The next tree is built in the kept slabs.
    std::thread([kept] {
        std::unique_ptr<Any> next(pooledTree(100));
        EXPECT_STREQ(recordOf(next.get(), 99)->getStringAttribute("name"), "host-99");
        EXPECT_LT(nodepool::slabsKept(), kept);
    }).join();
    EXPECT_EQ(nodepool::slabsInUse(), before);
}

TEST(NodePoolTest, AForkWhileOtherThreadsReleaseLeavesThePoolUsableInTheChild) {
    // A thread releases trees all the while, so a fork may come while it
    // holds the pool's lock of its kept slabs; the child must still build
    // and release.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) delete pooledTree(200);
    });
    for (int i = 0; i < 200; i++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);  // a lock left held in the child fails the test, not hangs it
            Any* tree = pooledTree(400);
            bool ok = strcmp(recordOf(tree, 399)->getStringAttribute("name"), "host-399") == 0;
            delete tree;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
    }
    stop = true;
    churn.join();
}

namespace {

// A part whose end, in the middle of its tree's release, builds and releases
// other trees and has another thread release a part of one of them.
struct ReenteringPart : Translatable {
    explicit ReenteringPart(std::unique_ptr<ObjRef>* out) : _out(out) {}
    ~ReenteringPart() override {
        std::unique_ptr<Any> inner(pooledTree(500));
        std::unique_ptr<Any> other(pooledTree(300));
        auto kept = std::make_unique<ObjRef>(recordOf(other.get(), 150));
        other.reset();
        std::thread([&] { kept.reset(); }).join();
        *_out = std::make_unique<ObjRef>(recordOf(inner.get(), 7));
    }
    std::unique_ptr<ObjRef>* _out;
};

}  // namespace

TEST(NodePoolTest, AReleaseThatBuildsAndReleasesOtherTreesLeavesEveryPartSound) {
    const long before = nodepool::slabsInUse();
    std::thread([] {
        for (int round = 0; round < 10; round++) {
            std::unique_ptr<ObjRef> kept;
            Any* tree = pooledTree(2000);
            auto* top = static_cast<AnyArray*>(tree->getRef()->get());
            for (int i = 0; i < 3; i++) top->append(Any::newPooledReference(new ReenteringPart(&kept)));
            delete tree;
            ASSERT_NE(kept, nullptr);
            // What is carved next must not land on the part still kept.
            std::unique_ptr<Any> next(pooledTree(3000));
            EXPECT_STREQ(static_cast<Attributes*>(kept->get())->getStringAttribute("name"), "host-7");
            EXPECT_STREQ(recordOf(next.get(), 2999)->getStringAttribute("name"), "host-2999");
        }
    }).join();
    EXPECT_EQ(nodepool::slabsInUse(), before);
}
