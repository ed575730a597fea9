// Java records in the message encoding, field by field, and Java objects as
// serialized bytes; against the native translators where they exist.

#include <jni.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "coms/message.h"
#include "dir/directory.h"
#include "java/hostentry.h"
#include "java/marshal.h"
#include "java/values.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/javaobject.h"
#include "object/userprompt.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;

// A future's destructor would wait for ever on a hung thread: a wait that
// runs out ends the test process instead.
template <class T>
void waitOrAbort(std::future<T>& f, int seconds) {
    if (f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return;
    fprintf(stderr, "a worker did not finish within %d s\n", seconds);
    std::abort();
}

class MarshalTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        if (HasFatalFailure()) return;
        Directory::init();
        values_ = jvmtest::loadClass(e_, "jtest.values.Values");
        ASSERT_NE(values_, nullptr) << jvmtest::takeException(e_);
    }
    jclass cls(const char* name) {
        jclass c = jvmtest::loadClass(e_, name);
        EXPECT_NE(c, nullptr) << jvmtest::takeException(e_);
        return c;
    }
    // Registers the test class for its id, as VantrelImpl.registerClass does.
    void reg(int id, const char* name) {
        registerDecodeClass(id, static_cast<jclass>(e_->NewGlobalRef(cls(name))));
    }
    jobject make(const char* method) {
        jvmtest::expectNoException(e_);
        jobject o = e_->CallStaticObjectMethod(
            values_, e_->GetStaticMethodID(values_, method, "()Ljava/lang/Object;"));
        EXPECT_EQ(jvmtest::takeException(e_), "") << method;
        return o;
    }
    std::string describe(const char* method, jobject o) {
        jmethodID m =
            e_->GetStaticMethodID(values_, method, "(Ljava/lang/Object;)Ljava/lang/String;");
        jobject s = e_->CallStaticObjectMethod(values_, m, o);
        EXPECT_EQ(jvmtest::takeException(e_), "");
        return jvmtest::str(e_, s);
    }
    std::string text(jobject o) {
        jvmtest::expectNoException(e_);
        jclass s = e_->FindClass("java/lang/String");
        jmethodID vo =
            e_->GetStaticMethodID(s, "valueOf", "(Ljava/lang/Object;)Ljava/lang/String;");
        return jvmtest::str(e_, e_->CallStaticObjectMethod(s, vo, o));
    }
    // Java object -> encoded value -> Java object.
    int roundTrip(jobject in, jobject* out, int* wireId = nullptr) {
        Any* v = nullptr;
        jvmtest::expectNoException(e_);
        int rc = toCObject(e_, in, &v);
        std::unique_ptr<Any> hold(v);
        if (rc) return rc;
        if (!v) return -1;
        if (wireId) *wireId = v->getType();
        return toJavaObject(e_, out, v);
    }

    jclass values_ = nullptr;
};

TEST_F(MarshalTest, DeclaredFieldOrderIsTheFieldNumbering) {
    // The wire numbers fields in getDeclaredFields order; this JDK gives the
    // order of declaration, which the records' layouts are written in.
    jmethodID m =
        e_->GetStaticMethodID(values_, "declaredFields", "(Ljava/lang/Class;)Ljava/lang/String;");
    EXPECT_EQ(jvmtest::str(e_, e_->CallStaticObjectMethod(values_, m, cls("jtest.values.Rec"))),
              "objectID,notEncoded,a,t,s,fixed");
    EXPECT_EQ(
        jvmtest::str(e_, e_->CallStaticObjectMethod(values_, m, cls("jtest.values.PromptEntry"))),
        "objectID,text1,text2,int3,texts4,text5,text6");
}

TEST_F(MarshalTest, TransientStaticAndFinalFieldsTakeNoNumber) {
    jclass rc = cls("jtest.values.Rec");
    jobject r = e_->NewObject(rc, e_->GetMethodID(rc, "<init>", "(ILjava/lang/String;)V"), 11,
                              newJString(e_, "x"));
    e_->SetIntField(r, e_->GetFieldID(rc, "t", "I"), 77);
    Any* v = nullptr;
    ASSERT_EQ(toCObject(e_, r, &v), 0);
    std::unique_ptr<Any> hold(v);
    ASSERT_TRUE(v->isEncoded());
    EXPECT_EQ(v->getType(), 4600);
    // Object 4600: field 1 the int, field 2 the text; nothing else.
    const unsigned char expect[] = {9,  0,  0, 0x11, 0xF8, 11, 1, 2, 0,   0, 0,
                                    11, 11, 2, 6,    0,    0,  0, 1, 'x', 10};
    ASSERT_EQ(v->getEncodedLength(), sizeof expect);
    EXPECT_EQ(memcmp(v->getEncodedBytes(), expect, sizeof expect), 0);

    reg(4600, "jtest.values.Rec");
    jobject back = nullptr;
    ASSERT_EQ(toJavaObject(e_, &back, v), 0);
    EXPECT_EQ(text(back), "Rec(11,9,x)");  // the transient one as constructed
}

