// The expression-language natives over names and scopes: CVariableSet handles
// and their parents, the root scope, defineMtsString, the Java Parser's
// captures, and the script lock refusing a nested run on one thread.

#include <jni.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "java/classcache.h"
#include "java/scriptbridge.h"
#include "java/xplnatives.h"
#include "object/any.h"
#include "object/scriptregistry.h"
#include "runtime/log.h"
#include "tests/java/jvmfixture.h"
#include "xpl/varset.h"

namespace {

using jvmtest::JvmFixture;

// Helpers for driving a Java CVariableSet through its methods. Their checks are non-fatal EXPECTs,
// so a failure inside a helper is recorded and the test runs on. JNI does not allow lookups with
// an exception pending, so a stray exception is reported before IDs are looked up.
class XplNativesTest : public JvmFixture {
  protected:
    // The signature picks the overload: defineVariable, for example, is used both with a name
    // alone and with a name and a value.
    jmethodID m(const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        jmethodID id = e_->GetMethodID(_CVariableSet, name, sig);
        EXPECT_NE(id, nullptr) << name;
        return id;
    }
    // A new open CVariableSet below `parent` (null: none).
    jobject openSet(jobject parent) {
        // The constructor alone gives no usable scope; open attaches one below the given parent.
        // Each set opened here is paired with a closeSet in the test.
        jobject s = e_->NewObject(_CVariableSet, m("<init>", "()V"));
        e_->CallVoidMethod(s, m("open", "(Lcom/quen/vantrel/xpl/CVariableSet;)V"), parent);
        EXPECT_EQ(jvmtest::takeException(e_), "");
        return s;
    }
    void closeSet(jobject s) {
        e_->CallVoidMethod(s, m("close", "()V"));
        EXPECT_EQ(jvmtest::takeException(e_), "");
    }
    bool defined(jobject s, const char* name) {
        jvmtest::expectNoException(e_);
        jstring n = e_->NewStringUTF(name);
        bool r = e_->CallBooleanMethod(s, m("isDefined", "(Ljava/lang/String;)Z"), n);
        EXPECT_EQ(jvmtest::takeException(e_), "");
        return r;
    }
    void call1(jobject s, const char* method, const char* name) {
        // A null name goes to Java as a null String instead of through NewStringUTF, so the call
        // reaches the native's own handling of null.
        jstring n = name ? e_->NewStringUTF(name) : nullptr;
        e_->CallVoidMethod(s, m(method, "(Ljava/lang/String;)V"), n);
        EXPECT_EQ(jvmtest::takeException(e_), "") << method;
    }
    // A null array is turned into a one-entry marker list. A test that expects no locals compares
    // with an empty list and so fails on null instead of taking it for empty.
    std::vector<std::string> locals(jobject s) {
        auto a = static_cast<jobjectArray>(
            e_->CallObjectMethod(s, m("getLocalVariables", "()[Ljava/lang/String;")));
        EXPECT_EQ(jvmtest::takeException(e_), "");
        std::vector<std::string> out;
        if (!a) {
            out.push_back("<null array>");
            return out;
        }
        for (jsize i = 0; i < e_->GetArrayLength(a); i++)
            out.push_back(jvmtest::str(e_, e_->GetObjectArrayElement(a, i)));
        return out;
    }
    // Reads a long field from the object's own class. The tests only compare the result with 0,
    // which stands for no native object.
    jlong ptr(jobject o, const char* field) {
        jvmtest::expectNoException(e_);
        jclass c = e_->GetObjectClass(o);
        return e_->GetLongField(o, e_->GetFieldID(c, field, "J"));
    }
};

TEST_F(XplNativesTest, ChildScopeSeesItsParentAndChangesOnlyItself) {
    jobject parent = openSet(nullptr);
    call1(parent, "defineVariable", "x");
    jobject child = openSet(parent);
    EXPECT_TRUE(defined(child, "x"));
    // The lookup goes up through the parents, but the list of locals does not: x is defined for
    // the child yet missing from its own names.
    EXPECT_EQ(locals(child), std::vector<std::string>{});
    call1(child, "defineVariable", "y");
    call1(child, "defineVariable", "z");
    // The newest name comes first: y was defined before z and is listed after it.
    EXPECT_EQ(locals(child), (std::vector<std::string>{"z", "y"}));
    EXPECT_FALSE(defined(parent, "y"));
    // unset works on the child's own names only.
    call1(child, "unsetVariable", "x");
    EXPECT_TRUE(defined(parent, "x"));
    call1(child, "unsetVariable", "y");
    EXPECT_EQ(locals(child), std::vector<std::string>{"z"});
    e_->CallVoidMethod(child, m("clear", "()V"));
    EXPECT_EQ(locals(child), std::vector<std::string>{});
    // x was never the child's own, so clear leaves it visible through the parent.
    EXPECT_TRUE(defined(child, "x"));
    // The child holds its parent's scope past the parent's handle.
    closeSet(parent);
    EXPECT_TRUE(defined(child, "x"));
    closeSet(child);
}

TEST_F(XplNativesTest, NullNameIsLoggedAndClosedHandleAnswersDefaults) {
    jobject s = openSet(nullptr);
    // Emptying the log first ensures that the message found below comes from this call and not
    // from an earlier one.
    jvmtest::truncateLog();
    call1(s, "defineVariable", nullptr);
    // The name in the message is the JNI symbol of the overload. The double underscore starts the
    // argument signature and _2 encodes the semicolon, so the tail reads Ljava/lang/String; and
    // tells this form from the one that also takes a value.
    EXPECT_NE(jvmtest::readLog().find("LogicError: key is null in "
                                      "Java_com_quen_vantrel_xpl_CVariableSet_defineVariable__"
                                      "Ljava_lang_String_2"),
              std::string::npos);
    EXPECT_EQ(locals(s), std::vector<std::string>{});
    EXPECT_FALSE(defined(s, nullptr));
    call1(s, "unsetVariable", nullptr);
    closeSet(s);
    // Closed: defaults, no crash.
    EXPECT_FALSE(defined(s, "x"));
    call1(s, "defineVariable", "x");
    e_->CallVoidMethod(s, m("clear", "()V"));
    EXPECT_EQ(locals(s), std::vector<std::string>{});
    EXPECT_EQ(e_->CallObjectMethod(
                  s, m("getSubSet", "(Ljava/lang/String;)Lcom/quen/vantrel/xpl/AbstractVariableSet;"),
                  e_->NewStringUTF("x")),
              nullptr);
}

TEST_F(XplNativesTest, SubSetComesBackAsItsOwnHandle) {
    jobject s = openSet(nullptr);
    // Reaches the native set behind the handle, so the nested set can be put in place without
    // going through Java.
    AbstractVarSet* set = getCVariableSet(e_, s);
    ASSERT_NE(set, nullptr);
    auto* sub = new VarSet(nullptr);
    // A reference of the test's own. It keeps sub alive after both handles are closed, which the
    // last check of this test relies on.
    ObjRef keep(sub);
    ASSERT_TRUE(set->define("sub", sub));
    ASSERT_TRUE(sub->define("inner", new Any(7)));
    jmethodID get =
        m("getSubSet", "(Ljava/lang/String;)Lcom/quen/vantrel/xpl/AbstractVariableSet;");
    jobject h = e_->CallObjectMethod(s, get, e_->NewStringUTF("sub"));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(defined(h, "inner"));
    EXPECT_EQ(e_->CallObjectMethod(s, get, e_->NewStringUTF("none")), nullptr);
    closeSet(h);
    closeSet(s);
    // Closing the handle made by getSubSet gave up only that handle: the set and its contents are
    // still there.
    EXPECT_EQ(sub->get("inner")->getType(), Any::kInt32);
}

TEST_F(XplNativesTest, RootScopeAndMultiTypeString) {
    jmethodID root = e_->GetMethodID(_Parser, "buildRootVarSet", "()Lcom/quen/vantrel/xpl/CVariableSet;");
    // The three null arguments are enough here, since this parser is never opened and only carries
    // the native methods called below.
    jobject parser = e_->NewObject(_Parser, e_->GetMethodID(_Parser, "<init>", "(Ljava/lang/String;Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V"), nullptr, nullptr, nullptr);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    jobject r1 = e_->CallObjectMethod(parser, root);
    jvmtest::expectNoException(e_);
    jobject r2 = e_->CallObjectMethod(parser, root);
    ASSERT_NE(r1, nullptr);
    EXPECT_TRUE(defined(r1, "console"));
    // Each call makes a new scope.
    call1(r1, "defineVariable", "mine");
    EXPECT_FALSE(defined(r2, "mine"));

    jobject child = openSet(r1);
    // The string is built with type 6 and text "42". Further down, both come back from the scope
    // unchanged: the value is a string with type 6, and the text was not turned into a number.
    jobject mts = e_->NewObject(_mtsClass, e_->GetMethodID(_mtsClass, "<init>", "(ILjava/lang/String;)V"),
                                6, e_->NewStringUTF("42"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    jmethodID def = e_->GetMethodID(
        _Parser, "defineMtsString",
        "(Lcom/quen/vantrel/xpl/AbstractVariableSet;Ljava/lang/String;Lcom/quen/vantrel/MultiTypeString;)V");
    // Defined in the child even though the root has the name.
    e_->CallVoidMethod(parser, def, child, e_->NewStringUTF("mine"), mts);
    jvmtest::expectNoException(e_);
    // With no scope there is nowhere to define the name; the call must return without throwing.
    e_->CallVoidMethod(parser, def, nullptr, e_->NewStringUTF("lost"), mts);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    // A set implemented in Java has no native set to take the value: untouched.
    jclass javaSetClass = jvmtest::loadClass(e_, "jtest.objects.MapVarSet");
    ASSERT_NE(javaSetClass, nullptr);
    jobject javaSet = e_->NewObject(javaSetClass, e_->GetMethodID(javaSetClass, "<init>", "()V"));
    e_->CallVoidMethod(parser, def, javaSet, e_->NewStringUTF("lost"), mts);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    jobject vars = e_->GetObjectField(javaSet, e_->GetFieldID(javaSetClass, "vars", "Ljava/util/Map;"));
    jclass mapClass = e_->FindClass("java/util/Map");
    EXPECT_EQ(e_->CallIntMethod(vars, e_->GetMethodID(mapClass, "size", "()I")), 0);
    EXPECT_EQ(locals(child), std::vector<std::string>{"mine"});
    Any* v = getCVariableSet(e_, child)->get("mine");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getType(), Any::kString);
    EXPECT_EQ(v->getMtsType(), 6);
    EXPECT_STREQ(v->getString(), "42");
    // The root's mine still holds the null value from the plain defineVariable above, so
    // defineMtsString wrote to the child and did not replace the inherited variable. The
    // two-argument defineVariable acts differently and changes the parent's.
    EXPECT_EQ(getCVariableSet(e_, r1)->get("mine")->getType(), Any::kNull);
    // The child is closed before the root it hangs below.
    for (jobject o : {child, r1, r2}) closeSet(o);
}

TEST_F(XplNativesTest, ParserCapturesLiveFromOpenToClose) {
    jobject p = e_->NewObject(_Parser, e_->GetMethodID(_Parser, "<init>", "(Ljava/lang/String;Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V"), e_->NewStringUTF("1+2"), nullptr, nullptr);
    jmethodID setLevel = e_->GetMethodID(_Parser, "setLogLevel", "(I)V");
    // Before open: nothing happens.
    e_->CallVoidMethod(p, setLevel, 1);
    EXPECT_EQ(ptr(p, "_nativePtrTraceout"), 0);
    e_->CallVoidMethod(p, e_->GetMethodID(_Parser, "open", "(Z)V"), JNI_FALSE);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_NE(ptr(p, "_nativePtr"), 0);
    EXPECT_NE(ptr(p, "_nativePtrStdout"), 0);
    e_->CallVoidMethod(p, setLevel, 1);
    jlong first = ptr(p, "_nativePtrTraceout");
    EXPECT_NE(first, 0);
    e_->CallVoidMethod(p, setLevel, 2);  // replaces the first capture
    // Only non-zero is checked. Comparing with the first pointer would prove nothing, as an
    // allocator may hand out a freed address again.
    EXPECT_NE(ptr(p, "_nativePtrTraceout"), 0);
    e_->CallVoidMethod(p, e_->GetMethodID(_Parser, "close", "(J)V"), ptr(p, "_nativePtr"));
    jvmtest::expectNoException(e_);
    // A zero handle must be accepted quietly, so closing a parser that holds nothing does not
    // throw.
    e_->CallVoidMethod(p, e_->GetMethodID(_Parser, "close", "(J)V"), jlong{0});
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

TEST_F(XplNativesTest, TestExpandIsBoundAndAnswersNull) {
    jmethodID t = e_->GetStaticMethodID(_StringsClass, "testExpand", "(Ljava/lang/String;)Ljava/lang/String;");
    ASSERT_NE(t, nullptr);
    // The text holds a complete expression, yet the answer is null and not "1": this method
    // expands nothing.
    EXPECT_EQ(e_->CallStaticObjectMethod(_StringsClass, t, e_->NewStringUTF("<?1?>")), nullptr);
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

// A Result's parts, read through JNI fields.
struct Seen {
    bool ok = false;
    Any* value = nullptr;  // the CAny's native value, or null
    std::string error;     // the Error's message, "" for none
    int errorType = -1;    // the Error's type, -1 for none
    std::string out, trace;
    bool outNull = true, traceNull = true;
};

Seen seen(JNIEnv* e, jobject r) {
    Seen s;
    EXPECT_NE(r, nullptr);
    // A missing Result is recorded as a failure and answered with the defaults, so the caller's
    // checks can still run without touching a null object.
    if (!r) return s;
    jvmtest::expectNoException(e);
    s.ok = e->GetBooleanField(r, e->GetFieldID(_Result, "ok", "Z"));
    jobject v = e->GetObjectField(r, e->GetFieldID(_Result, "value", "Lcom/quen/vantrel/Any;"));
    if (v) {
        // The native value sits two steps away: the CAny's long field leads to an ObjRef, and that
        // to the Any. An empty handle leaves the value null.
        ObjRef* ref = handleObjRef(e, v, _CAny_nativePtr);
        s.value = ref ? static_cast<Any*>(ref->get()) : nullptr;
    }
    jobject err = e->GetObjectField(r, e->GetFieldID(_Result, "error", "Lcom/quen/vantrel/xpl/Error;"));
    if (err) {
        s.error = jvmtest::str(e, e->GetObjectField(err, e->GetFieldID(_Error, "message", "Ljava/lang/String;")));
        s.errorType = e->GetIntField(err, e->GetFieldID(_Error, "type", "I"));
    }
    jobject o = e->GetObjectField(r, e->GetFieldID(_Result, "stdout", "Ljava/lang/String;"));
    jobject t = e->GetObjectField(r, e->GetFieldID(_Result, "trace", "Ljava/lang/String;"));
    s.outNull = o == nullptr;
    s.traceNull = t == nullptr;
    if (o) s.out = jvmtest::str(e, o);
    if (t) s.trace = jvmtest::str(e, t);
    return s;
}

// Calls expand or expandScriptlet with no principal, the name "t" and no scope. The first boolean
// is fixed at false and secondMode goes into the second. The method is looked up as static first
// and then as an instance method, so the helper works with either declaration.
jobject expand(JNIEnv* e, const char* text, bool secondMode, int trace, bool scriptlet = false) {
    jmethodID m = e->GetStaticMethodID(
        _StringsClass, scriptlet ? "expandScriptlet" : "expand",
        "(Lcom/quen/vantrel/Principal;Ljava/lang/String;Ljava/lang/String;"
        "Lcom/quen/vantrel/xpl/AbstractVariableSet;ZZI)Lcom/quen/vantrel/xpl/Result;");
    if (!m) {
        // A failed GetStaticMethodID leaves a NoSuchMethodError pending, which must be cleared
        // before the next JNI lookup.
        e->ExceptionClear();
        m = e->GetMethodID(_StringsClass, scriptlet ? "expandScriptlet" : "expand",
                           "(Lcom/quen/vantrel/Principal;Ljava/lang/String;Ljava/lang/String;"
                           "Lcom/quen/vantrel/xpl/AbstractVariableSet;ZZI)Lcom/quen/vantrel/xpl/Result;");
        // AllocObject makes the receiver without running a constructor, so none has to be found.
        jobject strings = e->AllocObject(_StringsClass);
        jobject r = e->CallObjectMethod(strings, m, nullptr, e->NewStringUTF("t"),
                                        text ? e->NewStringUTF(text) : nullptr, nullptr, JNI_FALSE,
                                        secondMode ? JNI_TRUE : JNI_FALSE, trace);
        EXPECT_EQ(jvmtest::takeException(e), "");
        return r;
    }
    jobject r = e->CallStaticObjectMethod(_StringsClass, m, nullptr, e->NewStringUTF("t"),
                                          text ? e->NewStringUTF(text) : nullptr, nullptr,
                                          JNI_FALSE, secondMode ? JNI_TRUE : JNI_FALSE, trace);
    EXPECT_EQ(jvmtest::takeException(e), "");
    return r;
}

TEST_F(XplNativesTest, ExpandCases) {
    struct Case {
        const char* text;
        bool second;
        bool ok;
        const char* value;
    } cases[] = {
        {"a<?1+2?>b", false, true, "a3b"},
        {"a<?1+2?>b<??2*3?>", true, true, "a<?1+2?>b6"},
        {"x<?1+", false, false, nullptr},
    };
    for (const Case& c : cases) {
        Seen s = seen(e_, expand(e_, c.text, c.second, 0));
        EXPECT_EQ(s.ok, c.ok) << c.text;
        // The output is an empty string even when nothing was printed or the expansion failed,
        // while the trace is null at level 0.
        EXPECT_FALSE(s.outNull) << c.text;
        EXPECT_EQ(s.out, "") << c.text;
        EXPECT_TRUE(s.traceNull) << c.text;
        if (c.value) {
            ASSERT_NE(s.value, nullptr) << c.text;
            EXPECT_STREQ(s.value->getString(), c.value);
        } else {
            EXPECT_EQ(s.error, "Error: EOF reached before ?>") << c.text;
        }
    }
    // Null text gives no Result at all, so it is checked here directly: seen would count the null
    // as a failure.
    EXPECT_EQ(expand(e_, nullptr, false, 0), nullptr);
    EXPECT_EQ(expand(e_, nullptr, false, 0, true), nullptr);
}

// Level 0 means no capture for both; the expander then keeps the language's
// level while the scriptlet parser takes 0 as its level (tracing everything
// into the log when the language logs traces at all).
TEST_F(XplNativesTest, TraceLevelsOfBothExpansions) {
    struct Case {
        bool scriptlet;
        int level;
        bool captured;      // a trace String, holding the parse's first state
        // With the language at level 2, its parser logs its first state once
        // when made; a parse traced at level 1 or below logs it again.
        bool parseLogged;
    } cases[] = {
        {false, 0, false, false},
        {false, 1, true, true},
        {true, 0, false, true},
        {true, 1, true, true},
    };
    // The level is a global shared with the other tests, so it is put back at the end. The loop
    // uses only non-fatal checks; an ASSERT inside it would return early and skip the restore.
    const int saved = _debug_xpl;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scriptlet ? "expandScriptlet" : "expand") + " level " +
                     std::to_string(c.level));
        // Each case runs twice. This first run, at language level 3, looks only at the trace
        // String; the second, at level 2, looks only at the log.
        _debug_xpl = 3;
        Seen s = seen(e_, expand(e_, "a<?1+2?>b", false, c.level, c.scriptlet));
        EXPECT_TRUE(s.ok) << s.error;
        EXPECT_EQ(!s.traceNull, c.captured);
        EXPECT_EQ(s.trace.find("Inital State") != std::string::npos, c.captured) << s.trace;
        _debug_xpl = 2;
        jvmtest::truncateLog();
        seen(e_, expand(e_, "a<?1+2?>b", false, c.level, c.scriptlet));
        std::string log = jvmtest::readLog();
        int states = 0;
        for (size_t at = log.find("Xpl: Inital State"); at != std::string::npos;
             at = log.find("Xpl: Inital State", at + 1))
            states++;
        // One line comes from making the language's parser and a second from the traced parse. So
        // expand at level 0 gives 1, while expandScriptlet at level 0 gives 2 although it returns
        // no trace String.
        EXPECT_EQ(states, c.parseLogged ? 2 : 1) << log;
    }
    _debug_xpl = saved;
}

TEST_F(XplNativesTest, ARunStartedInsideARunOnOneThreadIsAnErrorNotAHang) {
    // Held until the test ends, so both expansions below start while this thread already owns the
    // lock. They must come back with the nested-run error, since waiting for the lock here would
    // never end.
    ScriptRunLock running;  // as a Java member call of a running script would be
    ASSERT_TRUE(running.held());
    for (bool scriptlet : {false, true}) {
        Seen s = seen(e_, expand(e_, "a<?1?>", false, 0, scriptlet));
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.error, kNestedRunText);
    }
}

