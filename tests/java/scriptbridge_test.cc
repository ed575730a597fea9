// Script values between the expression language and Java: both pairs of
// conversions, the run reports and the handles over native objects.

#include <jni.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "java/classcache.h"
#include "java/javaobjects.h"
#include "java/scriptbridge.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/mesg.h"
#include "object/translatable.h"
#include "runtime/vfs.h"
#include "tests/java/jvmfixture.h"
#include "xpl/date.h"
#include "xpl/error.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace {

using jvmtest::JvmFixture;

// Stand-ins for the objects the Java-object module makes: they keep the
// Java object so a test can see what crossed.
struct TestReference : Translatable {
    // A global reference is taken because the caller's local reference ends with its frame, while
    // a script value may keep this object longer. The env is stored for the destructor, and since
    // a JNIEnv belongs to one thread, the object must be destroyed on the thread that made it.
    TestReference(JNIEnv* env, jobject o, int id)
        : env(env), object(env->NewGlobalRef(o)), id(id) {}
    ~TestReference() override { env->DeleteGlobalRef(object); }
    int getObjectID() const override { return id; }
    JNIEnv* env;
    jobject object;
    int id;
};
// Carries one fixed id and no way back through referencedObject, which casts to TestReference
// alone. The tests recognise it by dynamic_cast and look straight at its object to see which Java
// object was wrapped.
struct TestTranslatable : Translatable {
    TestTranslatable(JNIEnv* env, jobject o) : env(env), object(env->NewGlobalRef(o)) {}
    ~TestTranslatable() override { env->DeleteGlobalRef(object); }
    int getObjectID() const override { return 20002; }
    JNIEnv* env;
    jobject object;
};
// A native object that passes to Java by reference.
struct ByReference : Translatable {
    // Returning true selects the CObjRef path in xplToJavaObject. A reference whose class does not
    // say so is marshalled instead, and refused if that fails.
    bool copyToJavaAsRef() const override { return true; }
};
// A script class made from a Java class.
struct TestPrototype : Translatable {
    // The id is chosen by the caller so that it can match one with a registered translator. The
    // test then shows that isPrototype keeps the object away from that translator.
    explicit TestPrototype(int id) : id(id) {}
    int getObjectID() const override { return id; }
    bool isPrototype() const override { return true; }
    int id;
};
// A native object whose id is as high as a Java object's (or another's).
struct HighIdNative : Translatable {
    // The default 20001 is the same id the test class jtest.bridge.Held yields, so only the real
    // C++ type separates this object from a held Java object.
    explicit HighIdNative(int id = 20001) : id(id) {}
    int getObjectID() const override { return id; }
    int id;
};

// Replaces the makers of Java-object wrappers with lambdas that build the small classes above, so
// each test can look inside a wrapper and compare the Java object it holds. The makers are set
// through a global setter, so they must be put back after every test.
class ScriptBridgeTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        ScriptJavaObjectMakers m;
        m.newReference = [](JNIEnv* env, jobject o, int id) -> Translatable* {
            return new TestReference(env, o, id);
        };
        m.newTranslatable = [](JNIEnv* env, jobject o) -> Translatable* {
            return new TestTranslatable(env, o);
        };
        // Null is the answer for whatever is not a TestReference, which is how a native object
        // with a Java-range id gets told apart. The result is the wrapper's own global reference,
        // not a new one, so the bridge must hand its callers a separate local reference;
        // ScriptValuesToJavaBySubtypeAndObjectId checks that by deleting one.
        m.referencedObject = [](const Translatable* t) -> jobject {
            auto* r = dynamic_cast<const TestReference*>(t);
            return r ? r->object : nullptr;
        };
        setScriptJavaObjectMakers(m);
    }
    // The makers are reset to an empty set before the fixture below is torn down, so no later test
    // converts through these lambdas.
    void TearDown() override {
        setScriptJavaObjectMakers(ScriptJavaObjectMakers());
        JvmFixture::TearDown();
    }

    // A null object yields the text "(null)", so a failed conversion shows up as a readable
    // mismatch and GetObjectClass is never called on null. The check for a pending exception comes
    // first because most JNI calls are not allowed while one is pending.
    std::string className(jobject o) {
        if (!o) return "(null)";
        jvmtest::expectNoException(e_);
        return jvmtest::str(e_, e_->CallObjectMethod(e_->GetObjectClass(o), _getClassNameMethod));
    }
    // String.valueOf turns a null reference into the text "null", so this helper cannot tell a
    // null object from the string "null". Tests that care compare the jobject with nullptr
    // instead.
    std::string text(jobject o) {
        jvmtest::expectNoException(e_);
        jclass s = e_->FindClass("java/lang/String");
        jmethodID vo =
            e_->GetStaticMethodID(s, "valueOf", "(Ljava/lang/Object;)Ljava/lang/String;");
        return jvmtest::str(e_, e_->CallStaticObjectMethod(s, vo, o));
    }
    // The class name is in slash form and the arguments must match the constructor signature
    // exactly, since varargs are not checked. A jshort is promoted to int on the way in, which is
    // what NewObjectV expects for an "S" parameter.
    jobject boxed(const char* cls, const char* sig, ...) {
        jclass c = e_->FindClass(cls);
        va_list ap;
        va_start(ap, sig);
        jobject o = e_->NewObjectV(c, e_->GetMethodID(c, "<init>", sig), ap);
        va_end(ap);
        return o;
    }
    // Drops the handle's ObjRef as its close would.
    void release(jobject handle, jfieldID f) {
        // The pointer is read from the field and deleted before the field is zeroed. Without the
        // zero the handle would still point at freed memory, and several tests convert a handle
        // again after this call to see it treated as closed.
        delete handleObjRef(e_, handle, f);
        e_->SetLongField(handle, f, 0);
    }
    // The method is looked up on the object's runtime class, so the object must not be null. An
    // exception thrown by the call itself is left pending and is caught by the check at the start
    // of the next helper.
    jobject callObject(jobject o, const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        return e_->CallObjectMethod(o, e_->GetMethodID(e_->GetObjectClass(o), name, sig));
    }
    int callInt(jobject o, const char* name) {
        jvmtest::expectNoException(e_);
        return e_->CallIntMethod(o, e_->GetMethodID(e_->GetObjectClass(o), name, "()I"));
    }
};

