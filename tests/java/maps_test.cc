// The Java attribute-map view over a native set: newest-first entries,
// exact typed reads, refused operations, deep copies and closed handles.

#include <jni.h>

#include <string>

#include <gtest/gtest.h>

#include "java/javaobjects.h"
#include "java/mapnatives.h"
#include "java/scriptbridge.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/scriptregistry.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;

class MapsTest : public JvmFixture {
  protected:
    // The line a static check of jtest.maps.MapChecks returns.
    std::string check(const char* name, const char* cls = "jtest.maps.MapChecks") {
        jclass c = jvmtest::loadClass(e_, cls);
        EXPECT_NE(c, nullptr) << jvmtest::takeException(e_);
        if (!c) return "";
        jmethodID m = e_->GetStaticMethodID(c, name, "()Ljava/lang/String;");
        jobject r = m ? e_->CallStaticObjectMethod(c, m) : nullptr;
        std::string thrown = jvmtest::takeException(e_);
        EXPECT_EQ(thrown, "") << name;
        return jvmtest::str(e_, r);
    }
};

TEST_F(MapsTest, ChecksFromJava) {
    struct Case {
        const char* check;
        const char* expected;
    };
    const Case cases[] = {
        // The newest of a duplicated name wins; both are counted and listed.
        {"newestFirst", "2 3 [a, b, a] 4 0"},
        {"putAndGet", "v w 2 true false false String"},
        // Exact tags only: no widening and no parsing of texts; absent and
        // null names, and a null key, give the not-found exception.
        {"typed",
         "7 8 1.5 2.5 true t null NotFoundException NotFoundException NotFoundException "
         "NotFoundException NotFoundException NotFoundException NotFoundException "
         "NotFoundException"},
        // remove is refused rather than reporting a removal; clear empties.
        {"removeAndClear", "UnsupportedOperationException true 0 false"},
        {"cloneDeep", "2/3 2 3 false | 9 4 false [z, a, a, a]"},
        {"closed", "0 false null null 0 null 0 null null null"},
        // An object value replaces the newest entry's and keeps its hint;
        // numbers and null are no objects and are refused. A set held as an
        // object has no marshalled Java form: reading it back gives status 18.
        {"objects", "2 5 3 DirectoryIOException NotFoundException DirectoryIOException DirectoryIOException false "
                    "null IllegalArgumentException"},
        // Another view's set is not a plain Java value: status 18, nothing
        // stored.
        {"putRefused", "DirectoryIOException 0"},
        {"getUnconvertible", "NotFoundException NotFoundException"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.check), c.expected) << c.check;
}

