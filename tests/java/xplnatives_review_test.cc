// Scripts run from Java, seen from Java: what a Result carries for the
// expander, the template runner and the Parser's runs over a scope, runs
// started inside a run, and the sub-scope and value natives of CVariableSet.

#include <jni.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "java/classcache.h"
#include "java/scriptbridge.h"
#include "java/xplnatives.h"
#include "object/any.h"
#include "object/translatable.h"
#include "tests/java/jvmfixture.h"
#include "xpl/varset.h"

namespace {

using jvmtest::JvmFixture;

// Arguments are a Principal and the scope. JParser::run uses this one signature for both
// executeExpression and executeScript, so a change to either Java method must be matched here or
// the id lookup fails at run time.
const char* const kRunSig =
    "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/xpl/AbstractVariableSet;)"
    "Lcom/quen/vantrel/xpl/Result;";
// In order: Principal, source name, text, scope, parseOnly, secondMode, trace level. The two
// booleans sit side by side, so swapping them would still match the signature and go unnoticed by
// the lookup.
const char* const kExpandSig =
    "(Lcom/quen/vantrel/Principal;Ljava/lang/String;Ljava/lang/String;"
    "Lcom/quen/vantrel/xpl/AbstractVariableSet;ZZI)Lcom/quen/vantrel/xpl/Result;";

// A Result read through its getters.
struct Outcome {
    // The defaults describe a failed run without a value, which is what a caller sees when
    // outcome() is handed a null Result.
    bool ok = false;
    // Set from the Java object alone, so it can be true while value is null, when the CAny has no
    // native reference behind it.
    bool hasValue = false;
    Any* value = nullptr;  // the CAny's native value
    std::string error;     // the Error's message, "" for none
    int code = 0;
    std::string where;  // source name of the first traceback entry
    // nullopt stands for a Java null and "" for an empty Java string. The tests depend on the
    // difference: a trace that was never asked for is null, one that recorded nothing is empty.
    std::optional<std::string> out, trace;
};

std::optional<std::string> optText(JNIEnv* e, jobject s) {
    if (!s) return std::nullopt;
    return jvmtest::str(e, s);
}

// Reads everything in one go, so a test can check plain C++ fields afterwards. The null check is
// an EXPECT followed by a return because gtest's ASSERT macros need a function that returns void.
Outcome outcome(JNIEnv* e, jobject r) {
    Outcome o;
    EXPECT_NE(r, nullptr);
    if (!r) return o;
    // Calls a getter that takes no arguments and returns an object. The exception check comes
    // first because JNI does not allow a method lookup or call while an exception is pending.
    auto get = [&](jobject on, jclass c, const char* name, const char* sig) {
        jvmtest::expectNoException(e);
        return e->CallObjectMethod(on, e->GetMethodID(c, name, sig));
    };
    jvmtest::expectNoException(e);
    o.ok = e->CallBooleanMethod(r, e->GetMethodID(_Result, "isOk", "()Z"));
    jobject v = get(r, _Result, "getValue", "()Lcom/quen/vantrel/Any;");
    o.hasValue = v != nullptr;
    if (v) {
        jvmtest::expectNoException(e);
        ObjRef* ref = handleObjRef(e, v, _CAny_nativePtr);
        // The pointer is borrowed from the Java handle: Outcome has no destructor that gives it
        // back, so nobody may delete it. The cast is unchecked and relies on a CAny's reference
        // pointing at an Any.
        o.value = ref ? static_cast<Any*>(ref->get()) : nullptr;
    }
    jobject err = get(r, _Result, "getError", "()Lcom/quen/vantrel/xpl/Error;");
    if (err) {
        o.error = jvmtest::str(e, get(err, _Error, "getMessage", "()Ljava/lang/String;"));
        o.code = e->CallIntMethod(err, e->GetMethodID(_Error, "getCode", "()I"));
        auto tb = static_cast<jobjectArray>(
            get(err, _Error, "getTraceback", "()[Lcom/quen/vantrel/xpl/Location;"));
        jvmtest::expectNoException(e);
        // A missing or empty traceback leaves where as "", so a test that expects a source name
        // then fails on the comparison rather than on an array access.
        if (tb && e->GetArrayLength(tb) > 0)
            o.where = jvmtest::str(e, get(e->GetObjectArrayElement(tb, 0), _Location,
                                          "getSourceName", "()Ljava/lang/String;"));
    }
    o.out = optText(e, get(r, _Result, "getStdout", "()Ljava/lang/String;"));
    o.trace = optText(e, get(r, _Result, "getTrace", "()Ljava/lang/String;"));
    EXPECT_EQ(jvmtest::takeException(e), "");
    return o;
}

// How many names the set has of its own.
int localNames(const AbstractVarSet* set) {
    // The array ends with a null pointer, and both the array and the names in it belong to the
    // caller. A null set counts as 0 names.
    char** names = set ? set->getLocalVariables() : nullptr;
    int n = 0;
    while (names && names[n]) free(names[n++]);
    free(names);
    return n;
}

std::string textOf(const Outcome& o) {
    // The two placeholder texts keep a missing value apart from a value whose text is null. They
    // also avoid building a std::string from a null pointer, which is undefined behaviour.
    if (!o.value) return "<no value>";
    const char* s = o.value->getString();
    return s ? s : "<null text>";
}

// A Java Parser, opened; closed with the object.
class JParser {
  public:
    // A null code or source is passed on as a Java null, not as an empty string. Tests pass both
    // as null when they need a Parser just to call a method on it. The constructor's variable set
    // is null too, since run() supplies the scope.
    JParser(JNIEnv* e, const char* code, const char* source, bool templateMode = false) : e_(e) {
        jvmtest::expectNoException(e);
        p_ = e->NewObject(_Parser,
                          e->GetMethodID(_Parser, "<init>",
                                         "(Ljava/lang/String;Ljava/lang/String;"
                                         "Lcom/quen/vantrel/xpl/AbstractVariableSet;)V"),
                          code ? e->NewStringUTF(code) : nullptr,
                          source ? e->NewStringUTF(source) : nullptr, nullptr);
        e->CallVoidMethod(p_, e->GetMethodID(_Parser, "open", "(Z)V"),
                          templateMode ? JNI_TRUE : JNI_FALSE);
        EXPECT_EQ(jvmtest::takeException(e), "");
    }
    // Closing here means a test that leaves early through a failed ASSERT still closes its parser.
    // Checks stand on both sides of the call so that a pending exception is not carried into it or
    // out of it.
    ~JParser() {
        jvmtest::expectNoException(e_);
        e_->CallVoidMethod(p_, e_->GetMethodID(_Parser, "close", "()V"));
        jvmtest::expectNoException(e_);
    }
    // A copy would hold the same Java object, and close would then be called on it twice.
    JParser(const JParser&) = delete;
    JParser& operator=(const JParser&) = delete;

