// What a script can reach of Java through member calls: the dispatcher's
// refusals for bridges, interface members, odd names and Object's members,
// and what comes back to the script when a Java method hands out a Class or
// a reflection object.

#include <jni.h>

#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "java/javaobjects.h"
#include "java/scriptbridge.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/scriptregistry.h"
#include "xpl/date.h"
#include "tests/java/jvmfixture.h"
#include "xpl/parser.h"

namespace {

using jvmtest::JvmFixture;

class ScriptReachTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        if (HasFatalFailure()) return;
        installScriptJavaObjects();
        parserCls_ = e_->FindClass("com/quen/vantrel/xpl/Parser");
        ASSERT_NE(parserCls_, nullptr) << jvmtest::takeException(e_);
        callHelper_ = e_->GetStaticMethodID(
            parserCls_, "callHelper",
            "(Ljava/lang/Object;Lcom/quen/vantrel/Principal;Ljava/lang/String;[Ljava/lang/"
            "Object;)Ljava/lang/Object;");
        ASSERT_NE(callHelper_, nullptr) << jvmtest::takeException(e_);
        probeCls_ = load("jtest.objsec.Probe");
        ASSERT_NE(probeCls_, nullptr);
        probe_ = newObject(probeCls_);
        parser_ = std::make_unique<Parser>("t", "1", nullptr, 1, 1, false);
    }

    jclass load(const char* name) {
        jclass c = jvmtest::loadClass(e_, name);
        EXPECT_NE(c, nullptr) << name << " " << jvmtest::takeException(e_);
        return c;
    }
    jobject newObject(jclass c) { return e_->NewObject(c, e_->GetMethodID(c, "<init>", "()V")); }

    std::string nameOf(jobject o) {
        jobject n = e_->CallObjectMethod(
            e_->GetObjectClass(o),
            e_->GetMethodID(e_->FindClass("java/lang/Class"), "getName", "()Ljava/lang/String;"));
        return jvmtest::str(e_, n);
    }

    // "ok" or "throws <class>[ cause <class>]" for a direct dispatcher call.
    std::string call(jobject target, const char* member, std::initializer_list<jobject> items) {
        jvmtest::expectNoException(e_);
        jobjectArray a = e_->NewObjectArray(static_cast<jsize>(items.size()),
                                            e_->FindClass("java/lang/Object"), nullptr);
        jsize i = 0;
        for (jobject o : items) e_->SetObjectArrayElement(a, i++, o);
        e_->CallStaticObjectMethod(parserCls_, callHelper_, target, nullptr,
                                   newJString(e_, member), a);
        jthrowable t = e_->ExceptionOccurred();
        if (!t) return "ok";
        e_->ExceptionClear();
        std::string out = "throws " + nameOf(t);
        jobject cause = e_->CallObjectMethod(
            t, e_->GetMethodID(e_->FindClass("java/lang/Throwable"), "getCause",
                               "()Ljava/lang/Throwable;"));
        if (cause) out += " cause " + nameOf(cause);
        return out;
    }

    jclass parserCls_ = nullptr;
    jmethodID callHelper_ = nullptr;
    jclass probeCls_ = nullptr;
    jobject probe_ = nullptr;
    std::unique_ptr<Parser> parser_;
};

// Methods a class has without declaring them itself (compiler bridges, an
// interface's default and static members, Object's and Class's members) and
// names that differ only in case stay out of reach.
TEST_F(ScriptReachTest, DispatcherRefusesWhatTheClassDoesNotDeclare) {
    jclass hiddenCls = load("jtest.objsec.Hidden");
    ASSERT_NE(hiddenCls, nullptr);
    jobject hidden = newObject(hiddenCls);
    jobject text = newJString(e_, "x");
    jobjectArray array = e_->NewObjectArray(1, e_->FindClass("java/lang/Object"), nullptr);
    const std::string refused = "throws java.lang.NoSuchMethodException";
    struct Case {
        jobject target;
        const char* member;
        std::initializer_list<jobject> args;
    } cases[] = {
        // The bridge compareTo(Object) would take a String.
        {probe_, "compareTo", {text}},
        // A public bridge the compiler adds for a package-private base.
        {hidden, "inherited", {}},
        {probe_, "greet", {}},
        {probeCls_, "shout", {}},
        {probe_, "Type", {}},
        {probe_, "TYPE", {}},
        {probe_, "wait", {}},
        {probe_, "notify", {}},
        {probe_, "notifyAll", {}},
        {probe_, "equals", {probe_}},
        {probeCls_, "getMethods", {}},
        {probeCls_, "getDeclaredConstructor", {}},
        {probeCls_, "type", {}},
        {array, "clone", {}},
        {text, "length", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.target, c.member, c.args), refused) << c.member;
    EXPECT_EQ(call(probe_, "compareTo", {probe_}), "ok");
    EXPECT_EQ(call(probe_, "type", {}), "ok");
}

