#include "xpl/varset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "object/any.h"
#include "xpl/location.h"

namespace {

// A scope that the test holds by reference, as the parser does.
struct Scope {
    explicit Scope(AbstractVarSet* parent = nullptr) : set(new VarSet(parent)), ref(set) {}
    VarSet* operator->() const { return set; }
    VarSet* set;
    ObjRef ref;
};

int intOf(const Any* v) {
    return v != nullptr && v->getType() == Any::kInt32 ? v->getInt32() : -999;
}

std::vector<std::string> localNames(const AbstractVarSet& s) {
    std::vector<std::string> out;
    char** names = s.getLocalVariables();
    for (char** n = names; *n != nullptr; n++) {
        out.push_back(*n);
        free(*n);
    }
    free(names);
    return out;
}

// Counts its destruction, to see who owns what.
class Tracked : public Translatable {
  public:
    explicit Tracked(int* deleted) : _deleted(deleted) {}
    ~Tracked() override { ++*_deleted; }

  private:
    int* _deleted;
};

}  // namespace

TEST(VarSetTest, DefineTwiceKeepsOneEntryWithTheNewValue) {
    Scope s;
    ASSERT_TRUE(s->define("a", new Any(1)));
    ASSERT_TRUE(s->define("a", new Any(2)));
    EXPECT_EQ(intOf(s->get("a")), 2);
    EXPECT_EQ(localNames(*s.set), std::vector<std::string>{"a"});
    EXPECT_EQ(s->getScopeKind(), AbstractVarSet::kFunctionScope);
    EXPECT_FALSE(s->isReadOnly());
}

TEST(VarSetTest, LocalVariablesAreNewestFirst) {
    Scope s;
    EXPECT_TRUE(localNames(*s.set).empty());
    for (const char* n : {"x", "y", "z"}) s->define(n, new Any(0));
    EXPECT_EQ(localNames(*s.set), (std::vector<std::string>{"z", "y", "x"}));
}

TEST(VarSetTest, LookupsWalkToTheInnermostScopeThatHoldsTheName) {
    Scope global;
    Scope function(global.set);
    Scope block(function.set);
    global->define("a", new Any(1));
    global->define("b", new Any(2));
    function->define("a", new Any(10));
    block->define("c", new Any(100));

    struct Case {
        const char* name;
        int expected;  // -999: not found
    };
    const Case cases[] = {{"a", 10}, {"b", 2}, {"c", 100}, {"A", -999}, {"", -999}, {"ab", -999}};
    for (const Case& c : cases) EXPECT_EQ(intOf(block->get(c.name)), c.expected) << c.name;
    EXPECT_EQ(intOf(global->get("c")), -999);  // parents never see their children
    EXPECT_EQ(block->get(nullptr), nullptr);
}

TEST(VarSetTest, SetChangesTheNearestDefiningScopeAndNeverCreates) {
    Scope parent;
    Scope child(parent.set);
    parent->define("a", new Any(1));

    EXPECT_TRUE(child->set("a", new Any(5)));
    EXPECT_EQ(intOf(parent->get("a")), 5);
    EXPECT_TRUE(localNames(*child.set).empty());

    // Nobody defines "b": false, and the value stays with the caller.
    int deleted = 0;
    Any* v = new Any(static_cast<Translatable*>(new Tracked(&deleted)));
    EXPECT_FALSE(child->set("b", v));
    EXPECT_EQ(deleted, 0);
    delete v;
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(child->get("b"), nullptr);
    EXPECT_EQ(parent->get("b"), nullptr);
}

TEST(VarSetTest, ReadOnlySetPassesWritesToItsParentAndRefusesDefinitions) {
    Scope parent;
    Scope ro(parent.set);
    parent->define("a", new Any(1));
    ro->define("own", new Any(7));
    ro->setReadOnly(true);

    EXPECT_TRUE(ro->set("a", new Any(2)));
    EXPECT_EQ(intOf(parent->get("a")), 2);
    // Its own entry is not written; with no parent entry the set fails.
    Any* v = new Any(8);
    EXPECT_FALSE(ro->set("own", v));
    delete v;
    EXPECT_EQ(intOf(ro->get("own")), 7);

    v = new Any(3);
    EXPECT_FALSE(ro->define("x", v));
    delete v;
    Scope sub;
    EXPECT_FALSE(ro->define("x", sub.set));
    EXPECT_FALSE(ro->clear("own"));
    ro->clear();
    EXPECT_EQ(intOf(ro->get("own")), 7);
    EXPECT_EQ(localNames(*ro.set), std::vector<std::string>{"own"});

    // Switching back makes it writable again.
    ro->setReadOnly(false);
    EXPECT_TRUE(ro->set("own", new Any(9)));
    EXPECT_EQ(intOf(ro->get("own")), 9);
}