// The conversions hand back a raw Any that the caller must delete. A null result is fine here: it
// becomes an empty pointer that still compares equal to nullptr, so refusals can be tested through
// the same wrapper.
std::unique_ptr<Any> own(Any* a) {
    return std::unique_ptr<Any>(a);
}

TEST_F(ScriptBridgeTest, BoxedValuesCrossBothWaysAndAShortIsNotRecognised) {
    jobject seven = boxed("java/lang/Integer", "(I)V", 7);
    Any* a = nullptr;
    ASSERT_EQ(xplToCObject(e_, seven, &a), 0);
    auto va = own(a);
    ASSERT_EQ(a->getType(), Any::kInt32);
    EXPECT_EQ(a->getInt32(), 7);
    auto vb = own(javaToAnyForXpl(e_, seven));
    ASSERT_NE(vb, nullptr);
    ASSERT_EQ(vb->getType(), Any::kInt32);
    EXPECT_EQ(vb->getInt32(), 7);

    // Each value is picked to expose a lossy step. 1LL << 40 is 1099511627776, too big for 32
    // bits, so it must arrive as a Long. 1.5 and -2.25 are exact in binary, so equality after the
    // round trip is fair. The string has a two-byte and a four-byte UTF-8 character; the latter is
    // a surrogate pair in Java and differs in JNI's modified UTF-8.
    struct Case {
        Any value;
        const char* javaClass;
        const char* javaText;
    } cases[] = {
        {Any(true), "java.lang.Boolean", "true"},
        {Any(7), "java.lang.Integer", "7"},
        {Any(1LL << 40), "java.lang.Long", "1099511627776"},
        {Any(1.5f), "java.lang.Float", "1.5"},
        {Any(-2.25), "java.lang.Double", "-2.25"},
        {Any("caf\xC3\xA9 \xF0\x9F\x98\x80"), "java.lang.String", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.javaClass);
        jobject o = nullptr;
        ASSERT_EQ(xplToJavaObject(e_, &o, &c.value), 0);
        EXPECT_EQ(className(o), c.javaClass);
        EXPECT_EQ(text(o), c.javaText);
        Any* back = nullptr;
        ASSERT_EQ(xplToCObject(e_, o, &back), 0);
        auto owned = own(back);
        EXPECT_TRUE(*back == c.value);
        auto forXpl = own(javaToAnyForXpl(e_, o));
        ASSERT_NE(forXpl, nullptr);
        EXPECT_TRUE(*forXpl == c.value);
        jobject again = anyToJavaForXpl(e_, &c.value);
        EXPECT_EQ(className(again), c.javaClass);
    }

    // The two directions into native code differ here. xplToCObject wraps a class it does not know
    // through newTranslatable and succeeds, while javaToAnyForXpl needs an objectID field, finds
    // none on Short and returns null with a log line.
    jobject shortValue = boxed("java/lang/Short", "(S)V", static_cast<jshort>(3));
    Any* wrapped = nullptr;
    ASSERT_EQ(xplToCObject(e_, shortValue, &wrapped), 0);
    auto vw = own(wrapped);
    ASSERT_EQ(wrapped->getType(), Any::kReference);
    auto* t = dynamic_cast<TestTranslatable*>(wrapped->getRef()->get());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(e_->IsSameObject(t->object, shortValue));
    // The log is emptied just before the call so that the search below can match only what this
    // conversion wrote.
    jvmtest::truncateLog();
    EXPECT_EQ(javaToAnyForXpl(e_, shortValue), nullptr);
    EXPECT_NE(jvmtest::readLog().find("no objectID field. cannot register, java.lang.Short"),
              std::string::npos);
    EXPECT_FALSE(e_->ExceptionCheck());
}