TEST_F(MarshalTest, EveryFieldKindRoundTrips) {
    reg(4600, "jtest.values.Rec");
    reg(4601, "jtest.values.AllKinds");
    jobject in = make("allKinds");
    jobject out = nullptr;
    int id = 0;
    ASSERT_EQ(roundTrip(in, &out, &id), 0);
    EXPECT_EQ(id, 4601);
    ASSERT_NE(out, nullptr);
    std::string want = describe("describe", in);
    EXPECT_EQ(describe("describe", out), want);
    EXPECT_NE(want.find("[one, null, three]"), std::string::npos) << want;
    EXPECT_NE(want.find("[Rec(1,9,r1), null, Rec(2,9,r2)]"), std::string::npos) << want;

    // Every object field null: null texts, zero bytes, null objects and
    // a null list come back null (the byte array as an empty one).
    jobject empty = make("emptyKinds");
    ASSERT_EQ(roundTrip(empty, &out), 0);
    EXPECT_EQ(describe("describe", out), "0|false|0|0.0|0.0|null|null|[]|null|null|null|null|null");
}

TEST_F(MarshalTest, StringArrayIsAStringArrayOnlyInAPromptEntry) {
    reg(2402, "jtest.values.PromptEntry");
    jobject in = make("promptEntry");
    Any* v = nullptr;
    ASSERT_EQ(toCObject(e_, in, &v), 0);
    std::unique_ptr<Any> hold(v);
    ASSERT_EQ(v->getType(), 2402);
    // Java bytes decoded by the native translator.
    Translatable* o = nullptr;
    ASSERT_TRUE(v->getObject(&o));
    auto* e = static_cast<UserPrompt::UserPromptEntry*>(o);
    EXPECT_STREQ(e->text1, "t1");
    EXPECT_EQ(e->text2, nullptr);
    EXPECT_EQ(e->int3, 42);
    ASSERT_NE(e->texts4, nullptr);
    EXPECT_STREQ(e->texts4[0], "a");
    EXPECT_STREQ(e->texts4[1], "b\xC3\xA9");
    EXPECT_EQ(e->texts4[2], nullptr);
    EXPECT_STREQ(e->text6, "t6");

    // The string-array form holds no null: the texts before the first null go.
    jclass pc = cls("jtest.values.PromptEntry");
    jobjectArray withNull = e_->NewObjectArray(3, _StringClass, nullptr);
    e_->SetObjectArrayElement(withNull, 0, newJString(e_, "a"));
    e_->SetObjectArrayElement(withNull, 2, newJString(e_, "c"));
    e_->SetObjectField(in, e_->GetFieldID(pc, "texts4", "[Ljava/lang/String;"), withNull);
    Any* cut = nullptr;
    ASSERT_EQ(toCObject(e_, in, &cut), 0);
    std::unique_ptr<Any> cutHold(cut);
    ASSERT_TRUE(cut->getObject(&o));
    auto* ce = static_cast<UserPrompt::UserPromptEntry*>(o);
    ASSERT_NE(ce->texts4, nullptr);
    EXPECT_STREQ(ce->texts4[0], "a");
    EXPECT_EQ(ce->texts4[1], nullptr);

    // And a native entry read into the Java class.
    auto* native = new UserPrompt::UserPromptEntry();
    native->text1 = strdup("n1");
    native->int3 = -3;
    const char* texts[] = {"x", "\xF0\x9F\x98\x80", nullptr};
    native->texts4 = MessageBase::makeStringArray(texts);
    native->text5 = strdup("n5");
    // The entry reports no id of its own: it is written as 2402 by its parent.
    Message w(0);
    w.writeObject(2402, native);
    delete native;
    w.switchToRead();
    char* bytes = nullptr;
    size_t len = 0;
    int wid = 0;
    ASSERT_EQ(w.readOpaqueObjectField(-1, &wid, &bytes, &len), 0);
    Any encoded;
    encoded.setEncoded(2402, bytes, len);
    jobject j = nullptr;
    ASSERT_EQ(toJavaObject(e_, &j, &encoded), 0);
    EXPECT_EQ(describe("describePrompt", j), "n1|null|-3|[x, \xF0\x9F\x98\x80]|n5|null");
}