// A Class or a reflection object that a Java method returns reaches the
// script as no object at all, so nothing can be called on it.
TEST_F(ScriptReachTest, ClassesAndReflectionObjectsDoNotReachTheScript) {
    JavaPrototype proto(e_, probeCls_, 20201);
    ObjRef self(new JavaObjectReference(e_, probe_, 20201));
    Any* r = nullptr;
    ASSERT_EQ(proto.callMemberFn(parser_.get(), &r, self.get(), "type", nullptr), 0);
    std::unique_ptr<Any> type(r);
    EXPECT_TRUE(type == nullptr || type->getType() == Any::kNull);

    r = nullptr;
    ASSERT_EQ(proto.callMemberFn(parser_.get(), &r, self.get(), "reflection", nullptr), 0);
    std::unique_ptr<Any> refl(r);
    ASSERT_NE(refl, nullptr);
    ASSERT_EQ(refl->getType(), Any::kReference);
    auto* arr = dynamic_cast<AnyArray*>(refl->getRef()->get());
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->size(), 3);
    EXPECT_EQ(arr->get(0), nullptr);
    EXPECT_EQ(arr->get(1), nullptr);
    ASSERT_NE(arr->get(2), nullptr);
    EXPECT_STREQ(arr->get(2)->getString(), "kept");
    EXPECT_FALSE(e_->ExceptionCheck());
}

// A prototype carries calls only to objects of its own class: another class
// that claims the same id without being registered is refused.
TEST_F(ScriptReachTest, APrototypeCallsOnlyObjectsOfItsOwnClass) {
    jclass twinCls = load("jtest.objsec.ProbeTwin");
    ASSERT_NE(twinCls, nullptr);
    JavaPrototype proto(e_, probeCls_, 20201);
    ObjRef twin(new JavaObjectReference(e_, newObject(twinCls), 20201));
    Any* r = nullptr;
    EXPECT_EQ(proto.callMemberFn(parser_.get(), &r, twin.get(), "secret", nullptr), 25);
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());
}

// A Java class whose objectID is a native object's id (a record class) is
// no script object: taken for one, native code reading it by its id would
// read a Java reference as that native object.
TEST_F(ScriptReachTest, AJavaObjectWithANativeIdIsNoScriptObject) {
    jclass lowCls = load("jtest.objsec.LowId");
    ASSERT_NE(lowCls, nullptr);
    jvmtest::truncateLog();
    std::unique_ptr<Any> v(javaToAnyForXpl(e_, newObject(lowCls)));
    EXPECT_EQ(v, nullptr);
    EXPECT_NE(jvmtest::readLog().find("1001"), std::string::npos);
    EXPECT_FALSE(e_->ExceptionCheck());
    std::unique_ptr<Any> ok(javaToAnyForXpl(e_, probe_));
    ASSERT_NE(ok, nullptr);
    ASSERT_EQ(ok->getType(), Any::kReference);
    EXPECT_EQ(ok->getRef()->get()->getObjectID(), 20201);
}

// Only a prototype itself stands for its class: a call whose object is
// neither the prototype nor a Java object reference never becomes a call of
// a static method.
TEST_F(ScriptReachTest, AStaticMethodNeedsThePrototypeItself) {
    jclass plainCls = load("jtest.objsec.Plain");
    ASSERT_NE(plainCls, nullptr);
    JavaPrototype proto(e_, plainCls, 20203);
    jclass listCls = e_->FindClass("java/util/ArrayList");
    ObjRef translatable(new JavaTranslatable(e_, newObject(listCls)));
    ObjRef array(new AnyArray());
    Any a0(21);
    Any* args[] = {&a0, nullptr};
    for (Translatable* self : {translatable.get(), array.get()}) {
        Any* r = nullptr;
        EXPECT_EQ(proto.callMemberFn(parser_.get(), &r, self, "twice", args), 25);
        EXPECT_EQ(r, nullptr);
    }
    Any* r = nullptr;
    ASSERT_EQ(proto.callMemberFn(parser_.get(), &r, &proto, "twice", args), 0);
    std::unique_ptr<Any> answer(r);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getInt32(), 42);
}

// A failed member call logs the exception and the warning; a toJSON that
// answers no text prints as no text.
TEST_F(ScriptReachTest, FailedCallsLogAndNonTextJsonPrintsNothing) {
    jclass plainCls = load("jtest.objsec.Plain");
    ASSERT_NE(plainCls, nullptr);
    auto* proto = new JavaPrototype(e_, plainCls, 20203);
    ScriptObjectRegistry::registerObject(20203, "Plain", proto, false);
    ObjRef self(new JavaObjectReference(e_, newObject(plainCls), 20203));
    jvmtest::truncateLog();
    Any* r = nullptr;
    EXPECT_EQ(proto->callMemberFn(parser_.get(), &r, self.get(), "fail", nullptr), 25);
    std::string log = jvmtest::readLog();
    EXPECT_NE(log.find("There was an exception in callHelper"), std::string::npos);
    EXPECT_NE(log.find("JavaObject: Warning: There was an execution exception"),
              std::string::npos);
    EXPECT_EQ(self.get()->toString(parser_.get()), nullptr);
    ScriptObjectRegistry::unregisterAll();
    EXPECT_FALSE(e_->ExceptionCheck());
}