TEST_F(ScriptBridgeTest, IllegalTagsAreRefusedAndLogged) {
    Any cases[2];
    // The first element keeps whatever tag a default Any has and the second is set to undefined,
    // so both ways of having no usable value are covered.
    cases[1].setType(Any::kUndefined);
    for (Any& c : cases) {
        SCOPED_TRACE(c.getType());
        jvmtest::truncateLog();
        // 0x1 is not a valid reference and is only compared, never passed on for use. Finding it
        // unchanged afterwards proves that a refused conversion leaves the output parameter alone.
        jobject o = reinterpret_cast<jobject>(0x1);
        EXPECT_EQ(xplToJavaObject(e_, &o, &c), -1);
        EXPECT_EQ(o, reinterpret_cast<jobject>(0x1));
        EXPECT_NE(
            jvmtest::readLog().find("Logic error: Illegal object type presented to xplToJava()"),
            std::string::npos);
    }
    // A reference that does not pass by reference is marshalled; one that
    // cannot be is refused with its own line.
    jvmtest::truncateLog();
    Any unknown(static_cast<Translatable*>(new HighIdNative()));
    jobject o = nullptr;
    EXPECT_NE(xplToJavaObject(e_, &o, &unknown), 0);
    EXPECT_NE(jvmtest::readLog().find("Logic error: C Object cannot be converted to Java."),
              std::string::npos);
    EXPECT_FALSE(e_->ExceptionCheck());

    // Null in, null out.
    Any* a = reinterpret_cast<Any*>(0x1);
    // The pointer starts as 0x1 so that a null afterwards shows it was really written. The other
    // function answers with an Any of type kNull, because there a null pointer means the value was
    // refused.
    EXPECT_EQ(xplToCObject(e_, nullptr, &a), 0);
    EXPECT_EQ(a, nullptr);
    auto n = own(javaToAnyForXpl(e_, nullptr));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->getType(), Any::kNull);
}

TEST_F(ScriptBridgeTest, JavaArraysBecomeScriptArrays) {
    jclass objCls = e_->FindClass("java/lang/Object");
    // All three slots start as null and only the first two are filled. Slot 2 must come out as a
    // real Any of type kNull, so script code can read every index below size() without meeting a
    // null pointer.
    jobjectArray three = e_->NewObjectArray(3, objCls, nullptr);
    e_->SetObjectArrayElement(three, 0, boxed("java/lang/Integer", "(I)V", 1));
    e_->SetObjectArrayElement(three, 1, newJString(e_, "a"));
    auto v = own(javaToAnyForXpl(e_, three));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->getType(), Any::kReference);
    auto* arr = dynamic_cast<AnyArray*>(v->getRef()->get());
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->size(), 3);
    ASSERT_EQ(arr->get(0)->getType(), Any::kInt32);
    EXPECT_EQ(arr->get(0)->getInt32(), 1);
    ASSERT_EQ(arr->get(1)->getType(), Any::kString);
    EXPECT_STREQ(arr->get(1)->getString(), "a");
    EXPECT_EQ(arr->get(1)->getMtsType(), Any::kMtsString);
    ASSERT_NE(arr->get(2), nullptr);
    EXPECT_EQ(arr->get(2)->getType(), Any::kNull);

    auto empty = own(javaToAnyForXpl(e_, e_->NewObjectArray(0, objCls, nullptr)));
    ASSERT_NE(empty, nullptr);
    auto* e = dynamic_cast<AnyArray*>(empty->getRef()->get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size(), 0);

    // Primitive arrays and nesting.
    jintArray ints = e_->NewIntArray(2);
    jint vals[] = {4, 5};
    e_->SetIntArrayRegion(ints, 0, 2, vals);
    // The third argument is the initial element, so the outer array holds the int array in its
    // single slot. The checks walk down: outer size 1, inner size 2, and inner element 1 equal to
    // 5.
    jobjectArray outer = e_->NewObjectArray(1, objCls, ints);
    auto nested = own(javaToAnyForXpl(e_, outer));
    ASSERT_NE(nested, nullptr);
    auto* o = dynamic_cast<AnyArray*>(nested->getRef()->get());
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->size(), 1);
    auto* in = dynamic_cast<AnyArray*>(o->get(0)->getRef()->get());
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->size(), 2);
    EXPECT_EQ(in->get(1)->getInt32(), 5);
}

