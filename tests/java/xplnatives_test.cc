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
#include "java/xplnatives.h"
#include "object/any.h"
#include "tests/java/jvmfixture.h"
#include "xpl/varset.h"

namespace {

using jvmtest::JvmFixture;

class XplNativesTest : public JvmFixture {
  protected:
    jmethodID m(const char* name, const char* sig) {
        jmethodID id = e_->GetMethodID(_CVariableSet, name, sig);
        EXPECT_NE(id, nullptr) << name;
        return id;
    }
    // A new open CVariableSet below `parent` (null: none).
    jobject openSet(jobject parent) {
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
        jstring n = e_->NewStringUTF(name);
        bool r = e_->CallBooleanMethod(s, m("isDefined", "(Ljava/lang/String;)Z"), n);
        EXPECT_EQ(jvmtest::takeException(e_), "");
        return r;
    }
    void call1(jobject s, const char* method, const char* name) {
        jstring n = name ? e_->NewStringUTF(name) : nullptr;
        e_->CallVoidMethod(s, m(method, "(Ljava/lang/String;)V"), n);
        EXPECT_EQ(jvmtest::takeException(e_), "") << method;
    }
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
    jlong ptr(jobject o, const char* field) {
        jclass c = e_->GetObjectClass(o);
        return e_->GetLongField(o, e_->GetFieldID(c, field, "J"));
    }
};

TEST_F(XplNativesTest, ChildScopeSeesItsParentAndChangesOnlyItself) {
    jobject parent = openSet(nullptr);
    call1(parent, "defineVariable", "x");
    jobject child = openSet(parent);
    EXPECT_TRUE(defined(child, "x"));
    EXPECT_EQ(locals(child), std::vector<std::string>{});
    call1(child, "defineVariable", "y");
    call1(child, "defineVariable", "z");
    EXPECT_EQ(locals(child), (std::vector<std::string>{"z", "y"}));
    EXPECT_FALSE(defined(parent, "y"));
    // unset works on the child's own names only.
    call1(child, "unsetVariable", "x");
    EXPECT_TRUE(defined(parent, "x"));
    call1(child, "unsetVariable", "y");
    EXPECT_EQ(locals(child), std::vector<std::string>{"z"});
    e_->CallVoidMethod(child, m("clear", "()V"));
    EXPECT_EQ(locals(child), std::vector<std::string>{});
    EXPECT_TRUE(defined(child, "x"));
    // The child holds its parent's scope past the parent's handle.
    closeSet(parent);
    EXPECT_TRUE(defined(child, "x"));
    closeSet(child);
}

TEST_F(XplNativesTest, NullNameIsLoggedAndClosedHandleAnswersDefaults) {
    jobject s = openSet(nullptr);
    jvmtest::truncateLog();
    call1(s, "defineVariable", nullptr);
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
    AbstractVarSet* set = variableSetOf(e_, s);
    ASSERT_NE(set, nullptr);
    auto* sub = new VarSet(nullptr);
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
    EXPECT_EQ(sub->get("inner")->getType(), Any::kInt32);
}

TEST_F(XplNativesTest, RootScopeAndMultiTypeString) {
    jmethodID root = e_->GetMethodID(_Parser, "buildRootVarSet", "()Lcom/quen/vantrel/xpl/CVariableSet;");
    jobject parser = e_->NewObject(_Parser, e_->GetMethodID(_Parser, "<init>", "(Ljava/lang/String;Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V"), nullptr, nullptr, nullptr);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    jobject r1 = e_->CallObjectMethod(parser, root);
    jobject r2 = e_->CallObjectMethod(parser, root);
    ASSERT_NE(r1, nullptr);
    EXPECT_TRUE(defined(r1, "console"));
    // Each call makes a new scope.
    call1(r1, "defineVariable", "mine");
    EXPECT_FALSE(defined(r2, "mine"));

    jobject child = openSet(r1);
    jobject mts = e_->NewObject(_mtsClass, e_->GetMethodID(_mtsClass, "<init>", "(ILjava/lang/String;)V"),
                                6, e_->NewStringUTF("42"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    jmethodID def = e_->GetMethodID(
        _Parser, "defineMtsString",
        "(Lcom/quen/vantrel/xpl/AbstractVariableSet;Ljava/lang/String;Lcom/quen/vantrel/MultiTypeString;)V");
    // Defined in the child even though the root has the name.
    e_->CallVoidMethod(parser, def, child, e_->NewStringUTF("mine"), mts);
    e_->CallVoidMethod(parser, def, nullptr, e_->NewStringUTF("lost"), mts);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(locals(child), std::vector<std::string>{"mine"});
    Any* v = variableSetOf(e_, child)->get("mine");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getType(), Any::kString);
    EXPECT_EQ(v->getMtsType(), 6);
    EXPECT_STREQ(v->getString(), "42");
    EXPECT_EQ(variableSetOf(e_, r1)->get("mine")->getType(), Any::kNull);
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
    EXPECT_NE(ptr(p, "_nativePtrTraceout"), 0);
    e_->CallVoidMethod(p, e_->GetMethodID(_Parser, "close", "(J)V"), ptr(p, "_nativePtr"));
    e_->CallVoidMethod(p, e_->GetMethodID(_Parser, "close", "(J)V"), jlong{0});
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

TEST_F(XplNativesTest, TestExpandIsBoundAndAnswersNull) {
    jmethodID t = e_->GetStaticMethodID(_StringsClass, "testExpand", "(Ljava/lang/String;)Ljava/lang/String;");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(e_->CallStaticObjectMethod(_StringsClass, t, e_->NewStringUTF("<?1?>")), nullptr);
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

TEST(ScriptRunLockTest, NestedRunOnOneThreadIsRefusedOthersWait) {
    std::atomic<bool> otherHeld{false};
    std::optional<ScriptRunLock> outer;
    outer.emplace();
    ASSERT_TRUE(outer->held());
    {
        ScriptRunLock nested;
        EXPECT_FALSE(nested.held());
    }
    // The refused attempt left the lock with the outer run.
    std::thread t([&] {
        ScriptRunLock other;
        otherHeld = other.held();
    });
    EXPECT_FALSE(otherHeld.load());
    outer.reset();
    t.join();
    EXPECT_TRUE(otherHeld.load());
    ScriptRunLock after;
    EXPECT_TRUE(after.held());
}

}  // namespace