    // parse, parseScript or parseJSON.
    Outcome call(const char* method) {
        jvmtest::expectNoException(e_);
        // The method is picked by name, which works because all three take no arguments and return
        // a Result.
        return outcome(e_, e_->CallObjectMethod(
                               p_, e_->GetMethodID(_Parser, method, "()Lcom/quen/vantrel/xpl/Result;")));
    }
    // The principal is passed as null. The tests pair parse with expression = true and parseScript
    // with the default, and they parse before they run.
    Outcome run(jobject scope, bool expression = false) {
        jmethodID m = e_->GetMethodID(_Parser, expression ? "executeExpression" : "executeScript",
                                      kRunSig);
        return outcome(e_, e_->CallObjectMethod(p_, m, nullptr, scope));
    }
    void setLogLevel(int level) {
        e_->CallVoidMethod(p_, e_->GetMethodID(_Parser, "setLogLevel", "(I)V"), level);
    }
    // The Java object is closed when this JParser goes out of scope, so the result should not be
    // used beyond that.
    jobject get() const { return p_; }

  private:
    JNIEnv* e_;
    jobject p_;
};

class XplReviewTest : public JvmFixture {
  protected:
    // Sets are closed in the order they were kept, which puts a parent before the children opened
    // on it. This has to come before the base TearDown, while e_ can still be used.
    void TearDown() override {
        for (jobject s : sets_) {
            e_->CallVoidMethod(s, e_->GetMethodID(_CVariableSet, "close", "()V"));
            jvmtest::expectNoException(e_);
        }
        JvmFixture::TearDown();
    }
    // A wrong name or signature makes GetMethodID return null and leave a Java exception pending.
    // The EXPECT names the method, which makes the failure easier to place.
    jmethodID m(const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        jmethodID id = e_->GetMethodID(_CVariableSet, name, sig);
        EXPECT_NE(id, nullptr) << name;
        return id;
    }
    // Registers the set for closing in TearDown. Null passes through unregistered, so the caller
    // can still test the result itself.
    jobject keep(jobject set) {
        if (set) sets_.push_back(set);
        return set;
    }
    jobject root() {
        // This parser is closed as the function returns, after the set has been built and kept.
        // The root set therefore goes on being used after its parser is closed.
        JParser p(e_, nullptr, nullptr);
        return keep(e_->CallObjectMethod(
            p.get(), e_->GetMethodID(_Parser, "buildRootVarSet",
                                     "()Lcom/quen/vantrel/xpl/CVariableSet;")));
    }
    // A null parent opens a set with no chain above it, which the sub-scope tests use to keep root
    // names out of the way.
    jobject openSet(jobject parent) {
        jobject s = e_->NewObject(_CVariableSet, m("<init>", "()V"));
        e_->CallVoidMethod(s, m("open", "(Lcom/quen/vantrel/xpl/CVariableSet;)V"), parent);
        EXPECT_EQ(jvmtest::takeException(e_), "");
        return keep(s);
    }
    jobject boxed(int v) {
        return e_->NewObject(_IntClass, e_->GetMethodID(_IntClass, "<init>", "(I)V"), v);
    }
    void setVariable(jobject set, const char* name, jobject value) {
        e_->CallVoidMethod(set, m("setVariable", "(Ljava/lang/String;Ljava/lang/Object;)V"),
                           e_->NewStringUTF(name), value);
        EXPECT_EQ(jvmtest::takeException(e_), "");
    }
    // Both Java methods share kExpandSig, so scriptlet changes just the name looked up. The source
    // name is fixed as "src", which the failure test later expects in the traceback. A null scope
    // is accepted by this helper and passed on.
    Outcome expand(const char* text, jobject scope, bool parseOnly, bool secondMode,
                   bool scriptlet = false, int traceLevel = 0) {
        jvmtest::expectNoException(e_);
        jmethodID x =
            e_->GetMethodID(_StringsClass, scriptlet ? "expandScriptlet" : "expand", kExpandSig);
        jobject strings = e_->NewObject(_StringsClass, e_->GetMethodID(_StringsClass, "<init>", "()V"));
        return outcome(e_, e_->CallObjectMethod(strings, x, nullptr, e_->NewStringUTF("src"),
                                                e_->NewStringUTF(text), scope,
                                                parseOnly ? JNI_TRUE : JNI_FALSE,
                                                secondMode ? JNI_TRUE : JNI_FALSE, traceLevel));
    }

