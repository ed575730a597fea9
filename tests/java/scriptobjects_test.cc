// Java objects inside scripts: element assignment into Java lists, maps and
// arrays, and member calls through the Java dispatcher with their failures.

#include <jni.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "java/classcache.h"
#include "java/javaobjects.h"
#include "java/scriptbridge.h"
#include "object/any.h"
#include "object/scriptregistry.h"
#include "tests/java/jvmfixture.h"
#include "xpl/parser.h"

namespace {

using jvmtest::JvmFixture;

class ScriptObjectsTest : public JvmFixture {
  protected:
    jobject newObject(const char* cls) {
        jvmtest::expectNoException(e_);
        jclass c = e_->FindClass(cls);
        return e_->NewObject(c, e_->GetMethodID(c, "<init>", "()V"));
    }
    std::string text(jobject o) {
        jclass s = e_->FindClass("java/lang/String");
        jmethodID vo =
            e_->GetStaticMethodID(s, "valueOf", "(Ljava/lang/Object;)Ljava/lang/String;");
        return jvmtest::str(e_, e_->CallStaticObjectMethod(s, vo, o));
    }
    jobject listOf2() {
        jobject l = newObject("java/util/ArrayList");
        jmethodID add = e_->GetMethodID(e_->GetObjectClass(l), "add", "(Ljava/lang/Object;)Z");
        e_->CallBooleanMethod(l, add, newJString(e_, "a"));
        jvmtest::expectNoException(e_);
        e_->CallBooleanMethod(l, add, newJString(e_, "b"));
        jvmtest::expectNoException(e_);
        return l;
    }
};

// Assignments into each kind of Java container, with the codes the script
// sees; a refused value stays with the caller, a stored one is taken.
TEST_F(ScriptObjectsTest, ElementAssignmentIntoListsMapsAndArrays) {
    jobject list = listOf2();
    jobject map = newObject("java/util/HashMap");
    jobjectArray arr = e_->NewObjectArray(2, e_->FindClass("java/lang/Object"), nullptr);
    jintArray ints = e_->NewIntArray(2);
    jobject plain = newObject("java/lang/Object");
    // Containers that refuse the store: an Integer[] given a text, and the
    // read-only list and map of java.util.Collections.
    jobjectArray integers = e_->NewObjectArray(2, e_->FindClass("java/lang/Integer"), nullptr);
    jclass colls = e_->FindClass("java/util/Collections");
    jobject copies = e_->CallStaticObjectMethod(
        colls, e_->GetStaticMethodID(colls, "nCopies", "(ILjava/lang/Object;)Ljava/util/List;"), 2,
        newJString(e_, "c"));
    jvmtest::expectNoException(e_);
    jobject emptyMap = e_->CallStaticObjectMethod(
        colls, e_->GetStaticMethodID(colls, "emptyMap", "()Ljava/util/Map;"));
    ASSERT_NE(copies, nullptr);
    ASSERT_NE(emptyMap, nullptr);
    struct Case {
        jobject target;
        std::shared_ptr<Any> index;
        const char* value;
        int rc;
        const char* after;  // the container's text afterwards, or null
    } cases[] = {
        {list, std::make_shared<Any>(1), "x", 0, "[a, x]"},
        {list, std::make_shared<Any>(1LL), "y", 0, "[a, y]"},
        {list, std::make_shared<Any>(5), "z", 56, "[a, y]"},
        {list, std::make_shared<Any>(-1), "z", 56, "[a, y]"},
        {list, std::make_shared<Any>("1"), "z", 55, "[a, y]"},
        {list, std::make_shared<Any>(1.0), "z", 55, "[a, y]"},
        // Past the int range: never the element its low bits would name.
        {list, std::make_shared<Any>((1LL << 32) + 1), "z", 56, "[a, y]"},
        {list, std::make_shared<Any>(-(1LL << 32)), "z", 56, "[a, y]"},
        {copies, std::make_shared<Any>(0), "z", 55, "[c, c]"},
        {emptyMap, std::make_shared<Any>("k"), "v", 55, "{}"},
        {integers, std::make_shared<Any>(0), "text", 55, nullptr},
        {integers, std::make_shared<Any>(9), "text", 56, nullptr},
        {map, std::make_shared<Any>("k"), "v", 0, "{k=v}"},
        {arr, std::make_shared<Any>(1), "w", 0, nullptr},
        {arr, std::make_shared<Any>(2), "w", 56, nullptr},
        {ints, std::make_shared<Any>(0), "1", 55, nullptr},
        {plain, std::make_shared<Any>(0), "1", 55, nullptr},
    };
    for (const Case& c : cases) {
        jvmtest::expectNoException(e_);
        JavaTranslatable t(e_, c.target);
        Any* v = new Any(c.value);
        int rc = t.setArrayElement(nullptr, c.index.get(), v);
        EXPECT_EQ(rc, c.rc) << text(c.target) << " " << c.value;
        if (rc != 0) delete v;
        if (c.after) {
            EXPECT_EQ(text(c.target), c.after);
        }
        EXPECT_FALSE(e_->ExceptionCheck());
    }
    EXPECT_EQ(text(e_->GetObjectArrayElement(arr, 1)), "w");
    EXPECT_EQ(e_->GetObjectArrayElement(integers, 0), nullptr);
}

// An object made on one thread and used on another reaches Java through the
// using thread's own environment.
TEST_F(ScriptObjectsTest, UseOnAnotherThreadTakesThatThreadsEnvironment) {
    jobject list = listOf2();
    jvmtest::expectNoException(e_);
    auto t = std::make_unique<JavaTranslatable>(e_, list);
    int rc = -1;
    std::thread other([&] {
        JNIEnv* env = nullptr;
        if (_thisVM->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
        velSetEnv(env);
        Any index(0);
        rc = t->setArrayElement(nullptr, &index, new Any("there"));
        velSetEnv(nullptr);
        _thisVM->DetachCurrentThread();
    });
    other.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text(list), "[there, b]");
}

// Objects made on a thread that has since detached and ended keep working:
// none of them reaches Java through the environment of the thread that
// made it, which is gone.
TEST_F(ScriptObjectsTest, ObjectsMadeOnAnEndedThreadWorkOnAnother) {
    jclass gadget = jvmtest::loadClass(e_, "jtest.objects.Gadget");
    jclass varSet = jvmtest::loadClass(e_, "jtest.objects.MapVarSet");
    ASSERT_NE(gadget, nullptr) << jvmtest::takeException(e_);
    ASSERT_NE(varSet, nullptr) << jvmtest::takeException(e_);
    jvmtest::expectNoException(e_);
    jobject list = e_->NewGlobalRef(listOf2());
    jobject set = e_->NewGlobalRef(e_->NewObject(varSet, e_->GetMethodID(varSet, "<init>", "()V")));
    jobject g = e_->NewGlobalRef(e_->NewObject(gadget, e_->GetMethodID(gadget, "<init>", "()V")));
    auto gadgetCls = static_cast<jclass>(e_->NewGlobalRef(gadget));
    std::unique_ptr<JavaTranslatable> translatable;
    std::unique_ptr<ObjRef> wrapper, reference;
    std::unique_ptr<JavaPrototype> proto;
    std::thread maker([&] {
        JNIEnv* env = nullptr;
        if (_thisVM->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
        velSetEnv(env);
        translatable = std::make_unique<JavaTranslatable>(env, list);
        wrapper = std::make_unique<ObjRef>(new JavaAbstractVariableSetWrapper(env, set));
        reference = std::make_unique<ObjRef>(new JavaObjectReference(env, g, 20101));
        proto = std::make_unique<JavaPrototype>(env, gadgetCls, 20101);
        velSetEnv(nullptr);
        _thisVM->DetachCurrentThread();
    });
    maker.join();
    ASSERT_TRUE(translatable && wrapper && reference && proto);

    Any index(1);
    EXPECT_EQ(translatable->setArrayElement(nullptr, &index, new Any("here")), 0);
    EXPECT_EQ(text(list), "[a, here]");
    auto* w = static_cast<AbstractVarSet*>(wrapper->get());
    EXPECT_TRUE(w->set("n", new Any(3)));
    Any* n = w->get("n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->getInt32(), 3);
    Parser parser("t", "1", nullptr, 1, 1, false);
    Any* size = nullptr;
    ASSERT_EQ(proto->callMemberFn(&parser, &size, reference->get(), "size", nullptr), 0);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->getInt32(), 3);
    delete size;
    EXPECT_FALSE(e_->ExceptionCheck());
    translatable.reset();
    wrapper.reset();
    reference.reset();
    proto.reset();
    for (jobject o : {list, set, g, static_cast<jobject>(gadgetCls)}) e_->DeleteGlobalRef(o);
}

// A map key of int32 2 reaches put as an Integer.
TEST_F(ScriptObjectsTest, AMapAssignmentPutsJavaValues) {
    jobject map = newObject("java/util/HashMap");
    JavaTranslatable t(e_, map);
    Any key("k");
    ASSERT_EQ(t.setArrayElement(nullptr, &key, new Any(2)), 0);
    jobject v = e_->CallObjectMethod(
        map, e_->GetMethodID(e_->GetObjectClass(map), "get", "(Ljava/lang/Object;)Ljava/lang/Object;"),
        newJString(e_, "k"));
    ASSERT_NE(v, nullptr);
    jvmtest::expectNoException(e_);
    EXPECT_TRUE(e_->IsInstanceOf(v, e_->FindClass("java/lang/Integer")));
    EXPECT_EQ(text(v), "2");
}

class MemberCallTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        if (HasFatalFailure()) return;
        cls_ = jvmtest::loadClass(e_, "jtest.objects.Gadget");
        ASSERT_NE(cls_, nullptr) << jvmtest::takeException(e_);
        jobject g = e_->NewObject(cls_, e_->GetMethodID(cls_, "<init>", "()V"));
        proto_ = std::make_unique<JavaPrototype>(e_, cls_, 20101);
        ref_ = new JavaObjectReference(e_, g, 20101);
        hold_ = std::make_unique<ObjRef>(ref_);
        parser_ = std::make_unique<Parser>("t", "1", nullptr, 1, 1, false);
    }
    int call(Translatable* self, const char* name, Any** args, Any** out) {
        return proto_->callMemberFn(parser_.get(), out, self, name, args);
    }

