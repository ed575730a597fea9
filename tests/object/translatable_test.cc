// Counted objects: use counts through ObjRef, and the refusing defaults.

#include <gtest/gtest.h>

#include "object/translatable.h"

namespace {

// Counts deletions in an int owned by the test, because the object's own members cannot be read
// once it is gone. That int must outlive the probe.
struct Probe : Translatable {
    explicit Probe(int* deleted, int id = -1) : _deleted(deleted), _id(id) {}
    ~Probe() override { (*_deleted)++; }
    int getObjectID() const override { return _id; }
    int* _deleted;
    int _id;
};

struct ProtoProbe : Translatable {
    bool isPrototype() const override { return true; }
};

TEST(TranslatableTest, LastReferenceDeletes) {
    int deleted = 0;
    Probe* p = new Probe(&deleted);
    // A new object starts at zero, and the first ObjRef takes it to 1. Deletion comes when a
    // reference drops the count back to zero.
    EXPECT_EQ(p->useCount(), 0);
    {
        ObjRef a(p);
        EXPECT_EQ(p->useCount(), 1);
        {
            ObjRef b(a);
            EXPECT_EQ(p->useCount(), 2);
        }
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(TranslatableTest, SelfAssignmentKeepsObject) {
    int deleted = 0;
    ObjRef a(new Probe(&deleted));
    ObjRef& alias = a;
    // With a single reference, releasing the old object before taking the new one would reach zero
    // and delete it. Both assignment and set must withstand this.
    a = alias;
    a.set(a.get());
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(a.get()->useCount(), 1);
    ObjRef b;
    b = a;
    a.set(nullptr);
    EXPECT_EQ(deleted, 0);
    b.set(nullptr);
    EXPECT_EQ(deleted, 1);
}

TEST(TranslatableTest, AdjustLockPinsWithoutDeleting) {
    int deleted = 0;
    Probe* p = new Probe(&deleted);
    {
        ObjRef a(p);
        // Raises the count to 2 without a second reference, so the end of the scope leaves 1 and
        // the object survives.
        a.adjustLock(+1);
    }
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(p->useCount(), 1);
    ObjRef pin(nullptr);
    pin.set(p);  // count 2
    pin.adjustLock(-1);
    EXPECT_EQ(p->useCount(), 1);
    // Reaching zero through adjustLock does not delete; only a reference letting go does.
    pin.adjustLock(-1);
    EXPECT_EQ(p->useCount(), 0);
    EXPECT_EQ(deleted, 0);
    pin.adjustLock(+1);  // back to 1 so the reference can drop it
    pin.set(nullptr);
    EXPECT_EQ(deleted, 1);
}

TEST(TranslatableTest, EmptyReference) {
    ObjRef empty;
    EXPECT_EQ(empty.toString(nullptr), nullptr);
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(TranslatableTest, DefaultsRefuse) {
    int deleted = 0;
    Probe p(&deleted);
    // A made-up non-null pointer, never dereferenced, so that the null seen afterwards proves the
    // refusing call wrote the result.
    Any* result = reinterpret_cast<Any*>(1);
    EXPECT_EQ(p.callMemberFn(nullptr, &result, &p, "x", nullptr), 111);
    EXPECT_EQ(result, nullptr);
    result = reinterpret_cast<Any*>(1);
    EXPECT_EQ(p.call(nullptr, nullptr, &result, nullptr), 108);
    EXPECT_EQ(result, nullptr);
    Any* value = reinterpret_cast<Any*>(8);  // stays with the caller, untouched
    EXPECT_EQ(p.setField(nullptr, "x", value), 21);
    EXPECT_EQ(p.setArrayElement(nullptr, nullptr, value), 21);
    EXPECT_EQ(p.getField(nullptr, &result, "prototype"), 50);  // id -1
    EXPECT_EQ(p.getField(nullptr, &result, "other"), 50);
    Translatable* copy = reinterpret_cast<Translatable*>(1);
    EXPECT_EQ(p.clone(nullptr, &copy), 21);
    // Unlike the calls above, a refused clone leaves the output pointer as it was.
    EXPECT_EQ(copy, reinterpret_cast<Translatable*>(1));
    EXPECT_EQ(p.toString(nullptr), nullptr);
    EXPECT_EQ(p.toJSON(nullptr), nullptr);
    EXPECT_FALSE(p.copyToJavaAsRef());
    EXPECT_STREQ(p.getTypeOf(nullptr), "object");
    EXPECT_STREQ(p.getClassOf(nullptr), "object");
    ProtoProbe proto;
    EXPECT_STREQ(proto.getTypeOf(nullptr), "undefined");
    EXPECT_STREQ(proto.getClassOf(nullptr), "prototype");
}

// The hook lambdas capture nothing, so they exchange data with the test through these globals.
Translatable* g_proto = nullptr;
Any* const kMadeValue = reinterpret_cast<Any*>(0x40);
Translatable* g_madeFrom = nullptr;

TEST(TranslatableTest, PrototypeFieldAndClassNameGoThroughHooks) {
    int deleted = 0;
    Probe p(&deleted, 4000);
    ProtoProbe proto;
    g_proto = &proto;
    TranslatableHooks::findPrototype = [](const Translatable*) { return g_proto; };
    TranslatableHooks::findClassName = [](int id) { return id == 4000 ? "Asset" : nullptr; };
    TranslatableHooks::makePrototypeValue = [](Translatable* t) {
        g_madeFrom = t;
        return kMadeValue;
    };
    Any* result = nullptr;
    EXPECT_EQ(p.getField(nullptr, &result, "prototype"), 0);
    EXPECT_EQ(result, kMadeValue);
    EXPECT_EQ(g_madeFrom, &proto);
    EXPECT_STREQ(p.getClassOf(nullptr), "Asset");
    // The hook knows no name for 4001 and returns null, so the class name falls back to "object".
    Probe unknown(&deleted, 4001);
    EXPECT_STREQ(unknown.getClassOf(nullptr), "object");
    // The hooks are static and would outlast this test, while g_proto points at a local object.
    // The checks above are non-fatal, so this reset is reached even when one fails.
    TranslatableHooks::findPrototype = nullptr;
    TranslatableHooks::findClassName = nullptr;
    TranslatableHooks::makePrototypeValue = nullptr;
}

}  // namespace