TEST_F(MarshalTest, SerializableWithoutIdCrossesAsObject101) {
    jobject map = e_->CallStaticObjectMethod(
        values_, e_->GetStaticMethodID(values_, "sampleMap", "()Ljava/util/Map;"));
    jobject out = nullptr;
    int id = 0;
    ASSERT_EQ(roundTrip(map, &out, &id), 0);
    EXPECT_EQ(id, 101);
    EXPECT_TRUE(e_->CallBooleanMethod(
        map, e_->GetMethodID(e_->GetObjectClass(map), "equals", "(Ljava/lang/Object;)Z"), out));

    // Refused on the way back: a class the values reader does not admit.
    EXPECT_EQ(roundTrip(make("uri"), &out, &id), 17);
    EXPECT_EQ(id, 101);
    EXPECT_EQ(out, nullptr);
    // Neither a record nor Serializable.
    jclass plain = cls("jtest.values.Plain");
    jobject p = e_->NewObject(plain, e_->GetMethodID(plain, "<init>", "()V"));
    Any* v = nullptr;
    EXPECT_EQ(toCObject(e_, p, &v), 17);
    EXPECT_EQ(v, nullptr);
    EXPECT_NE(
        jvmtest::readLog().find(
            "Internal error: class jtest.values.Plain is not Serializable and has no objectID"),
        std::string::npos);
}

TEST_F(MarshalTest, OpaqueFieldOfARefusedClassFailsTheRead) {
    reg(4601, "jtest.values.AllKinds");
    jobject out = nullptr;
    EXPECT_EQ(roundTrip(make("kindsWithUri"), &out), 17);
    EXPECT_EQ(out, nullptr);
}

TEST_F(MarshalTest, JavaObjectValueComesBackAsItsObject) {
    jobject map = e_->CallStaticObjectMethod(
        values_, e_->GetStaticMethodID(values_, "sampleMap", "()Ljava/util/Map;"));
    JavaObject* jo = nullptr;
    jvmtest::expectNoException(e_);
    ASSERT_EQ(opaqueJavaObjectToC(e_, map, &jo), 0);
    Any held(Any::Held{}, jo);
    ASSERT_EQ(held.getType(), 2431);
    jobject out = nullptr;
    ASSERT_EQ(toJavaObject(e_, &out, &held), 0);
    EXPECT_EQ(text(out), text(map));
}

TEST_F(MarshalTest, UnregisteredIdAndMissingElementId) {
    jclass u = cls("jtest.values.Unregistered");
    jobject o = e_->NewObject(u, e_->GetMethodID(u, "<init>", "()V"));
    jobject out = nullptr;
    int id = 0;
    EXPECT_EQ(roundTrip(o, &out, &id), 17);
    EXPECT_EQ(id, 4604);
    EXPECT_NE(jvmtest::readLog().find("Java: Warning: no registered java object id: 4604"),
              std::string::npos);

    jclass n = cls("jtest.values.NoListId");
    jobject nl = e_->NewObject(n, e_->GetMethodID(n, "<init>", "()V"));
    Any* v = nullptr;
    EXPECT_EQ(toCObject(e_, nl, &v), 17);
    EXPECT_EQ(v, nullptr);
}

TEST_F(MarshalTest, FailingListElementLeavesTheAccessLockFree) {
    reg(4600, "jtest.values.Rec");
    reg(4601, "jtest.values.AllKinds");
    jobject out = nullptr;
    EXPECT_EQ(roundTrip(make("kindsWithBadElement"), &out), 17);
    EXPECT_EQ(out, nullptr);
    // Another thread takes the lock at once.
    auto taken = std::async(std::launch::async, [] {
        accessBlock().enter();
        accessBlock().exit();
        return true;
    });
    waitOrAbort(taken, 10);
    // And the next conversion on this thread proceeds.
    ASSERT_EQ(roundTrip(make("allKinds"), &out), 0);
    EXPECT_NE(out, nullptr);
}