TEST_F(ScriptBridgeTest, SelfContainingArrayIsRefusedPastTheDepthLimit) {
    jclass objCls = e_->FindClass("java/lang/Object");
    jobjectArray self = e_->NewObjectArray(1, objCls, nullptr);
    // The array is now its own element, so a conversion that followed elements without a depth
    // bound would never end. The refusal is a plain null with no Java exception left pending.
    e_->SetObjectArrayElement(self, 0, self);
    EXPECT_EQ(javaToAnyForXpl(e_, self), nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());

    // A chain exactly at the limit still converts; one deeper is refused whole.
    auto chain = [&](int depth) {
        // Depth counts the arrays, with the innermost one empty: chain(1) is just that empty
        // array, and chain(3) wraps it twice. The loop therefore starts at 1, and
        // chain(kMaxJavaArrayDepth) is the deepest value that may convert.
        jobject a = e_->NewObjectArray(0, objCls, nullptr);
        for (int i = 1; i < depth; ++i) {
            jobjectArray b = e_->NewObjectArray(1, objCls, a);
            // The new outer array keeps the inner one alive, so its local reference can go at
            // once. Otherwise the chain would hold one local reference per level and could itself
            // pass the limit the conversion is measured against.
            e_->DeleteLocalRef(a);
            a = b;
        }
        return a;
    };
    jobject atLimit = chain(kMaxJavaArrayDepth);
    auto ok = own(javaToAnyForXpl(e_, atLimit));
    EXPECT_NE(ok, nullptr);
    jobject deeper = chain(kMaxJavaArrayDepth + 1);
    EXPECT_EQ(javaToAnyForXpl(e_, deeper), nullptr);
}

// Nesting within the bound never passes the local references a native may
// hold (-Xcheck:jni warns past them, which fails the test).
class ScriptBridgeStrictTest : public ScriptBridgeTest {};

TEST_F(ScriptBridgeStrictTest, ArraysNestedToTheLimitStayWithinTheirLocalReferences) {
    jclass objCls = e_->FindClass("java/lang/Object");
    jobject a = e_->NewObjectArray(0, objCls, nullptr);
    for (int i = 1; i < kMaxJavaArrayDepth; ++i) {
        jobjectArray b = e_->NewObjectArray(1, objCls, a);
        e_->DeleteLocalRef(a);
        a = b;
    }
    // In a frame planned as a member call's answer is converted in.
    ASSERT_EQ(e_->PushLocalFrame(16), 0);
    auto v = own(javaToAnyForXpl(e_, a));
    e_->PopLocalFrame(nullptr);
    EXPECT_NE(v, nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());
}

TEST_F(ScriptBridgeTest, MapAndArrayHandlesShareTheirNativeObject) {
    auto* attrs = new Attributes();
    // Gives the test its own use of the set, so the address comparisons below stay valid after
    // handles on it are released.
    ObjRef keep(attrs);
    jobject map = makeCAnyMap(e_, attrs);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(className(map), "com.quen.vantrel.xpl.CAnyMap");
    auto v = own(javaToAnyForXpl(e_, map));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->getType(), Any::kReference);
    // A change through the handle's object is seen in the script value.
    auto* viaHandle = dynamic_cast<Attributes*>(handleObjRef(e_, map, _CAnyMap_nativePtr)->get());
    ASSERT_EQ(viaHandle, attrs);
    EXPECT_EQ(v->getRef()->get(), attrs);

    // And back: the script's set reaches Java as a handle on the same set.
    jobject back = anyToJavaForXpl(e_, v.get());
    EXPECT_EQ(className(back), "com.quen.vantrel.xpl.CAnyMap");
    EXPECT_EQ(handleObjRef(e_, back, _CAnyMap_nativePtr)->get(), attrs);
    release(back, _CAnyMap_nativePtr);

    Any arrayValue(static_cast<Translatable*>(new AnyArray()));
    jobject arr = anyToJavaForXpl(e_, &arrayValue);
    EXPECT_EQ(className(arr), "com.quen.vantrel.xpl.CAnyArray");
    EXPECT_EQ(handleObjRef(e_, arr, _CAnyArray_nativePtr)->get(), arrayValue.getRef()->get());

    // Closed handles hold nothing and give no value.
    release(map, _CAnyMap_nativePtr);
    release(arr, _CAnyArray_nativePtr);
    EXPECT_EQ(javaToAnyForXpl(e_, map), nullptr);
    EXPECT_EQ(javaToAnyForXpl(e_, arr), nullptr);

    // A CAny crosses as a variable assignment copies it.
    Any* text = new Any("t");
    text->setMtsType(6);
    ObjRef keepText(text);
    jobject cany = makeCAny(e_, text);
    auto assigned = own(javaToAnyForXpl(e_, cany));
    ASSERT_NE(assigned, nullptr);
    EXPECT_STREQ(assigned->getString(), "t");
    EXPECT_EQ(assigned->getMtsType(), Any::kMtsString);
    release(cany, _CAny_nativePtr);
    EXPECT_EQ(javaToAnyForXpl(e_, cany), nullptr);
}