    std::vector<jobject> sets_;
};

// The expander over a scope: values come from the scope, a failure keeps the
// text expanded before it, parseOnly evaluates nothing.
TEST_F(XplReviewTest, ExpandOverAScope) {
    jobject scope = openSet(root());
    setVariable(scope, "x", boxed(5));
    // With x = 5 the first row gives "a", "5", "b" and 5*2 = "10", so "a5b10". The next two fail
    // at an unfinished expression and at an unknown name, keeping "a5b" and "a". With parseOnly
    // the good text yields "a", without the "b" after the expression, and a syntax error is still
    // reported.
    struct Case {
        const char* text;
        bool parseOnly;
        bool ok;
        const char* value;
    } cases[] = {
        {"a<?x?>b<?x*2?>", false, true, "a5b10"},
        {"a<?x?>b<?1+", false, false, "a5b"},
        {"a<?nothing.here?>b", false, false, "a"},
        {"a<?x?>b", true, true, "a"},
        {"a<?1+?>b", true, false, "a"},
    };
    for (const Case& c : cases) {
        Outcome o = expand(c.text, scope, c.parseOnly, false);
        EXPECT_EQ(o.ok, c.ok) << c.text;
        // An error message must be present exactly when ok is false, so a failure without a
        // message is caught as well as a message on success.
        EXPECT_EQ(o.error.empty(), c.ok) << c.text << ": " << o.error;
        EXPECT_EQ(textOf(o), c.value) << c.text;
    }
}

// A template run from Java: text and printed values in order on standard
// output, values from the scope, no value; parseOnly and secondMode change
// nothing; a failure is reported with its place.
TEST_F(XplReviewTest, ExpandScriptletPrintsTheTemplate) {
    jobject scope = openSet(root());
    setVariable(scope, "x", boxed(5));
    // All four flag combinations must give the same output: "a", then 5, then "b".
    for (bool parseOnly : {false, true})
        for (bool second : {false, true}) {
            Outcome o = expand("a<? x ?>b", scope, parseOnly, second, true);
            EXPECT_TRUE(o.ok) << o.error;
            // The text goes to standard output and no CAny comes back, unlike a template run
            // through a Parser, which gives the text as its value too.
            EXPECT_FALSE(o.hasValue);
            EXPECT_EQ(o.out, "a5b") << parseOnly << second;
            // The trace level is 0 here, and the trace is a Java null rather than an empty string.
            EXPECT_EQ(o.trace, std::nullopt);
        }
    Outcome bad = expand("a<? x + ?>b", scope, false, false, true);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error, "");
    EXPECT_EQ(bad.where, "src");
}