TEST_F(XplNativesTest, ParserRunsReportOutputOnce) {
    jmethodID ctor = e_->GetMethodID(_Parser, "<init>", "(Ljava/lang/String;Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V");
    const char* runSig = "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/xpl/AbstractVariableSet;)Lcom/quen/vantrel/xpl/Result;";
    jmethodID open = e_->GetMethodID(_Parser, "open", "(Z)V");
    jmethodID close = e_->GetMethodID(_Parser, "close", "()V");
    jmethodID parse = e_->GetMethodID(_Parser, "parse", "()Lcom/quen/vantrel/xpl/Result;");
    jmethodID parseScript = e_->GetMethodID(_Parser, "parseScript", "()Lcom/quen/vantrel/xpl/Result;");
    jmethodID execS = e_->GetMethodID(_Parser, "executeScript", runSig);
    jmethodID execE = e_->GetMethodID(_Parser, "executeExpression", runSig);
    jobject root = e_->CallObjectMethod(e_->NewObject(_Parser, ctor, nullptr, nullptr, nullptr),
                                        e_->GetMethodID(_Parser, "buildRootVarSet", "()Lcom/quen/vantrel/xpl/CVariableSet;"));
    ASSERT_NE(root, nullptr);

    // Before open: null.
    jvmtest::expectNoException(e_);
    jobject unopened = e_->NewObject(_Parser, ctor, e_->NewStringUTF("1"), nullptr, nullptr);
    // Without open there is no native parser to ask, and the answer is null instead of a Result
    // carrying an error.
    EXPECT_EQ(e_->CallObjectMethod(unopened, parse), nullptr);

    jvmtest::expectNoException(e_);
    jobject expr = e_->NewObject(_Parser, ctor, e_->NewStringUTF("1+2"), e_->NewStringUTF("t"), nullptr);
    e_->CallVoidMethod(expr, open, JNI_FALSE);
    jvmtest::expectNoException(e_);
    EXPECT_TRUE(seen(e_, e_->CallObjectMethod(expr, parse)).ok);
    Seen three = seen(e_, e_->CallObjectMethod(expr, execE, nullptr, root));
    EXPECT_TRUE(three.ok);
    ASSERT_NE(three.value, nullptr);
    EXPECT_EQ(three.value->getType(), Any::kInt32);
    // The parsed expression keeps its type: 1+2 comes back as the integer 3, not as text.
    EXPECT_EQ(three.value->getInt32(), 3);
    e_->CallVoidMethod(expr, close);

    jvmtest::expectNoException(e_);
    jobject bad = e_->NewObject(_Parser, ctor, e_->NewStringUTF("1+"), nullptr, nullptr);
    e_->CallVoidMethod(bad, open, JNI_FALSE);
    jvmtest::expectNoException(e_);
    Seen syntax = seen(e_, e_->CallObjectMethod(bad, parse));
    EXPECT_FALSE(syntax.ok);
    EXPECT_NE(syntax.error, "");
    EXPECT_EQ(syntax.errorType, 1);  // a syntax error
    EXPECT_FALSE(syntax.outNull);
    e_->CallVoidMethod(bad, close);

    jvmtest::expectNoException(e_);
    // Parsed once and run twice. The print depends on n, so the same parse gives one run with
    // output and one without.
    jobject script = e_->NewObject(_Parser, ctor, e_->NewStringUTF("if (n == 1) console.print('hi');"), nullptr, nullptr);
    e_->CallVoidMethod(script, open, JNI_FALSE);
    jvmtest::expectNoException(e_);
    EXPECT_TRUE(seen(e_, e_->CallObjectMethod(script, parseScript)).ok);
    jobject scope = openSet(root);
    jobject one = e_->NewObject(_IntClass, e_->GetMethodID(_IntClass, "<init>", "(I)V"), 1);
    // n goes into a scope below the root, and console is found through that parent.
    e_->CallVoidMethod(scope, m("setVariable", "(Ljava/lang/String;Ljava/lang/Object;)V"), e_->NewStringUTF("n"), one);
    jvmtest::expectNoException(e_);
    Seen hi = seen(e_, e_->CallObjectMethod(script, execS, nullptr, scope));
    EXPECT_TRUE(hi.ok) << hi.error;
    EXPECT_EQ(hi.out, "hi");
    ASSERT_NE(hi.value, nullptr);
    EXPECT_STREQ(hi.value->getString(), "hi");
    jobject two = e_->NewObject(_IntClass, e_->GetMethodID(_IntClass, "<init>", "(I)V"), 2);
    e_->CallVoidMethod(scope, m("setVariable", "(Ljava/lang/String;Ljava/lang/Object;)V"), e_->NewStringUTF("n"), two);
    jvmtest::expectNoException(e_);
    Seen quiet = seen(e_, e_->CallObjectMethod(script, execS, nullptr, scope));
    EXPECT_TRUE(quiet.ok);
    // The "hi" of the first run is not reported again. A later run that adds no output has a null
    // stdout, whereas the silent parser below, on its first run, has "".
    EXPECT_TRUE(quiet.outNull);
    ASSERT_NE(quiet.value, nullptr);
    EXPECT_EQ(quiet.value->getString(), nullptr);
    e_->CallVoidMethod(script, close);
    EXPECT_EQ(jvmtest::takeException(e_), "");

    // A first run that prints nothing: a null text, and "" as its output.
    jobject silent = e_->NewObject(_Parser, ctor, e_->NewStringUTF("var q; q = 1;"), nullptr, nullptr);
    e_->CallVoidMethod(silent, open, JNI_FALSE);
    jvmtest::expectNoException(e_);
    EXPECT_TRUE(seen(e_, e_->CallObjectMethod(silent, parseScript)).ok);
    Seen first = seen(e_, e_->CallObjectMethod(silent, execS, nullptr, scope));
    EXPECT_TRUE(first.ok) << first.error;
    EXPECT_FALSE(first.outNull);
    EXPECT_EQ(first.out, "");
    ASSERT_NE(first.value, nullptr);
    EXPECT_EQ(first.value->getString(), nullptr);
    e_->CallVoidMethod(silent, close);
    EXPECT_EQ(jvmtest::takeException(e_), "");
    closeSet(scope);
    closeSet(root);
}