TEST_F(ScriptBridgeTest, ScriptValuesToJavaBySubtypeAndObjectId) {
    jvmtest::truncateLog();
    Date* d = new Date();
    // The same number is expected from java.util.Date.getTime and again from the Date that comes
    // back, so neither direction may change the unit or round the value.
    d->setTime(12345);
    Any date(static_cast<Translatable*>(d));
    jobject jd = anyToJavaForXpl(e_, &date);
    ASSERT_EQ(className(jd), "java.util.Date");
    EXPECT_EQ(e_->CallLongMethod(jd, _dateGetTime), 12345);

    // Dates cross back as script dates.
    jvmtest::expectNoException(e_);
    auto back = own(javaToAnyForXpl(e_, jd));
    ASSERT_NE(back, nullptr);
    auto* bd = dynamic_cast<Date*>(back->getRef()->get());
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->getTime(), 12345);

    Any typed(42);
    // An explicit type on the value changes the Java class of the answer: this integer arrives as
    // an Attribute, whereas a plain Any(7) in the boxed-value test arrives as java.lang.Integer.
    // The type would be lost in a bare box.
    typed.setMtsType(6);
    EXPECT_EQ(className(anyToJavaForXpl(e_, &typed)), "com.quen.vantrel.Attribute");
    Any plainText("s");
    EXPECT_EQ(className(anyToJavaForXpl(e_, &plainText)), "java.lang.String");

    Any undefined;
    undefined.setType(Any::kUndefined);
    EXPECT_EQ(anyToJavaForXpl(e_, &undefined), nullptr);
    EXPECT_NE(jvmtest::readLog().find("Java: anyToJavaForXpl: unexpected type encountered, 10"),
              std::string::npos);

    // A Java object held by a script comes back as the same object.
    jclass heldCls = jvmtest::loadClass(e_, "jtest.bridge.Held");
    ASSERT_NE(heldCls, nullptr) << jvmtest::takeException(e_);
    jobject held = e_->NewObject(
        heldCls, e_->GetMethodID(heldCls, "<init>", "(Ljava/lang/String;)V"), newJString(e_, "h"));
    auto ref = own(javaToAnyForXpl(e_, held));
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(ref->getType(), Any::kReference);
    EXPECT_EQ(ref->getRef()->get()->getObjectID(), 20001);
    jobject same = anyToJavaForXpl(e_, ref.get());
    EXPECT_TRUE(e_->IsSameObject(same, held));
    // The answer is the caller's own local reference: dropping it leaves the
    // script's hold on the object intact.
    e_->DeleteLocalRef(same);
    jobject again = anyToJavaForXpl(e_, ref.get());
    EXPECT_TRUE(e_->IsSameObject(again, held));
    EXPECT_FALSE(e_->IsSameObject(again, nullptr));

    // A native object of the same id is not taken for a Java object, nor
    // one that merely carries a map's, an array's or a date's id for theirs.
    for (int id : {20001, kAttributesId, kAnyArrayId, kDateId}) {
        SCOPED_TRACE(id);
        jvmtest::truncateLog();
        // The id matches a known kind but the C++ class does not. The bridge must check the real
        // type before treating the object as a map, array, date or Java reference; a cast by id
        // alone would read the object as a class it is not.
        Any native(static_cast<Translatable*>(new HighIdNative(id)));
        EXPECT_EQ(anyToJavaForXpl(e_, &native), nullptr);
        EXPECT_NE(jvmtest::readLog().find("inconvertable object reference was encountered"),
                  std::string::npos);
    }
}