// What a Java scope refuses is logged with its own text and changes nothing;
// a value it stores is handed to Java and not kept.
TEST_F(ScriptReachTest, AJavaScopeRefusesAndKeepsNoValue) {
    jclass cls = load("jtest.objects.MapVarSet");
    ASSERT_NE(cls, nullptr);
    ObjRef hold(new JavaAbstractVariableSetWrapper(e_, newObject(cls)));
    auto* w = static_cast<JavaAbstractVariableSetWrapper*>(hold.get());
    ObjRef sub(new JavaAbstractVariableSetWrapper(e_, newObject(cls)));

    jvmtest::truncateLog();
    w->setReadOnly(true);
    EXPECT_NE(jvmtest::readLog().find(
                  "Java: LOGIC ERROR: Cannot modify immutability of java varset from C"),
              std::string::npos);
    jvmtest::truncateLog();
    EXPECT_FALSE(w->define("s", static_cast<AbstractVarSet*>(sub.get())));
    EXPECT_NE(jvmtest::readLog().find("Java: LOGIC ERROR: Cannot defind java varset from C"),
              std::string::npos);

    ObjRef date(new Date());
    int before = date.get()->useCount();
    ASSERT_TRUE(w->set("d", new Any(date.get())));
    EXPECT_EQ(date.get()->useCount(), before);
    ASSERT_TRUE(w->set("n", new Any(3)));
    EXPECT_FALSE(w->clear("n"));
    Any* n = w->get("n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->getInt32(), 3);
    EXPECT_FALSE(e_->ExceptionCheck());
}

// Nor can such a class be registered as a script class.
TEST_F(ScriptReachTest, AClassWithANativeIdIsNotRegistered) {
    jclass lowCls = load("jtest.objsec.LowId");
    ASSERT_NE(lowCls, nullptr);
    jobject parser = e_->NewObject(
        parserCls_,
        e_->GetMethodID(parserCls_, "<init>",
                        "(Ljava/lang/String;Ljava/lang/String;Lcom/quen/vantrel/xpl/"
                        "AbstractVariableSet;)V"),
        nullptr, nullptr, nullptr);
    jmethodID reg = e_->GetMethodID(parserCls_, "registerPrototype", "(Ljava/lang/Class;)V");
    const char* before = ScriptObjectRegistry::findObjectName(1001);
    std::string kept = before ? before : "";
    e_->CallVoidMethod(parser, reg, lowCls);
    EXPECT_EQ(jvmtest::takeException(e_), "");
    const char* after = ScriptObjectRegistry::findObjectName(1001);
    EXPECT_EQ(after ? std::string(after) : std::string(), kept);
    e_->CallVoidMethod(parser, reg, probeCls_);
    const char* probe = ScriptObjectRegistry::findObjectName(20201);
    ASSERT_NE(probe, nullptr);
    EXPECT_STREQ(probe, "objsec.Probe");
    ScriptObjectRegistry::unregisterAll();
}

// A Java object that a script holds without a script class (one a map view
// handed it) goes back to Java as null, so a Runtime kept there never
// reaches a member call; a script object goes back as itself.
TEST_F(ScriptReachTest, OnlyScriptObjectsGoBackToJavaAsArguments) {
    jclass rt = e_->FindClass("java/lang/Runtime");
    jobject runtime =
        e_->CallStaticObjectMethod(rt, e_->GetStaticMethodID(rt, "getRuntime", "()Ljava/lang/Runtime;"));
    jvmtest::expectNoException(e_);
    JavaPrototype proto(e_, probeCls_, 20201);
    ObjRef self(new JavaObjectReference(e_, probe_, 20201));
    struct Case {
        Translatable* held;
        const char* seen;
    } cases[] = {
        {new JavaTranslatable(e_, runtime), "null"},
        {new JavaObjectReference(e_, probe_, 20201), "jtest.objsec.Probe"},
    };
    for (const Case& c : cases) {
        Any arg(c.held);
        Any* args[] = {&arg, nullptr};
        Any* r = nullptr;
        ASSERT_EQ(proto.callMemberFn(parser_.get(), &r, self.get(), "describe", args), 0);
        std::unique_ptr<Any> answer(r);
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer->getString(), c.seen);
    }
    EXPECT_FALSE(e_->ExceptionCheck());
}

}  // namespace
