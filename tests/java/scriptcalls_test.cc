// Scripts run from Java that use Java objects: member calls with their
// arguments as Java sees them, the answers as the script reads them, the
// codes of Java failures, what a script must not reach, and element
// assignment into Java containers.

#include <jni.h>

#include <string>

#include <gtest/gtest.h>

#include "java/scriptbridge.h"
#include "java/xplnatives.h"
#include "object/any.h"
#include "tests/java/jvmfixture.h"
#include "xpl/varset.h"

namespace {

using jvmtest::JvmFixture;

class ScriptCallsTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        if (HasFatalFailure()) return;
        scripts_ = jvmtest::loadClass(e_, "jtest.objects.Scripts");
        ASSERT_NE(scripts_, nullptr) << jvmtest::takeException(e_);
        e_->CallStaticVoidMethod(scripts_, e_->GetStaticMethodID(scripts_, "register", "()V"));
        ASSERT_EQ(jvmtest::takeException(e_), "");
        scope_ = e_->CallStaticObjectMethod(
            scripts_,
            e_->GetStaticMethodID(scripts_, "scope", "()Lcom/quen/vantrel/xpl/CVariableSet;"));
        ASSERT_NE(scope_, nullptr) << jvmtest::takeException(e_);
    }
    void TearDown() override {
        if (scope_) {
            e_->CallVoidMethod(scope_, e_->GetMethodID(e_->GetObjectClass(scope_), "close", "()V"));
            EXPECT_EQ(jvmtest::takeException(e_), "");
        }
        JvmFixture::TearDown();
    }

    std::string run(const char* code) {
        jvmtest::expectNoException(e_);
        jmethodID m = e_->GetStaticMethodID(
            scripts_, "run",
            "(Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)Ljava/lang/String;");
        jobject r = e_->CallStaticObjectMethod(scripts_, m, newJString(e_, code), scope_);
        std::string thrown = jvmtest::takeException(e_);
        return thrown.empty() ? jvmtest::str(e_, r) : "thrown " + thrown;
    }

    // Puts a Java object in the scope as the attribute-map view does: any
    // object of no known kind becomes a held Java object.
    void hold(const char* name, jobject object) {
        Any* v = nullptr;
        jvmtest::expectNoException(e_);
        ASSERT_EQ(xplToCObject(e_, object, &v), 0);
        ASSERT_NE(v, nullptr);
        AbstractVarSet* set = getCVariableSet(e_, scope_);
        ASSERT_NE(set, nullptr);
        ASSERT_TRUE(set->define(name, v));
    }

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

    jclass scripts_ = nullptr;
    jobject scope_ = nullptr;
};

struct Case {
    const char* script;
    const char* expected;
};