// Ids below the Java range name native types, which native code casts by
// id: a Java class claiming one is refused. And a Java object whose id a
// native translator also uses never reaches that translator.
bool g_translatorCalled = false;
// Only records that it was reached. The flag is never cleared, so a call during either case of the
// test below makes the remaining checks fail too.
int recordingTranslator(MessageBase*, Translatable**, int) {
    g_translatorCalled = true;
    return 0;
}

TEST_F(ScriptBridgeTest, JavaObjectsNeverPassForNativeTypes) {
    struct Case {
        const char* cls;
        bool held;
    } cases[] = {{"jtest.bridge.LowId", false}, {"jtest.bridge.FirstId", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        jclass cls = jvmtest::loadClass(e_, c.cls);
        ASSERT_NE(cls, nullptr) << jvmtest::takeException(e_);
        jobject object = e_->NewObject(cls, e_->GetMethodID(cls, "<init>", "()V"));
        jvmtest::truncateLog();
        auto v = own(javaToAnyForXpl(e_, object));
        // Value and log line must agree with the expected outcome. For LowId, v is null and the
        // "cannot register" line is found, so both sides are false; for FirstId, v is set and the
        // line is absent, so both are true.
        EXPECT_EQ(v != nullptr, c.held);
        EXPECT_EQ(jvmtest::readLog().find(std::string("cannot register, ") + c.cls) ==
                      std::string::npos,
                  c.held);
        // The first id of the range is a Java object's and comes back as one.
        if (v) {
            EXPECT_TRUE(e_->IsSameObject(anyToJavaForXpl(e_, v.get()), object));
        }
    }

    constexpr int kSharedId = 29001;
    // Nothing in this test takes the registration back, so the id should be one that no other test
    // in the same process converts.
    MessageBase::registerObjectXlator(kSharedId, recordingTranslator);
    jobject str = newJString(e_, "held");
    // The wrapper is built directly rather than through newReference, which lets the test give a
    // Java string an id that its class does not declare.
    Any held(static_cast<Translatable*>(new TestReference(e_, str, kSharedId)));
    Any prototype(static_cast<Translatable*>(new TestPrototype(kSharedId)));
    for (Any* v : {&held, &prototype}) {
        jvmtest::truncateLog();
        jobject o = nullptr;
        EXPECT_NE(xplToJavaObject(e_, &o, v), 0);
        EXPECT_FALSE(g_translatorCalled);
        EXPECT_EQ(o, nullptr);
        EXPECT_NE(jvmtest::readLog().find("Logic error: C Object cannot be converted to Java."),
                  std::string::npos);
        EXPECT_FALSE(e_->ExceptionCheck());
    }
}

// A set written in Java becomes a wrapper the script writes through; an
// object that is no variable set becomes nothing.
TEST_F(ScriptBridgeTest, AJavaVariableSetBecomesAWrapper) {
    installScriptJavaObjects();
    jclass cls = jvmtest::loadClass(e_, "jtest.objects.MapVarSet");
    ASSERT_NE(cls, nullptr) << jvmtest::takeException(e_);
    jobject set = e_->NewObject(cls, e_->GetMethodID(cls, "<init>", "()V"));
    AbstractVarSet* w = javaToVarset(e_, set);
    ASSERT_NE(w, nullptr);
    // javaToVarset returns a bare pointer, so this ObjRef holds the wrapper for the rest of the
    // test. The write through it is then read from the Java side as "Integer:7", which shows the
    // value was boxed and stored in the Java set itself.
    ObjRef hold(w);
    EXPECT_EQ(w->getObjectID(), kJavaVarSetWrapperId);
    EXPECT_TRUE(w->set("n", new Any(7)));
    jmethodID show = e_->GetMethodID(cls, "show", "(Ljava/lang/String;)Ljava/lang/String;");
    EXPECT_EQ(jvmtest::str(e_, e_->CallObjectMethod(set, show, newJString(e_, "n"))),
              "Integer:7");

    EXPECT_EQ(javaToVarset(e_, newJString(e_, "not a set")), nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());

    // A native set reaches Java as a handle with its own use, and back.
    ObjRef native(new VarSet(nullptr));
    // The handle must get an ObjRef of its own. The one passed in is a local variable here, and
    // release() below deletes whatever the handle points at; sharing the address would delete a
    // stack object.
    jobject handle = varsetToJava(e_, &native);
    ASSERT_NE(handle, nullptr);
    ObjRef* mine = findVariableSet(e_, handle);
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, &native);
    EXPECT_EQ(getCVariableSet(e_, handle), native.get());
    EXPECT_EQ(javaToVarset(e_, handle), native.get());
    release(handle, e_->GetFieldID(_CVariableSet, "_nativePtr", "J"));
}