TEST(VarSetTest, SubSetIsAnObjectForFieldsButNotAValue) {
    Scope parent;
    Scope s(parent.set);
    Scope sub;
    sub->define("inner", new Any(42));
    parent->define("o", new Any(1));
    s->define("o", sub.set);

    // get does not find the sub-set and goes on to the parent.
    EXPECT_EQ(intOf(s->get("o")), 1);
    std::unique_ptr<ObjRef> ref(s->getSubSet("o"));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->get(), sub.set);

    // A variable read on the child finds the parent's value first (get wins).
    Any* result = nullptr;
    ASSERT_EQ(s->getField(nullptr, &result, "o"), 0);
    std::unique_ptr<Any> owned(result);
    EXPECT_EQ(intOf(result), 1);

    // Without a value of that name anywhere, the field is a reference to the
    // sub-set, whose own fields read its variables.
    Scope lone;
    lone->define("o", sub.set);
    ASSERT_EQ(lone->getField(nullptr, &result, "o"), 0);
    std::unique_ptr<Any> objectValue(result);
    ASSERT_EQ(result->getType(), Any::kReference);
    Translatable* object = result->getRef()->get();
    EXPECT_EQ(object, sub.set);
    Any* inner = nullptr;
    ASSERT_EQ(object->getField(nullptr, &inner, "inner"), 0);
    std::unique_ptr<Any> innerOwned(inner);
    EXPECT_EQ(intOf(inner), 42);
}

TEST(VarSetTest, SubSetsResolveThroughParentsAndReadOnlyPassesTheirSetOn) {
    Scope parent;
    Scope child(parent.set);
    Scope first, second;
    parent->define("o", first.set);

    // Found in the parent, as values are.
    std::unique_ptr<ObjRef> ref(child->getSubSet("o"));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->get(), first.set);
    Any* result = nullptr;
    ASSERT_EQ(child->getField(nullptr, &result, "o"), 0);
    std::unique_ptr<Any> owned(result);
    EXPECT_EQ(result->getRef()->get(), first.set);

    // A read-only set does not change its own entry; the parent's changes.
    child->define("o", first.set);
    child->setReadOnly(true);
    EXPECT_TRUE(child->set("o", second.set));
    EXPECT_EQ(std::unique_ptr<ObjRef>(child->getSubSet("o"))->get(), first.set);
    EXPECT_EQ(std::unique_ptr<ObjRef>(parent->getSubSet("o"))->get(), second.set);
    parent->setReadOnly(true);
    EXPECT_FALSE(child->set("o", first.set));
    EXPECT_EQ(std::unique_ptr<ObjRef>(parent->getSubSet("o"))->get(), second.set);
}

TEST(VarSetTest, SetOfAValueReplacesASubSet) {
    Scope s;
    Scope sub;
    s->define("a", sub.set);
    int uses = sub.set->useCount();
    EXPECT_TRUE(s->set("a", new Any(3)));
    EXPECT_EQ(sub.set->useCount(), uses - 1);  // the entry's use is released
    EXPECT_EQ(intOf(s->get("a")), 3);
    EXPECT_EQ(std::unique_ptr<ObjRef>(s->getSubSet("a")), nullptr);

    // And the other way round.
    EXPECT_TRUE(s->set("a", sub.set));
    EXPECT_EQ(s->get("a"), nullptr);
    EXPECT_NE(std::unique_ptr<ObjRef>(s->getSubSet("a")), nullptr);
    // Storing the sub-set the entry already holds keeps it alive.
    EXPECT_TRUE(s->define("a", sub.set));
    EXPECT_TRUE(s->set("a", sub.set));
    EXPECT_EQ(sub.set->useCount(), uses);
}