// The trace level given reaches the parsers: level 1 shows what a run does,
// a level above every message shows nothing.
TEST_F(XplReviewTest, TraceLevelsReachTheParsers) {
    jobject scope = openSet(root());
    setVariable(scope, "x", boxed(5));
    // Both levels must give a trace object; what differs is whether it has text. At 100 it is ""
    // and not null, hence has_value is asserted before the text is read.
    for (int level : {1, 100}) {
        Outcome x = expand("a<?x?>", scope, false, false, false, level);
        EXPECT_TRUE(x.ok) << x.error;
        ASSERT_TRUE(x.trace.has_value()) << level;
        EXPECT_EQ(x.trace->empty(), level == 100) << level << ": " << *x.trace;

        JParser p(e_, "var z = x;", "t");
        // Set before parsing and running, so both steps are done at the chosen level.
        p.setLogLevel(level);
        EXPECT_TRUE(p.call("parseScript").ok);
        Outcome r = p.run(scope);
        EXPECT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(r.trace.has_value()) << level;
        EXPECT_EQ(r.trace->empty(), level == 100) << level << ": " << *r.trace;
    }
}

// open reads the template flag and the source name ("none-supplied" when
// missing) that errors report.
TEST_F(XplReviewTest, OpenTakesTemplateModeAndSourceName) {
    jobject scope = openSet(root());
    {
        JParser t(e_, "a<? 1+1 ?>b", "tpl", true);
        EXPECT_TRUE(t.call("parseScript").ok);
        Outcome o = t.run(scope);
        EXPECT_TRUE(o.ok) << o.error;
        // The expression gives 2, placed between the literal texts as "a2b". In template mode that
        // text appears on standard output and again as the Result's value.
        EXPECT_EQ(o.out, "a2b");
        EXPECT_EQ(textOf(o), "a2b");
    }
    struct Case {
        const char* source;
        const char* where;
    } cases[] = {{"mine", "mine"}, {nullptr, "none-supplied"}};
    for (const Case& c : cases) {
        // "1+" lacks its right operand, so parse fails without any run and the error's first
        // location carries the source name under test.
        JParser p(e_, "1+", c.source);
        Outcome o = p.call("parse");
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.where, c.where);
    }
}

// Output is reported once: a first run that prints nothing gives a null text
// value and "", and parseJSON gives the document with the output texts.
TEST_F(XplReviewTest, QuietRunsAndJsonDocuments) {
    jobject scope = openSet(root());
    JParser quiet(e_, "var y = 1;", "q");
    EXPECT_TRUE(quiet.call("parseScript").ok);
    Outcome o = quiet.run(scope);
    EXPECT_TRUE(o.ok) << o.error;
    // There is a value object here, but its text is null; had there been no value, textOf would
    // give "<no value>" instead.
    EXPECT_EQ(textOf(o), "<null text>");
    EXPECT_EQ(o.out, "");

    JParser doc(e_, "{\"a\": [1, 2]}", "j");
    Outcome d = doc.call("parseJSON");
    EXPECT_TRUE(d.ok);
    ASSERT_NE(d.value, nullptr);
    // A JSON document comes back as a reference to a native object, not as text. The ASSERT before
    // this keeps a missing value from being dereferenced.
    EXPECT_EQ(d.value->getType(), Any::kReference);
    EXPECT_EQ(d.out, "");
    JParser broken(e_, "{\"a\": ", "j");
    Outcome b = broken.call("parseJSON");
    EXPECT_FALSE(b.ok);
    // The input stops before the value of "a". A failed parseJSON gives no value at all, whereas a
    // failed expansion keeps the text it had so far.
    EXPECT_FALSE(b.hasValue);
}