TEST_F(ScriptBridgeTest, ReferencesPassAsCObjRefAndClosedHandlesRefuse) {
    auto* shared = new ByReference();
    ObjRef keep(shared);
    Any byRef(static_cast<Translatable*>(shared));
    jobject h = nullptr;
    ASSERT_EQ(xplToJavaObject(e_, &h, &byRef), 0);
    ASSERT_EQ(className(h), "com.quen.vantrel.xpl.CObjRef");
    jfieldID f = e_->GetFieldID(e_->GetObjectClass(h), "_nativePtr", "J");
    // The handle holds its own use, and crosses back as the same object.
    ObjRef* held = handleObjRef(e_, h, f);
    ASSERT_NE(held, nullptr);
    // The handle's ObjRef differs from the one inside the Any, though both lead to the same
    // object. Closing the handle therefore ends only its own use and the Any stays valid.
    EXPECT_NE(held, byRef.getRef());
    EXPECT_EQ(held->get(), shared);
    Any* a = nullptr;
    ASSERT_EQ(xplToCObject(e_, h, &a), 0);
    auto va = own(a);
    ASSERT_EQ(a->getType(), Any::kReference);
    EXPECT_EQ(a->getRef()->get(), shared);
    release(h, f);
    // Seeded with 0x1 to show that a closed handle both returns -1 and clears the output. This is
    // unlike xplToJavaObject, which leaves its output untouched when it refuses an illegal tag.
    a = reinterpret_cast<Any*>(0x1);
    EXPECT_EQ(xplToCObject(e_, h, &a), -1);
    EXPECT_EQ(a, nullptr);

    // AllocObject creates the object without running a constructor, so its native pointer field
    // holds Java's default of zero, the same state a closed handle is in.
    jobject closedMap = e_->AllocObject(_XplMapCImplClass);
    ASSERT_NE(closedMap, nullptr);
    EXPECT_EQ(xplToCObject(e_, closedMap, &a), 18);
    EXPECT_EQ(findActualAttributes(e_, closedMap), nullptr);

    jobject closedSet = e_->AllocObject(_CVariableSet);
    EXPECT_EQ(findVariableSet(e_, closedSet), nullptr);
    EXPECT_EQ(getCVariableSet(e_, closedSet), nullptr);
    EXPECT_EQ(javaToVarset(e_, closedSet), nullptr);
    EXPECT_EQ(getCVariableSet(e_, nullptr), nullptr);
    EXPECT_EQ(varsetToJava(e_, nullptr), nullptr);
}

TEST_F(ScriptBridgeTest, ErrorsAndLocationsReachJava) {
    EXPECT_EQ(makeError(e_, nullptr), nullptr);
    EXPECT_EQ(makeLocation(e_, nullptr), nullptr);
    // With no traceback given, the Java error still has a Location array, of length 0, so Java
    // code can loop over it without a null check.
    Error bare(Error::TypeError, 24, "bad", nullptr);
    jobject je = makeError(e_, &bare);
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(callInt(je, "getType"), 5);
    EXPECT_EQ(callInt(je, "getCode"), 24);
    EXPECT_EQ(text(callObject(je, "getMessage", "()Ljava/lang/String;")), "bad");
    jobject tb = callObject(je, "getTraceback", "()[Lcom/quen/vantrel/xpl/Location;");
    ASSERT_NE(tb, nullptr);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(e_->GetArrayLength(static_cast<jarray>(tb)), 0);

    // The traceback is an array ended by a null pointer, with no separate count. The third slot
    // must be set to null, or the walk would run past the two locations; the Java array then has
    // length 2.
    Location** two = new Location*[3];
    two[0] = new Location("f", "src", 3, 4);
    // This constructor takes no function name, and the missing name reaches Java as null rather
    // than as an empty string.
    two[1] = new Location("src", 9, 1);
    two[2] = nullptr;
    Error traced(Error::SyntaxError, 105, "x", two);
    jobject jt = makeError(e_, &traced);
    auto arr = static_cast<jobjectArray>(
        callObject(jt, "getTraceback", "()[Lcom/quen/vantrel/xpl/Location;"));
    jvmtest::expectNoException(e_);
    ASSERT_EQ(e_->GetArrayLength(arr), 2);
    jobject l0 = e_->GetObjectArrayElement(arr, 0);
    jobject l1 = e_->GetObjectArrayElement(arr, 1);
    EXPECT_EQ(text(callObject(l0, "getFunctionName", "()Ljava/lang/String;")), "f");
    EXPECT_EQ(text(callObject(l0, "getSourceName", "()Ljava/lang/String;")), "src");
    EXPECT_EQ(callInt(l0, "getLine"), 3);
    EXPECT_EQ(callInt(l0, "getColumn"), 4);
    EXPECT_EQ(callObject(l1, "getFunctionName", "()Ljava/lang/String;"), nullptr);
}