TEST(VarSetTest, ClearTouchesOnlyThisSet) {
    Scope parent;
    Scope child(parent.set);
    parent->define("a", new Any(1));
    child->define("b", new Any(2));
    child->define("c", new Any(3));

    EXPECT_FALSE(child->clear("a"));
    EXPECT_EQ(intOf(parent->get("a")), 1);
    EXPECT_TRUE(child->clear("b"));
    EXPECT_FALSE(child->clear("b"));
    EXPECT_EQ(localNames(*child.set), std::vector<std::string>{"c"});
    child->clear();
    EXPECT_TRUE(localNames(*child.set).empty());
    EXPECT_EQ(intOf(child->get("a")), 1);
}

TEST(VarSetTest, FieldAccessReportsUndefinedVariables) {
    Scope parent;
    Scope child(parent.set);
    parent->define("a", new Any(1));

    Any* result = reinterpret_cast<Any*>(1);
    EXPECT_EQ(child->getField(nullptr, &result, "missing"), 46);
    EXPECT_EQ(result, nullptr);
    ASSERT_EQ(child->getField(nullptr, &result, "a"), 0);
    // The result is a copy: changing the variable later leaves it alone.
    std::unique_ptr<Any> copy(result);
    EXPECT_EQ(child->setField(nullptr, "a", new Any(2)), 0);
    EXPECT_EQ(intOf(copy.get()), 1);
    EXPECT_EQ(intOf(parent->get("a")), 2);

    Any* v = new Any(5);
    EXPECT_EQ(child->setField(nullptr, "nowhere", v), 46);
    delete v;
    parent->setReadOnly(true);
    v = new Any(5);
    EXPECT_EQ(child->setField(nullptr, "a", v), 46);  // every defining scope is read-only
    delete v;
}

TEST(VarSetTest, ScopesKeepTheirParentsAndEntriesAlive) {
    int deleted = 0;
    auto* parent = new VarSet(nullptr);
    parent->define("obj", new Any(static_cast<Translatable*>(new Tracked(&deleted))));
    {
        ObjRef child(new VarSet(parent));
        EXPECT_EQ(parent->useCount(), 1);
        EXPECT_EQ(deleted, 0);
    }
    // The child was the parent's last holder: both go, with their values.
    EXPECT_EQ(deleted, 1);
}

TEST(VarSetTest, CallScopeRecordsLocationAndFunctionName) {
    Scope s;
    EXPECT_EQ(s->getLocation(), nullptr);
    EXPECT_EQ(s->getFunctionName(), nullptr);
    Location at("calc", 3, 7);
    s->setLocation("inner", &at);
    ASSERT_NE(s->getLocation(), nullptr);
    EXPECT_NE(s->getLocation(), &at);  // a copy
    EXPECT_EQ(s->getLocation()->getLine(), 3);
    EXPECT_STREQ(s->getFunctionName(), "inner");
    s->setLocation(nullptr, &at);
    EXPECT_STREQ(s->getFunctionName(), "<anonymous>");
    s->setLocation(nullptr);
    EXPECT_EQ(s->getLocation(), nullptr);
    s->setScopeKind(AbstractVarSet::kBlockScope);
    EXPECT_EQ(s->getScopeKind(), 1);

    // The base defaults of a scope's own member calls and object id.
    Any* result = nullptr;
    EXPECT_EQ(s->callMemberFn(nullptr, &result, s.set, "anything", nullptr), 0);
    EXPECT_EQ(s->getObjectID(), -1);
}

TEST(VarSetTest, NamesAroundTheInPlaceLengthKeepEveryEntry) {
    // Names of every length near what an entry kept inside the set has room
    // for: one that just does not fit must not spill into what follows.
    for (size_t length = 24; length <= 40; length++) {
        Scope s;
        std::vector<std::string> names;
        for (char c : {'a', 'b', 'c', 'd', 'e'}) names.push_back(std::string(length, c));
        for (size_t i = 0; i < names.size(); i++)
            ASSERT_TRUE(s->define(names[i].c_str(), new Any(static_cast<int>(i))));
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(intOf(s->get(names[i].c_str())), static_cast<int>(i)) << "length " << length;
        EXPECT_EQ(localNames(*s.set), (std::vector<std::string>{names.rbegin(), names.rend()}))
            << "length " << length;
    }
}