// A run refused because this thread already runs one is an error Result of
// its own: the parser is left as it was, and runs once the outer run is over.
TEST_F(XplReviewTest, ARefusedNestedRunLeavesTheParserUsable) {
    jobject scope = openSet(root());
    JParser script(e_, "console.print('x');", "s");
    JParser expr(e_, "1+2", "e");
    // Both parsers are made ready before the lock is taken, so what gets refused inside the block
    // is the run and not the parse.
    ASSERT_TRUE(script.call("parseScript").ok);
    ASSERT_TRUE(expr.call("parse").ok);
    {
        // Stands in for a run already going on in this thread. The braces matter: the lock must be
        // released before the same parsers are run again below.
        ScriptRunLock outer;
        ASSERT_TRUE(outer.held());
        for (bool expression : {false, true}) {
            Outcome o = (expression ? expr : script).run(scope, expression);
            EXPECT_FALSE(o.ok) << expression;
            EXPECT_EQ(o.error, kNestedRunText);
        }
    }
    // Neither parser is parsed again. Getting "x" and 1+2 = 3 shows that the refused runs did not
    // use up or reset what had been parsed.
    Outcome s = script.run(scope);
    EXPECT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.out, "x");
    Outcome e = expr.run(scope, true);
    EXPECT_TRUE(e.ok) << e.error;
    ASSERT_NE(e.value, nullptr);
    EXPECT_EQ(e.value->getInt32(), 3);
}

// The real nesting: a script's Java member call that starts a run from Java
// on the running thread gets an error Result, and the script goes on.
TEST_F(XplReviewTest, AScriptsJavaCallStartingARunGetsAnErrorResult) {
    jclass cls = jvmtest::loadClass(e_, "jtest.el.Rerun");
    ASSERT_NE(cls, nullptr) << jvmtest::takeException(e_);
    {
        // The class is registered through a parser that is closed before the script runs, so the
        // registration has to outlast it for the calls on r to work.
        JParser reg(e_, nullptr, nullptr);
        e_->CallVoidMethod(reg.get(),
                           e_->GetMethodID(_Parser, "registerPrototype", "(Ljava/lang/Class;)V"),
                           cls);
        ASSERT_EQ(jvmtest::takeException(e_), "");
    }
    jobject scope = openSet(root());
    // The script reaches the Java object through this variable, and its calls on r are what start
    // the inner runs.
    setVariable(scope, "r", e_->NewObject(cls, e_->GetMethodID(cls, "<init>", "()V")));
    JParser script(e_, "console.print(r.expand()); console.print('|'); console.print(r.run());",
                   "outer");
    ASSERT_TRUE(script.call("parseScript").ok);
    Outcome o = script.run(scope);
    EXPECT_TRUE(o.ok) << o.error;
    // Each inner call returns its ok flag, a colon and the error text, so the output is this
    // string twice with "|" between. Seeing the second half proves that the script went on after
    // the first refusal.
    std::string refused = std::string("false:") + kNestedRunText;
    EXPECT_EQ(o.out, refused + "|" + refused);
    // The lock went with the outer run.
    EXPECT_TRUE(expand("<?1?>", nullptr, false, false).ok);
}