TEST_F(XplNativesTest, SetMakesAChildNameDefineChangesTheParents) {
    jobject parent = openSet(nullptr);
    jobject child = openSet(parent);
    jmethodID set = m("setVariable", "(Ljava/lang/String;Ljava/lang/Object;)V");
    jmethodID def = m("defineVariable", "(Ljava/lang/String;Ljava/lang/Object;)V");
    // Boxes an int as a java.lang.Integer. As it runs before each call it feeds, its check also
    // catches an exception left by the call before.
    auto boxed = [&](int v) {
        jvmtest::expectNoException(e_);
        return e_->NewObject(_IntClass, e_->GetMethodID(_IntClass, "<init>", "(I)V"), v);
    };
    e_->CallVoidMethod(parent, set, e_->NewStringUTF("x"), boxed(1));
    // The child has no x of its own, so define finds the parent's and changes it from 1 to 5. The
    // set below then gives the child its own x with 7 and leaves the parent at 5.
    e_->CallVoidMethod(child, def, e_->NewStringUTF("x"), boxed(5));
    EXPECT_EQ(locals(child), std::vector<std::string>{});
    EXPECT_EQ(getCVariableSet(e_, parent)->get("x")->getInt32(), 5);
    e_->CallVoidMethod(child, set, e_->NewStringUTF("x"), boxed(7));
    EXPECT_EQ(locals(child), std::vector<std::string>{"x"});
    EXPECT_EQ(getCVariableSet(e_, parent)->get("x")->getInt32(), 5);
    jobject got = e_->CallObjectMethod(child, m("getVariable", "(Ljava/lang/String;)Ljava/lang/Object;"), e_->NewStringUTF("x"));
    ASSERT_NE(got, nullptr);
    jvmtest::expectNoException(e_);
    // The nearest scope wins: the child's 7 hides the parent's 5, and it returns to Java as an
    // Integer.
    EXPECT_EQ(e_->CallIntMethod(got, e_->GetMethodID(_IntClass, "intValue", "()I")), 7);
    EXPECT_EQ(jvmtest::takeException(e_), "");
    closeSet(child);
    closeSet(parent);
}