TEST_F(MarshalTest, NestingIsBoundedBothWays) {
    reg(4603, "jtest.values.Node");
    jclass node = cls("jtest.values.Node");
    jmethodID chain = e_->GetStaticMethodID(node, "chain", "(I)Ljtest/values/Node;");
    jmethodID length = e_->GetStaticMethodID(node, "length", "(Ljtest/values/Node;)I");
    jobject out = nullptr;
    // 64 records nested cross; one more, or a ring, does not.
    ASSERT_EQ(roundTrip(e_->CallStaticObjectMethod(node, chain, 64), &out), 0);
    EXPECT_EQ(e_->CallStaticIntMethod(node, length, out), 64);
    Any* v = nullptr;
    jvmtest::expectNoException(e_);
    jobject deeper = e_->CallStaticObjectMethod(node, chain, 65);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(toCObject(e_, deeper, &v), 18);
    EXPECT_EQ(v, nullptr);
    jobject ring = e_->CallStaticObjectMethod(
        node, e_->GetStaticMethodID(node, "ring", "()Ljtest/values/Node;"));
    jvmtest::expectNoException(e_);
    EXPECT_EQ(toCObject(e_, ring, &v), 18);

    // A deep value from the wire: 200 nested objects of id 4603.
    Message m(0);
    for (int i = 0; i < 200; i++) {
        m.writeObjectHeader(4603);
        unsigned char h[2] = {11, 2};
        m.appendBytes(h, 2);
    }
    m.writeObject(0, nullptr);
    for (int i = 0; i < 200; i++) m.writeObjectTrailer();
    m.switchToRead();
    EXPECT_EQ(__complexToJavaObject(nullptr, &m, e_, &out), 18);
    EXPECT_EQ(out, nullptr);
}

TEST_F(MarshalTest, ValuesWithoutAnObject) {
    Any null;
    jobject out = reinterpret_cast<jobject>(1);
    EXPECT_EQ(_complexToJavaObject(e_, &out, &null), 18);
    EXPECT_EQ(out, nullptr);
    Any empty(static_cast<Translatable*>(nullptr));  // an empty reference
    EXPECT_EQ(_complexToJavaObject(e_, &out, &empty), 0);
    EXPECT_EQ(out, nullptr);
    Any ch("c");
    ch.setType(Any::kChar);
    EXPECT_EQ(toJavaObject(e_, &out, &ch), 18);
    Any undefined;
    undefined.setType(Any::kUndefined);
    EXPECT_EQ(toJavaObject(e_, &out, &undefined), 18);
    // A reference to a native object whose id no Java class is registered for.
    Any ref(static_cast<Translatable*>(new Acl("u`a@d/u````")));
    EXPECT_EQ(toJavaObject(e_, &out, &ref), 17);
    EXPECT_EQ(out, nullptr);
    Any* v = reinterpret_cast<Any*>(1);
    EXPECT_EQ(_complexToCObject(e_, nullptr, &v, "none"), 0);
    EXPECT_EQ(v, nullptr);
    // Bytes that are no object.
    Any junk;
    junk.setEncoded(4600, MessageBase::dupOpaqueObjectBuffer("\x02\x00", 2), 2);
    EXPECT_EQ(toJavaObject(e_, &out, &junk), 18);
}

TEST_F(MarshalTest, ReadersOnSeveralThreadsTakeTurnsPerField) {
    reg(4600, "jtest.values.Rec");
    reg(4601, "jtest.values.AllKinds");
    jobject in = make("allKinds");
    Any* v = nullptr;
    ASSERT_EQ(toCObject(e_, in, &v), 0);
    std::unique_ptr<Any> value(v);
    const std::string want = describe("describe", in);
    jmethodID describeM =
        e_->GetStaticMethodID(values_, "describe", "(Ljava/lang/Object;)Ljava/lang/String;");
    jclass values = static_cast<jclass>(e_->NewGlobalRef(values_));
    auto worker = [&]() -> int {
        JNIEnv* env = nullptr;
        if (_thisVM->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
            return -1;
        int bad = 0;
        for (int i = 0; i < 100 && !bad; i++) {
            // Each reader decodes its own copy: a value belongs to one thread.
            Any copy(*value);
            jobject out = nullptr;
            if (toJavaObject(env, &out, &copy) != 0 || !out) {
                bad = 1;
                break;
            }
            jobject d = env->CallStaticObjectMethod(values, describeM, out);
            if (env->ExceptionCheck() || jstringToUtf8(env, static_cast<jstring>(d)) != want)
                bad = 2;
            env->DeleteLocalRef(d);
            env->DeleteLocalRef(out);
        }
        env->ExceptionClear();
        _thisVM->DetachCurrentThread();
        return bad;
    };
    auto a = std::async(std::launch::async, worker);
    auto b = std::async(std::launch::async, worker);
    waitOrAbort(a, 60);
    waitOrAbort(b, 60);
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    e_->DeleteGlobalRef(values);
}

TEST_F(MarshalTest, RecordInsideAnAttributeCrossesBothWays) {
    reg(4600, "jtest.values.Rec");
    jclass rc = cls("jtest.values.Rec");
    jobject r = e_->NewObject(rc, e_->GetMethodID(rc, "<init>", "(ILjava/lang/String;)V"), 4,
                              newJString(e_, "in attr"));
    jobject attr = e_->NewObject(
        _AttributeClass, e_->GetMethodID(_AttributeClass, "<init>", "(Ljava/lang/Object;)V"), r);
    std::unique_ptr<Any> v(unmakeObjectFromAny(e_, attr));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->isEncoded());
    EXPECT_EQ(v->getType(), 4600);
    jobject again = makeObjectFromAny(e_, v.get());
    ASSERT_NE(again, nullptr);
    jobject inner = e_->CallObjectMethod(
        again, e_->GetMethodID(_AttributeClass, "getObject", "()Ljava/lang/Object;"));
    EXPECT_EQ(text(inner), "Rec(4,9,in attr)");
}

}  // namespace