// A set that a native holder shares with the Java view: Java's writes are
// seen natively, and the view's close leaves the set to its other holder.
TEST_F(MapsTest, WrappedSetIsShared) {
    auto* set = new Attributes();
    ObjRef holder(set);
    set->setAttribute("n", 1, 6);
    jobject m = wrapAttributeMap(e_, set);
    ASSERT_NE(m, nullptr) << jvmtest::takeException(e_);
    jclass cls = e_->GetObjectClass(m);
    jstring name = newJString(e_, "s");
    jstring value = newJString(e_, "\xc3\xa9t\xc3\xa9");
    e_->CallVoidMethod(m, e_->GetMethodID(cls, "setAttribute", "(Ljava/lang/String;Ljava/lang/String;)V"),
                       name, value);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    ASSERT_NE(set->getStringAttribute("s"), nullptr);
    EXPECT_STREQ(set->getStringAttribute("s"), "\xc3\xa9t\xc3\xa9");
    jint hint = e_->CallIntMethod(m, e_->GetMethodID(cls, "getDisplayHint", "(Ljava/lang/String;)I"),
                                  newJString(e_, "n"));
    EXPECT_EQ(hint, 6);
    jvmtest::expectNoException(e_);
    e_->CallVoidMethod(m, e_->GetMethodID(cls, "close", "()V"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(set->size(), 2);
    EXPECT_EQ(set->useCount(), 1);
}

}  // namespace

namespace {

TEST_F(MapsTest, ValueHandlesCopyAgainstShare) {
    struct Case {
        const char* check;
        const char* expected;
    };
    const Case cases[] = {
        // Exact tags (a script null is typed "object"); a closed handle
        // answers defaults and never throws.
        {"scalars",
         "7/1 TypeException x string IllegalArgumentException TypeException true object "
         "false 0 null object 0"},
        // A reference's map and an entry handle share; the copy does not.
        {"mapShareAndCopy",
         "3 4 2 2 false false TypeException true false 7 true UnsupportedOperationException "
         "IllegalArgumentException NotFoundException 0 4"},
        // Names stop before the first empty one.
        {"names", "[b]"},
        {"heldCopied", "1001 1001"},
        {"typedGetters",
         "2: true T T T T T | 3: T 3 T T T T | 4: T T 4 T T T | 5: T T T 1.5 T T | "
         "6: T T T T 2.5 T | 7: T T T T T 7"},
        {"containers", "3 4 1 2 5/0 5/13"},
        {"illegal", "true 2 null null s 1 null 2"},
        // Values go in and out as copies; an array held by reference stays
        // shared with its own handle.
        {"arrayCopyAndShare",
         "3 two true one one false false IndexOutOfBoundsException IndexOutOfBoundsException "
         "IllegalArgumentException 1 2 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.check, "jtest.maps.AnyChecks"), c.expected)
        << c.check;
}

}  // namespace

namespace {

// CAny.getObject shares a held map with the handle it returns.
TEST_F(MapsTest, ObjectOfAReferenceSharesTheSet) {
    auto* set = new Attributes();
    Any ref(static_cast<Translatable*>(set));
    jclass cls = e_->FindClass("com/quen/vantrel/xpl/CAny");
    ASSERT_NE(cls, nullptr);
    auto* handle = new ObjRef(new Any(static_cast<Translatable*>(set)));
    jobject any = e_->NewObject(cls, e_->GetMethodID(cls, "<init>", "(J)V"),
                                static_cast<jlong>(reinterpret_cast<intptr_t>(handle)));
    ASSERT_NE(any, nullptr);
    jobject map = e_->CallObjectMethod(any, e_->GetMethodID(cls, "getObject", "()Ljava/lang/Object;"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    ASSERT_NE(map, nullptr);
    jclass mcls = e_->GetObjectClass(map);
    e_->CallVoidMethod(map, e_->GetMethodID(mcls, "setAttribute", "(Ljava/lang/String;II)V"),
                       newJString(e_, "k"), 4, 0);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    ASSERT_NE(set->getAttribute("k"), nullptr);
    EXPECT_EQ(set->getAttribute("k")->getInt32(), 4);
    e_->CallVoidMethod(map, e_->GetMethodID(mcls, "close", "()V"));
    jvmtest::expectNoException(e_);
    e_->CallVoidMethod(any, e_->GetMethodID(cls, "close", "()V"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(set->useCount(), 1);
}

}  // namespace

namespace {

// Calls a no-argument method of a handle that answers a String.
std::string text(JNIEnv* e, jobject o, const char* name) {
    jmethodID m = e->GetMethodID(e->GetObjectClass(o), name, "()Ljava/lang/String;");
    return m ? jvmtest::str(e, e->CallObjectMethod(o, m)) : "no method";
}

// A Java object inside a value prints through its prototype, which needs a
// parser; an object whose class merely declares the id of a set or an array
// is neither.
TEST_F(MapsTest, JavaObjectsInsideHandles) {
    jclass g = jvmtest::loadClass(e_, "jtest.objects.Gadget");
    ASSERT_NE(g, nullptr) << jvmtest::takeException(e_);
    jobject gadget = e_->NewObject(g, e_->GetMethodID(g, "<init>", "()V"));
    ASSERT_NE(gadget, nullptr) << jvmtest::takeException(e_);
    ObjRef proto(new JavaPrototype(e_, g, 20101));
    ScriptObjectRegistry::registerObject(20101, "Gadget", proto.get(), false);

    jobject any = makeCAny(e_, new Any(static_cast<Translatable*>(
                                   new JavaObjectReference(e_, gadget, 20101))));
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(text(e_, any, "toJSON"), "{\"size\":3}");
    EXPECT_EQ(text(e_, any, "getClassName"), "Gadget");
    auto* array = new AnyArray();
    array->append(new Any(static_cast<Translatable*>(new JavaObjectReference(e_, gadget, 20101))));
    jobject arr = makeCAnyArray(e_, array);
    ASSERT_NE(arr, nullptr);
    EXPECT_NE(text(e_, arr, "toJSON").find("{\"size\":3}"), std::string::npos);
    ASSERT_EQ(jvmtest::takeException(e_), "");

    for (int id : {Attributes::kObjectId, AnyArray::kObjectId}) {
        jvmtest::expectNoException(e_);
        jobject fake = makeCAny(e_, new Any(static_cast<Translatable*>(
                                        new JavaObjectReference(e_, gadget, id))));
        ASSERT_NE(fake, nullptr);
        jclass c = e_->GetObjectClass(fake);
        e_->CallObjectMethod(fake, e_->GetMethodID(c, "getMap", "()Lcom/quen/vantrel/AnyMap;"));
        EXPECT_NE(jvmtest::takeException(e_).find("TypeException"), std::string::npos) << id;
        e_->CallObjectMethod(fake, e_->GetMethodID(c, "getArray", "()Lcom/quen/vantrel/AnyArray;"));
        EXPECT_NE(jvmtest::takeException(e_).find("TypeException"), std::string::npos) << id;
        e_->CallVoidMethod(fake, e_->GetMethodID(c, "close", "()V"));
    }
    for (jobject h : {any, arr}) {
        jvmtest::expectNoException(e_);
        e_->CallVoidMethod(h, e_->GetMethodID(e_->GetObjectClass(h), "close", "()V"));
    }
    jvmtest::expectNoException(e_);
    ScriptObjectRegistry::unregisterAll();
}

}  // namespace

namespace {

// The lines a refused value leaves in the log, word for word.
TEST_F(MapsTest, RefusalsAreLogged) {
    jvmtest::truncateLog();
    check("objects");
    check("illegal", "jtest.maps.AnyChecks");
    std::string log = jvmtest::readLog();
    for (const char* line : {"CONV FAILED", "LOGIC error: objects in attributes must be wrapped by ObjRef",
                             "LOGIC error: object not convertable to java",
                             "Logic Error: CAnyArray.add() called with illegal value",
                             "Logic Error: CAnyArray.set() called with illegal value",
                             "Logic Error: CAnyMap.setAttribute() called with illegal value"})
        EXPECT_NE(log.find(std::string(line) + "\n"), std::string::npos) << line;
}

}  // namespace