TEST_F(XplNativesTest, RegisterPrototypeNames) {
    jobject parser = e_->NewObject(_Parser, e_->GetMethodID(_Parser, "<init>", "(Ljava/lang/String;Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V"), nullptr, nullptr, nullptr);
    jmethodID reg = e_->GetMethodID(_Parser, "registerPrototype", "(Ljava/lang/Class;)V");
    // A top-level class is registered with the last part of its package, as el.Outer, and a nested
    // one by its simple name, Inner. The registry is asked by number, so each id must match the
    // one its test class carries.
    struct Case {
        const char* cls;
        int id;
        const char* name;
    } cases[] = {
        {"jtest.el.Outer", 20901, "el.Outer"},
        {"jtest.el.Outer$Inner", 20902, "Inner"},
    };
    for (const Case& c : cases) {
        jclass k = jvmtest::loadClass(e_, c.cls);
        ASSERT_NE(k, nullptr) << c.cls;
        e_->CallVoidMethod(parser, reg, k);
        EXPECT_EQ(jvmtest::takeException(e_), "") << c.cls;
        const char* name = ScriptObjectRegistry::findObjectName(c.id);
        ASSERT_NE(name, nullptr) << c.cls;
        EXPECT_STREQ(name, c.name);
    }
    // No objectID: nothing registered, nothing thrown.
    e_->CallVoidMethod(parser, reg, jvmtest::loadClass(e_, "jtest.el.Outer$NoId"));
    jvmtest::expectNoException(e_);
    e_->CallVoidMethod(parser, reg, nullptr);
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

TEST(ScriptRunLockTest, NestedRunOnOneThreadIsRefusedOthersWait) {
    std::atomic<bool> otherHeld{false};
    // Wrapped in an optional so that the lock can be released in the middle of the test instead of
    // at its end.
    std::optional<ScriptRunLock> outer;
    outer.emplace();
    ASSERT_TRUE(outer->held());
    {
        ScriptRunLock nested;
        // The refused lock is destroyed at the end of this block, and that must not release what
        // the outer one holds.
        EXPECT_FALSE(nested.held());
    }
    // The refused attempt left the lock with the outer run.
    std::thread t([&] {
        ScriptRunLock other;
        otherHeld = other.held();
    });
    // This holds whatever the timing, since the thread has either not started yet or is waiting
    // for the lock. It must stay non-fatal: leaving the test with an unjoined thread would end the
    // whole process.
    EXPECT_FALSE(otherHeld.load());
    // The release has to come before the join, otherwise each thread would wait for the other.
    outer.reset();
    t.join();
    EXPECT_TRUE(otherHeld.load());
    // With both earlier holders gone, this thread can take the lock again, so its first run left
    // no mark that would refuse a later one.
    ScriptRunLock after;
    EXPECT_TRUE(after.held());
}

}  // namespace