    jclass cls_ = nullptr;
    std::unique_ptr<JavaPrototype> proto_;
    JavaObjectReference* ref_ = nullptr;
    std::unique_ptr<ObjRef> hold_;
    std::unique_ptr<Parser> parser_;
};

// The member's arguments reach the Java method and its answer comes back
// converted; failures come back as the directory code of the cause, 25 for
// anything else, and a call the dispatcher refuses fails the script.
TEST_F(MemberCallTest, CallsReachJavaAndFailuresBecomeCodes) {
    Any* r = nullptr;
    ASSERT_EQ(call(ref_, "size", nullptr, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getType(), Any::kInt32);
    EXPECT_EQ(r->getInt32(), 3);
    delete r;

    Any a0(21);
    Any* args[] = {&a0, nullptr};
    ASSERT_EQ(call(proto_.get(), "twice", args, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getInt32(), 42);
    delete r;

    Any code(15);
    Any* failArgs[] = {&code, nullptr};
    EXPECT_EQ(call(ref_, "fail", failArgs, &r), 15);
    EXPECT_EQ(r, nullptr);
    Any wrapped(16);
    Any* wrappedArgs[] = {&wrapped, nullptr};
    EXPECT_EQ(call(ref_, "failWrapped", wrappedArgs, &r), 16);
    EXPECT_EQ(call(ref_, "failOther", nullptr, &r), 25);
    EXPECT_EQ(call(ref_, "getClass", nullptr, &r), 25);
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());
}

// What a script's member calls hand the dispatcher, seen by a stand-in for
// it: the object (or the class for a call on the prototype), the run's
// principal, the member's name and an array of the converted arguments in
// order (empty, never missing, for no arguments); its answer is the call's
// value.
TEST_F(MemberCallTest, TheDispatcherGetsTargetPrincipalNameAndArguments) {
    jclass recorder = jvmtest::loadClass(e_, "jtest.objects.RecordingParser");
    ASSERT_NE(recorder, nullptr) << jvmtest::takeException(e_);
    auto* proto = new JavaPrototype(e_, cls_, 20101);
    ScriptObjectRegistry::registerObject(20101, "Gadget", proto, false);
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    auto* scope = static_cast<AbstractVarSet*>(root->get());
    ASSERT_TRUE(scope->define("p", new Any(static_cast<Translatable*>(ref_))));
    Parser run("t", "var r = p.size() + p.join('-', 2L, 1.5, true, null) + Gadget.twice('x');",
               nullptr, 1, 1, false);
    ASSERT_TRUE(run.parseScript());
    Principal principal("u@d", "d", "SIG", 42);

    jclass dispatcher = _Parser;
    _Parser = recorder;
    bool ok = run.executeScript(&principal, root.get());
    _Parser = dispatcher;
    jmethodID take = e_->GetStaticMethodID(recorder, "take", "()Ljava/lang/String;");
    std::string calls = jvmtest::str(e_, e_->CallStaticObjectMethod(recorder, take));
    ASSERT_TRUE(ok) << calls;
    EXPECT_EQ(calls,
              "Gadget principal 42 size []\n"
              "Gadget principal 42 join [String:-, Long:2, Double:1.5, Boolean:true, null]\n"
              "class Gadget principal 42 twice [String:x]");
    Any* r = scope->get("r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getType(), Any::kInt32);
    EXPECT_EQ(r->getInt32(), 6);  // the answers 1 + 2 + 3
    ScriptObjectRegistry::unregisterAll();
    EXPECT_FALSE(e_->ExceptionCheck());
}

// The bridge's maker answers a JavaObjectReference's object and nothing
// for another object with the same id range.
TEST_F(MemberCallTest, OnlyAReferenceGivesItsJavaObject) {
    installScriptJavaObjects();
    EXPECT_TRUE(e_->IsSameObject(scriptJavaObjectMakers().referencedObject(ref_), ref_->object()));
    EXPECT_EQ(scriptJavaObjectMakers().referencedObject(proto_.get()), nullptr);
    Any plain(1);
    EXPECT_EQ(scriptJavaObjectMakers().referencedObject(&plain), nullptr);
}

// A Java set as a scope: reads convert the Java answer (a null one reads as
// a defined null), writes hand converted values to Java, nested sets come
// back as wrappers, and what a Java scope cannot do is refused.
TEST_F(ScriptObjectsTest, AJavaVariableSetServesAsAScope) {
    jclass cls = jvmtest::loadClass(e_, "jtest.objects.MapVarSet");
    ASSERT_NE(cls, nullptr) << jvmtest::takeException(e_);
    jobject set = e_->NewObject(cls, e_->GetMethodID(cls, "<init>", "()V"));
    jobject sub = e_->NewObject(cls, e_->GetMethodID(cls, "<init>", "()V"));
    e_->SetObjectField(set, e_->GetFieldID(cls, "sub", "Ljtest/objects/MapVarSet;"), sub);
    jmethodID show = e_->GetMethodID(cls, "show", "(Ljava/lang/String;)Ljava/lang/String;");
    auto shown = [&](jobject s, const char* n) {
        return jvmtest::str(e_, e_->CallObjectMethod(s, show, newJString(e_, n)));
    };

    ObjRef hold(new JavaAbstractVariableSetWrapper(e_, set));
    auto* w = static_cast<JavaAbstractVariableSetWrapper*>(hold.get());
    EXPECT_EQ(w->getObjectID(), 999);

    Any* missing = w->get("nothing");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->getType(), Any::kNull);

    EXPECT_TRUE(w->set("n", new Any(7)));
    EXPECT_EQ(shown(set, "n"), "Integer:7");
    EXPECT_TRUE(w->define("t", new Any("x")));
    EXPECT_EQ(shown(set, "t"), "String:x");
    Any* n = w->get("n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->getType(), Any::kInt32);
    EXPECT_EQ(n->getInt32(), 7);
    EXPECT_EQ(missing->getType(), Any::kNull);  // an earlier answer stays usable

    Any* refused = new Any(1);
    EXPECT_FALSE(w->set("bad", refused));
    delete refused;
    EXPECT_FALSE(e_->ExceptionCheck());

    std::unique_ptr<ObjRef> subRef(w->getSubSet("sub"));
    ASSERT_NE(subRef, nullptr);
    auto* sw = dynamic_cast<AbstractVarSet*>(subRef->get());
    ASSERT_NE(sw, nullptr);
    EXPECT_TRUE(sw->set("inner", new Any(true)));
    EXPECT_EQ(shown(sub, "inner"), "Boolean:true");
    EXPECT_EQ(w->getSubSet("none"), nullptr);

    jvmtest::truncateLog();
    w->setReadOnly(true);
    EXPECT_FALSE(w->set("x", sw));
    EXPECT_FALSE(w->define("x", sw));
    EXPECT_NE(jvmtest::readLog().find("LOGIC ERROR: Cannot defind java varset from C"),
              std::string::npos);
    EXPECT_TRUE(w->set("after", new Any(2)));  // still writable
    EXPECT_EQ(w->getLocalVariables(), nullptr);
}

// A printed Java object gives the text of its toJSON member; without a
// registered prototype, no text and a warning. The kinds a script sees, and
// what these objects refuse.
TEST_F(MemberCallTest, PrintingKindsAndRefusals) {
    jvmtest::truncateLog();
    EXPECT_EQ(ref_->toString(parser_.get()), nullptr);
    EXPECT_NE(jvmtest::readLog().find("Warning: object of type 20101 has no registered prototype"),
              std::string::npos);
    char* fatal = ref_->toString(nullptr);
    ASSERT_NE(fatal, nullptr);
    EXPECT_STREQ(fatal, "<ERROR>");
    free(fatal);

    auto* proto = new JavaPrototype(e_, cls_, 20101);
    ScriptObjectRegistry::registerObject(20101, "Gadget", proto, false);
    char* text = ref_->toString(parser_.get());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"size\":3}");
    free(text);
    EXPECT_STREQ(ref_->getTypeOf(parser_.get()), "object");
    EXPECT_STREQ(ref_->getClassOf(parser_.get()), "Gadget");
    EXPECT_STREQ(proto->getTypeOf(parser_.get()), "undefined");
    EXPECT_STREQ(proto->getClassOf(parser_.get()), "prototype");
    Translatable* made = nullptr;
    EXPECT_EQ(proto->construct(parser_.get(), nullptr, &made), 21);
    EXPECT_EQ(made, nullptr);
    ScriptObjectRegistry::unregisterAll();

    JavaTranslatable list(e_, e_->NewObject(e_->FindClass("java/util/ArrayList"),
                                            e_->GetMethodID(e_->FindClass("java/util/ArrayList"),
                                                            "<init>", "()V")));
    Any zero(0);
    Any* r = nullptr;
    EXPECT_EQ(list.getArrayElement(parser_.get(), &r, &zero), 21);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(list.getObjectID(), -1);
    EXPECT_STREQ(list.getTypeOf(parser_.get()), "object");
}

}  // namespace