namespace {

// A record read back into a record's attribute set is read by the same
// reader: the access lock must not be held around it.
TEST_F(MarshalTest, RecordInAnAttributeSetFieldCrossesBothWays) {
    reg(4600, "jtest.values.Rec");
    reg(4601, "jtest.values.AllKinds");
    Any* v = nullptr;
    ASSERT_EQ(toCObject(e_, make("kindsWithRecordInAttributes"), &v), 0);
    std::unique_ptr<Any> value(v);
    ASSERT_NE(v, nullptr);
    jclass values = static_cast<jclass>(e_->NewGlobalRef(values_));
    jmethodID describeM =
        e_->GetStaticMethodID(values_, "describe", "(Ljava/lang/Object;)Ljava/lang/String;");
    // Read on a worker: a reader that takes the lock twice would hang.
    auto read = std::async(std::launch::async, [&]() -> std::string {
        JNIEnv* env = nullptr;
        if (_thisVM->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
            return "no thread";
        jobject out = nullptr;
        std::string got = "status " + std::to_string(toJavaObject(env, &out, value.get()));
        if (out) {
            jobject d = env->CallStaticObjectMethod(values, describeM, out);
            got = env->ExceptionCheck() ? "describe threw"
                                        : jstringToUtf8(env, static_cast<jstring>(d));
        }
        env->ExceptionClear();
        _thisVM->DetachCurrentThread();
        return got;
    });
    waitOrAbort(read, 60);
    std::string got = read.get();
    EXPECT_NE(got.find("{r=Rec(5,9,in set)}"), std::string::npos) << got;
    e_->DeleteGlobalRef(values);
}

// A cycle through an attribute set restarts no count: it is refused like
// any other cycle instead of running the stack out.
TEST_F(MarshalTest, CycleThroughAnAttributeSetIsRefused) {
    reg(4601, "jtest.values.AllKinds");
    Any* v = nullptr;
    EXPECT_EQ(toCObject(e_, make("kindsHoldingItself"), &v), 18);
    EXPECT_EQ(v, nullptr);
    // The refusal leaves nothing behind for the next conversion.
    ASSERT_EQ(toCObject(e_, make("emptyKinds"), &v), 0);
    EXPECT_NE(v, nullptr);
    delete v;
}

}  // namespace

namespace {

// Serialized bytes admit a record class only once it is registered, of
// java.util only the collections and maps, and nesting to a bound.
TEST_F(MarshalTest, SerializedValuesAdmitRegisteredRecordsAndCollectionsOnly) {
    struct Case {
        const char* maker;
        bool registered;
        int status;
    };
    for (const Case& c : {Case{"mapWithRecord", false, 17}, Case{"utilOther", false, 17},
                          Case{"shallowLists", false, 0}, Case{"deepLists", false, 17},
                          Case{"mapWithRecord", true, 0}}) {
        SCOPED_TRACE(std::string(c.maker) + (c.registered ? " registered" : ""));
        if (c.registered) reg(4605, "jtest.values.Values$SerialRec");
        jobject in = make(c.maker);
        JavaObject* jo = nullptr;
        ASSERT_EQ(opaqueJavaObjectToC(e_, in, &jo), 0);
        std::unique_ptr<JavaObject> hold(jo);
        jobject out = reinterpret_cast<jobject>(1);
        EXPECT_EQ(cToOpaqueJavaObject(e_, jo, &out), c.status);
        if (c.status == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(text(out), text(in));
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

}  // namespace