// Arguments of each kind arrive in Java as the method sees them: boxed
// values, a map and an array as handles on the script's objects, the
// object itself, another Java object, and a prototype (a script object in
// the Java id range that holds no Java object) as null.
TEST_F(ScriptCallsTest, ArgumentsReachJavaAsJavaValues) {
    const Case cases[] = {
        {"console.print(p.kinds(1, 7L, 1.5, 'x', true, null, {\"a\": 1}, [1, 2]));",
         "ok Integer:1 Long:7 Double:1.5 String:x Boolean:true null CAnyMap:{\"a\":1} "
         "CAnyArray:2"},
        {"console.print(p.kinds(p, p.other('q'), p.prototype, 0, 0, 0, 0, 0));",
         "ok this Probe:q null Integer:0 Integer:0 Integer:0 Integer:0 Integer:0"},
        {"console.print(p.count()); console.print(p.count('a'));", "ok 01"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// Answers come back as script values the script can use further.
TEST_F(ScriptCallsTest, AnswersBecomeScriptValues) {
    const Case cases[] = {
        {"console.print(p.echo(41) + 1);", "ok 42"},
        {"console.print(p.echo('a') + 'b');", "ok ab"},
        {"console.print(p.echo({\"k\": 2}).k);", "ok 2"},
        {"console.print(p.three());", "ok [ 1, \"a\", null ]"},
        {"console.print(p.other('q').name());", "ok q"},
        {"console.print(p);", "ok probe p"},
        {"console.print(Tools.twice(21));", "ok 42"},
        {"console.print(p.prototype.twice(4));", "ok 8"},
        // No value from what the bridge refuses: a self-containing array
        // and a closed handle.
        {"console.print(p.loop());", "ok null"},
        {"console.print(p.closedMap());", "ok null"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// A directory failure fails the script with its code, thrown directly or
// as the cause of what the method threw; anything else with 25. The run
// ends at the failure.
TEST_F(ScriptCallsTest, JavaFailuresFailTheScriptWithTheirCode) {
    const Case cases[] = {
        {"console.print('a'); p.fail(15); console.print('b');", "error 15"},
        {"p.failWrapped(16);", "error 16"},
        {"p.failOther();", "error 25"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// Nothing beyond the public methods a script class declares: members of
// Object and Class (also where the class overrides them), a static method
// through an object, an instance method through the class, and
// Class.forName through any road are refused.
TEST_F(ScriptCallsTest, AScriptReachesNoMemberOfObjectOrClass) {
    const char* refused[] = {
        "p.getClass();",
        "p.hashCode();",
        "p.equals(p);",
        "p.clone();",
        "p.wait();",
        "p.notify();",
        "p.notifyAll();",
        "p.twice(1);",
        "p.prototype.name();",
        "p.prototype.getClass();",
        "p.prototype.forName('java.lang.Runtime');",
        "Tools.forName('java.lang.Runtime');",
        "Tools.getClassLoader();",
        "p.getClass().forName('java.lang.Runtime');",
        "p.nothing();",
    };
    for (const char* script : refused) EXPECT_EQ(run(script), "error 25") << script;
    EXPECT_EQ(run("new Tools();"), "error 21");
}

// A member that starts another run on the script's own thread gets an
// error from it instead of hanging on the script lock; the outer run goes
// on.
TEST_F(ScriptCallsTest, ARunStartedByAMemberCallIsRefusedNotHung) {
    // The same run started on its own succeeds.
    jvmtest::expectNoException(e_);
    jmethodID message =
        e_->GetStaticMethodID(scripts_, "message", "(Ljava/lang/String;)Ljava/lang/String;");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(jvmtest::str(e_, e_->CallStaticObjectMethod(scripts_, message,
                                                          newJString(e_, "console.print(1);"))),
              "ok");
    EXPECT_EQ(run("console.print(p.nested()); console.print('|after');"),
              std::string("ok ") + kNestedRunText + "|after");
}

// Element assignment into Java containers held by the script, with the
// codes the script sees and what Java holds afterwards.
TEST_F(ScriptCallsTest, ElementAssignmentIntoJavaContainers) {
    jobject list = newObject("java/util/ArrayList");
    jmethodID add = e_->GetMethodID(e_->GetObjectClass(list), "add", "(Ljava/lang/Object;)Z");
    e_->CallBooleanMethod(list, add, newJString(e_, "a"));
    jvmtest::expectNoException(e_);
    e_->CallBooleanMethod(list, add, newJString(e_, "b"));
    jobject map = newObject("java/util/HashMap");
    jobjectArray arr = e_->NewObjectArray(2, e_->FindClass("java/lang/Object"), nullptr);
    jobjectArray nums = e_->NewObjectArray(2, e_->FindClass("java/lang/Integer"), nullptr);
    jclass colls = e_->FindClass("java/util/Collections");
    jobject ro = e_->CallStaticObjectMethod(
        colls, e_->GetStaticMethodID(colls, "nCopies", "(ILjava/lang/Object;)Ljava/util/List;"), 2,
        newJString(e_, "c"));
    hold("list", list);
    hold("map", map);
    hold("arr", arr);
    hold("nums", nums);
    hold("ints", e_->NewIntArray(2));
    hold("ro", ro);
    hold("plain", newObject("java/lang/Object"));
    ASSERT_FALSE(HasFatalFailure());

    const Case cases[] = {
        {"list[1] = 'x';", "ok "},       {"list[5] = 'x';", "error 56"},
        {"list[-1] = 'x';", "error 56"}, {"list['1'] = 'x';", "error 55"},
        {"map['k'] = 2;", "ok "},        {"arr[0] = 'w';", "ok "},
        {"arr[2] = 'w';", "error 56"},   {"nums[0] = 'text';", "error 55"},
        {"ints[0] = 1;", "error 55"},    {"ro[0] = 'x';", "error 55"},
        {"plain[0] = 1;", "error 55"},   {"var y = list[0];", "error 21"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
    EXPECT_EQ(text(list), "[a, x]");
    EXPECT_EQ(text(map), "{k=2}");
    jobject k = e_->CallObjectMethod(
        map,
        e_->GetMethodID(e_->GetObjectClass(map), "get", "(Ljava/lang/Object;)Ljava/lang/Object;"),
        newJString(e_, "k"));
    jvmtest::expectNoException(e_);
    EXPECT_TRUE(e_->IsInstanceOf(k, e_->FindClass("java/lang/Integer")));
    EXPECT_EQ(text(e_->GetObjectArrayElement(arr, 0)), "w");
    EXPECT_EQ(e_->GetObjectArrayElement(nums, 0), nullptr);
    EXPECT_EQ(text(ro), "[c, c]");
}

}  // namespace