// Both null-name lines, each naming its own form.
TEST_F(XplReviewTest, NullNamesOfBothDefineVariableForms) {
    jobject s = openSet(nullptr);
    // These are JNI's mangled names, where an overloaded native has its argument types appended
    // and "_2" stands for a semicolon.
    const std::string one =
        "LogicError: key is null in "
        "Java_com_quen_vantrel_xpl_CVariableSet_defineVariable__Ljava_lang_String_2";
    // The first text is a prefix of this one, so finding it does not tell the two forms apart. The
    // check on this longer text does, and it must be absent when no value was passed.
    const std::string two = one + "Ljava_lang_Object_2";
    for (bool withValue : {false, true}) {
        // Emptied on each pass, or the line logged by one form could satisfy or spoil the checks
        // made for the other.
        jvmtest::truncateLog();
        if (withValue)
            e_->CallVoidMethod(s, m("defineVariable", "(Ljava/lang/String;Ljava/lang/Object;)V"),
                               nullptr, boxed(1));
        else
            e_->CallVoidMethod(s, m("defineVariable", "(Ljava/lang/String;)V"), nullptr);
        EXPECT_EQ(jvmtest::takeException(e_), "");
        std::string log = jvmtest::readLog();
        EXPECT_NE(log.find(one), std::string::npos) << withValue;
        EXPECT_EQ(log.find(two) != std::string::npos, withValue) << log;
    }
    // Neither refused call may leave a name behind in the set.
    EXPECT_EQ(localNames(getCVariableSet(e_, s)), 0);
}

