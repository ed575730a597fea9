/*
 * Checks the registry that ties object ids and script names to prototypes. Tests register a Proto
 * under an id and a name, then look it up through an Obj that carries nothing but the id, or by
 * name. Ownership is a main concern: the registry takes over the prototypes it accepts, and a flag
 * set by Proto's destructor shows when one is released. The registry is static, so the fixture
 * empties it before and after each test.
 */
#include "object/scriptregistry.h"

#include <gtest/gtest.h>

#include <memory>

#include "object/any.h"
#include "object/anyarray.h"

namespace {

// A prototype that records its destruction and builds arrays.
class Proto : public Translatable {
  public:
    // The flag, if given, must outlive the prototype, because the destructor writes to it.
    explicit Proto(int id, bool* deleted = nullptr) : _id(id), _deleted(deleted) {}
    ~Proto() override {
        if (_deleted != nullptr) *_deleted = true;
    }
    int getObjectID() const override { return _id; }
    bool isPrototype() const override { return true; }
    // Ignores the parser and the arguments and gives a new array that the caller must delete.
    int construct(Parser*, Any**, Translatable** object) const override {
        *object = new AnyArray();
        return 0;
    }

  private:
    int _id;
    bool* _deleted;
};

class Obj : public Translatable {
  public:
    explicit Obj(int id) : _id(id) {}
    int getObjectID() const override { return _id; }

  private:
    int _id;
};

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { ScriptObjectRegistry::unregisterAll(); }
    void TearDown() override { ScriptObjectRegistry::unregisterAll(); }
};

}  // namespace

TEST_F(RegistryTest, SecondRegistrationOfIdAndNameKeepsTheFirst) {
    auto* first = new Proto(2430);
    auto* second = new Proto(2430);
    ScriptObjectRegistry::registerObject(2430, "AuditLogEntry", first, false);
    ScriptObjectRegistry::registerObject(2430, "AuditLogEntry", second, false);
    Obj o(2430);
    EXPECT_EQ(ScriptObjectRegistry::findPrototype(&o), first);
    // Deleting it here is right only because the repeated id and name were turned down; the
    // accepted one is released with the registry.
    delete second;  // not taken over by the registry
}

TEST_F(RegistryTest, PackagePrefixIsDropped) {
    ScriptObjectRegistry::registerObject(7000, "quen.wf.var.api.Thing", new Proto(7000), false);
    // Only the part after the last dot is kept as the name.
    EXPECT_STREQ(ScriptObjectRegistry::findObjectName(7000), "Thing");
    // The lookup by name returns a new value that refers to the prototype and belongs to the
    // caller, unlike findPrototype, whose plain pointer is not to be deleted.
    std::unique_ptr<Any> p(ScriptObjectRegistry::findPrototypeByName("Thing"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getType(), Any::kReference);
}

TEST_F(RegistryTest, LookupsAndConstruction) {
    auto* proto = new Proto(1030);
    ScriptObjectRegistry::registerObject(1030, "Array", proto, false);
    ScriptObjectRegistry::registerAlias("Array", "List", new Proto(1030));
    // proto already belongs to the "Array" entry. As this alias finds no entry to attach to, it is
    // not taken a second time.
    ScriptObjectRegistry::registerAlias("Nothing", "X", proto);  // no such entry: nothing

    // The alias is the newest entry: the name by id is its name, the
    // prototype by object skips it.
    EXPECT_STREQ(ScriptObjectRegistry::findObjectName(1030), "List");
    Obj o(1030);
    EXPECT_EQ(ScriptObjectRegistry::findPrototype(&o), proto);
    EXPECT_EQ(ScriptObjectRegistry::findPrototype(nullptr), nullptr);

    Translatable* made = nullptr;
    EXPECT_EQ(ScriptObjectRegistry::constructObject(nullptr, &made, "Array", nullptr), 0);
    ASSERT_NE(made, nullptr);
    delete made;
    // 51 is the error for a class name the registry does not know.
    EXPECT_EQ(ScriptObjectRegistry::constructObject(nullptr, &made, "NoSuchClass", nullptr), 51);
}

TEST_F(RegistryTest, MemberLists) {
    ScriptObjectRegistry::registerObject(1030, "Array", new Proto(1030), false);
    // A member list holds indexes into _strings and ends with 0. Index 3 is "concat", so that is
    // the one function "Array" has here.
    const int members[] = {3, 0};
    ScriptObjectRegistry::registerMembers("Array", members);
    Obj array(1030);
    EXPECT_STREQ(ScriptObjectRegistry::_strings[3], "concat");
    EXPECT_TRUE(ScriptObjectRegistry::isFunctionOf(&array, "concat"));
    EXPECT_FALSE(ScriptObjectRegistry::isFunctionOf(&array, "join"));
    const int replaced[] = {77, 0};
    // A second list replaces the first instead of adding to it: "join" appears and "concat" is
    // gone.
    ScriptObjectRegistry::registerMembers("Array", replaced);
    EXPECT_TRUE(ScriptObjectRegistry::isFunctionOf(&array, "join"));
    EXPECT_FALSE(ScriptObjectRegistry::isFunctionOf(&array, "concat"));
    // Pins one more place in the table, since member lists refer to names by position and a
    // shifted table would change what they mean.
    EXPECT_STREQ(ScriptObjectRegistry::_strings[79], "startsWith");
}

TEST_F(RegistryTest, UnregisterAllReleasesPrototypesAndEmptiesLookups) {
    bool deleted = false;
    ScriptObjectRegistry::registerObject(9300, "Date", new Proto(9300, &deleted), false);
    // Called within the test, while the flag that the destructor writes to still exists.
    ScriptObjectRegistry::unregisterAll();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(ScriptObjectRegistry::findObjectName(9300), nullptr);
    EXPECT_EQ(ScriptObjectRegistry::findPrototypeByName("Date"), nullptr);
    Obj o(9300);
    EXPECT_EQ(ScriptObjectRegistry::findPrototype(&o), nullptr);
}

TEST_F(RegistryTest, PrototypeHeldElsewhereOutlivesTheRegistry) {
    bool deleted = false;
    auto* proto = new Proto(9300, &deleted);
    // The reference is taken before the registry gets the prototype, so emptying the registry
    // drops only its own hold. It is declared after the flag and so destroyed before it, which
    // keeps the flag valid when the prototype finally goes.
    ObjRef keep(proto);
    ScriptObjectRegistry::registerObject(9300, "Date", proto, false);
    ScriptObjectRegistry::unregisterAll();
    EXPECT_FALSE(deleted);
}