TEST_F(ScriptBridgeTest, ResultsTakeTheCapturedOutputOnce) {
    MemoryFile out, trace;
    jobject jp = e_->AllocObject(_Parser);
    ASSERT_NE(jp, nullptr);
    // The Java parser is made without its constructor and its two fields are pointed at the local
    // files by hand. makeResult reads the captured texts through this object but takes the error
    // from the native Parser, so both are passed on every call.
    e_->SetLongField(jp, _Parser_nativePtrStdout, reinterpret_cast<intptr_t>(&out));
    e_->SetLongField(jp, _Parser_nativePtrTraceout, reinterpret_cast<intptr_t>(&trace));
    Parser parser("t", "1", nullptr, 1, 0, false);
    auto stdoutOf = [&](jobject r) { return callObject(r, "getStdout", "()Ljava/lang/String;"); };
    auto traceOf = [&](jobject r) { return callObject(r, "getTrace", "()Ljava/lang/String;"); };
    auto isOk = [&](jobject r) {
        return e_->CallBooleanMethod(r, e_->GetMethodID(e_->GetObjectClass(r), "isOk", "()Z"));
    };

    // Nothing ever written: "".
    jobject r0 = makeResult(e_, jp, &parser, nullptr, true);
    EXPECT_EQ(text(stdoutOf(r0)), "");
    EXPECT_EQ(text(traceOf(r0)), "");

    out.write("hello", 5);
    trace.write("tr", 2);
    Any* value = new Any(3);
    ObjRef keep(value);
    // Without output and without error the captures stay as they are.
    jobject r1 = makeResult(e_, jp, &parser, value, false);
    EXPECT_TRUE(isOk(r1));
    EXPECT_EQ(stdoutOf(r1), nullptr);
    EXPECT_EQ(traceOf(r1), nullptr);
    jobject v1 = callObject(r1, "getValue", "()Lcom/quen/vantrel/Any;");
    EXPECT_EQ(className(v1), "com.quen.vantrel.xpl.CAny");
    EXPECT_EQ(handleObjRef(e_, v1, _CAny_nativePtr)->get(), value);
    // The value handle has its own use of the Any, which is dropped here; the test's own ObjRef
    // still holds the value.
    release(v1, _CAny_nativePtr);

    jobject r2 = makeResult(e_, jp, &parser, nullptr, true);
    EXPECT_EQ(text(stdoutOf(r2)), "hello");
    EXPECT_EQ(text(traceOf(r2)), "tr");
    // Taken: nothing since gives null.
    jobject r3 = makeResult(e_, jp, &parser, nullptr, true);
    EXPECT_EQ(stdoutOf(r3), nullptr);
    EXPECT_EQ(traceOf(r3), nullptr);

    // An error brings the output even without asking.
    out.write("more", 4);
    Error err(Error::ReferenceError, 23, "gone", nullptr);
    // From here on the native parser carries an error, which by itself makes makeResult collect
    // the output. The trace stays null in r4 because nothing was written to it since r2 took "tr".
    parser.throwError(&err);
    jvmtest::expectNoException(e_);
    jobject r4 = makeResult(e_, jp, &parser, nullptr, false);
    EXPECT_FALSE(isOk(r4));
    EXPECT_EQ(text(stdoutOf(r4)), "more");
    EXPECT_EQ(traceOf(r4), nullptr);
    jobject je = callObject(r4, "getError", "()Lcom/quen/vantrel/xpl/Error;");
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(callInt(je, "getCode"), 23);

    // A parser without captures gives null texts.
    jvmtest::expectNoException(e_);
    // Both capture fields are zero in this object, so asking for output gives null instead of the
    // empty string that an unused capture gives.
    jobject bare = e_->AllocObject(_Parser);
    jobject r5 = makeResult(e_, bare, &parser, nullptr, true);
    EXPECT_EQ(stdoutOf(r5), nullptr);
}

}  // namespace