// defineSubSet puts the sub-scope here; setSubSet replaces an existing name
// where it lives, up the chain, and refuses a name nobody has.
TEST_F(XplReviewTest, SubScopesAreDefinedHereAndSetWhereTheyLive) {
    // The chain is child to parent. a and b stand outside it and differ in v, 1 against 2, so it
    // is clear which one a name leads to.
    jobject parent = openSet(nullptr);
    jobject child = openSet(parent);
    jobject a = openSet(nullptr);
    jobject b = openSet(nullptr);
    setVariable(a, "v", boxed(1));
    setVariable(b, "v", boxed(2));
    const char* sig = "(Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V";
    e_->CallVoidMethod(parent, m("defineSubSet", sig), e_->NewStringUTF("s"), a);
    jvmtest::expectNoException(e_);
    // "s" is not in child but in parent, so the call made on child must replace a with b in
    // parent.
    e_->CallVoidMethod(child, m("setSubSet", sig), e_->NewStringUTF("s"), b);
    jvmtest::expectNoException(e_);
    e_->CallVoidMethod(child, m("setSubSet", sig), e_->NewStringUTF("absent"), b);
    EXPECT_EQ(jvmtest::takeException(e_), "");
    AbstractVarSet* p = getCVariableSet(e_, parent);
    AbstractVarSet* c = getCVariableSet(e_, child);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(c, nullptr);
    // Zero names shows that setSubSet neither made a copy of "s" in child nor created "absent"
    // there.
    EXPECT_EQ(localNames(c), 0);
    // getSubSet hands back a reference object that the caller owns, hence the delete once it has
    // been compared.
    ObjRef* s = p->getSubSet("s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->get(), getCVariableSet(e_, b));
    delete s;
    EXPECT_EQ(p->getSubSet("absent"), nullptr);
    // The handle's set stays with the handle after a refused call.
    EXPECT_EQ(getCVariableSet(e_, b)->get("v")->getInt32(), 2);
}

// defineMtsString keeps the kind as the subtype, a null text as a null
// text, and refuses kinds the native subtype cannot hold.
TEST_F(XplReviewTest, MultiTypeStringKinds) {
    jobject s = openSet(nullptr);
    JParser p(e_, nullptr, nullptr);
    jmethodID def = e_->GetMethodID(_Parser, "defineMtsString",
                                    "(Lcom/quen/vantrel/xpl/AbstractVariableSet;Ljava/lang/String;"
                                    "Lcom/quen/vantrel/MultiTypeString;)V");
    jmethodID mts = e_->GetMethodID(_mtsClass, "<init>", "(ILjava/lang/String;)V");
    // 0xFFFE is the highest kind accepted here, and 0xFFFF just above it is refused. 0x10001 cut
    // to 16 bits would become 1, so it must be refused rather than stored as a different kind.
    struct Case {
        const char* name;
        int kind;
        const char* text;
        bool defined;
    } cases[] = {
        {"top", 0xFFFE, "t", true},
        {"nul", 9, nullptr, true},
        {"reserved", 0xFFFF, "r", false},
        {"wide", 0x10001, "w", false},
    };
    for (const Case& c : cases) {
        jobject v = e_->NewObject(_mtsClass, mts, c.kind, c.text ? e_->NewStringUTF(c.text) : nullptr);
        ASSERT_EQ(jvmtest::takeException(e_), "") << c.name;
        e_->CallVoidMethod(p.get(), def, s, e_->NewStringUTF(c.name), v);
        // A refusal does not raise a Java exception. It shows as the name being absent from the
        // set, which is checked next.
        EXPECT_EQ(jvmtest::takeException(e_), "") << c.name;
        Any* got = getCVariableSet(e_, s)->get(c.name);
        EXPECT_EQ(got != nullptr, c.defined) << c.name;
        // Refused rows end here, and so does a row whose variable is unexpectedly missing, since
        // the checks below dereference got.
        if (!got || !c.defined) continue;
        EXPECT_EQ(got->getType(), Any::kString) << c.name;
        EXPECT_EQ(got->getMtsType(), c.kind) << c.name;
        // EXPECT_STREQ is for rows with a text. A null text must come back as a null pointer, not
        // as "".
        if (c.text)
            EXPECT_STREQ(got->getString(), c.text);
        else
            EXPECT_EQ(got->getString(), nullptr) << c.name;
    }
}

// Each call's own references are dropped: after runs, expansions, reads of a
// map variable and of a sub-scope, only the handles and the script hold uses.
TEST_F(XplReviewTest, CallsGiveBackTheUsesTheyTake) {
    jobject scope = openSet(root());
    AbstractVarSet* set = getCVariableSet(e_, scope);
    ASSERT_NE(set, nullptr);
    // Baseline with the scope's handle already open. Later counts are compared with it, so a use
    // that is not given back shows as a higher number.
    const int before = set->useCount();
    {
        JParser p(e_, "var m = {\"a\": 1};", "u");
        ASSERT_TRUE(p.call("parseScript").ok);
        EXPECT_TRUE(p.run(scope).ok);
        // Checked while the parser is still open, and again after the block: neither a finished
        // run nor a closed parser may keep a use of the scope.
        EXPECT_EQ(set->useCount(), before);
        JParser q(e_, "1", "u");
        ASSERT_TRUE(q.call("parse").ok);
        EXPECT_TRUE(q.run(scope, true).ok);
    }
    EXPECT_EQ(set->useCount(), before);
    EXPECT_TRUE(expand("<?1?>", scope, false, false).ok);
    EXPECT_TRUE(expand("<? 1 ?>", scope, false, false, true).ok);
    EXPECT_EQ(set->useCount(), before);

    // m was left in the scope by the script above. The pointer is read from the set and not
    // deleted here.
    Any* mv = set->get("m");
    ASSERT_NE(mv, nullptr);
    ASSERT_EQ(mv->getType(), Any::kReference);
    Translatable* map = mv->getRef()->get();
    // Taken before getVariable, so the new handle must add exactly one use and closing it must
    // take exactly that one away.
    const int mapUses = map->useCount();
    jobject h = e_->CallObjectMethod(scope, m("getVariable", "(Ljava/lang/String;)Ljava/lang/Object;"),
                                     e_->NewStringUTF("m"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(map->useCount(), mapUses + 1);  // the handle's own
    jvmtest::expectNoException(e_);
    // getVariable is declared to return Object, so close is looked up on the class the object
    // really has.
    e_->CallVoidMethod(h, e_->GetMethodID(e_->GetObjectClass(h), "close", "()V"));
    EXPECT_EQ(map->useCount(), mapUses);

    jobject sub = openSet(nullptr);
    AbstractVarSet* subSet = getCVariableSet(e_, sub);
    e_->CallVoidMethod(scope,
                       m("defineSubSet",
                         "(Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V"),
                       e_->NewStringUTF("s"), sub);
    // Read after defineSubSet, so whatever use the scope holds on the sub-scope is already counted
    // and the next step measures getSubSet alone.
    const int subUses = subSet->useCount();
    jvmtest::expectNoException(e_);
    // Kept like the other sets, because this second handle has a use of its own that TearDown must
    // release.
    jobject got = keep(e_->CallObjectMethod(
        scope, m("getSubSet", "(Ljava/lang/String;)Lcom/quen/vantrel/xpl/AbstractVariableSet;"),
        e_->NewStringUTF("s")));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(subSet->useCount(), subUses + 1);
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

}  // namespace
