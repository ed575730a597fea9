// The enumeration, search-helper and change-helper natives, driven from Java
// over native results, filters and a provider's listener registrations.

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dir/searchhelper.h"
#include "java/javaspi.h"
#include "object/enumeration.h"
#include "tests/dir/spifixture.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;
using spifix::RecordingDirListener;
using spifix::TestSPI;

// Checks the natives behind the Java enumeration, search-helper and change-helper classes. A test
// builds a native object, wraps it in its Java counterpart and lets static Java methods of the
// loaded Results class use it; they answer with one string that is compared whole. What matters
// beyond the answers is who owns the native object: some wrappers free it, others are merely
// detached from one on the test's stack. The change-helper tests add a recording listener to this
// fixture, so what Java reports comes back as a list of event strings.
class EnumerationsTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so this one must
        // stop by itself before it uses the environment.
        if (HasFatalFailure()) return;
        cls_ = jvmtest::loadClass(e_, "jtest.spi.Results");
        ASSERT_NE(cls_, nullptr) << jvmtest::takeException(e_);
    }
    // A static String method of Results with one object argument.
    std::string call(const char* name, const char* argClass, jobject arg) {
        // With kEnum as argClass this gives
        // "(Lcom/quen/vantrel/DirectoryEnumeration;)Ljava/lang/String;", so argClass must be in
        // the slash form.
        std::string sig = std::string("(L") + argClass + ";)Ljava/lang/String;";
        jvmtest::expectNoException(e_);
        jmethodID m = e_->GetStaticMethodID(cls_, name, sig.c_str());
        EXPECT_NE(m, nullptr) << name;
        // A failed lookup leaves a Java error pending. Taking it here keeps it from upsetting the
        // next JNI call, and its text becomes the answer.
        if (!m) return jvmtest::takeException(e_);
        jobject s = e_->CallStaticObjectMethod(cls_, m, arg);
        std::string thrown = jvmtest::takeException(e_);
        // An exception becomes part of the answer, so a failed comparison shows what Java threw
        // instead of an empty string.
        return thrown.empty() ? jvmtest::str(e_, s) : "threw " + thrown;
    }
    // The caller owns the entry: release() hands it to an enumeration's append, get() lends it to
    // SearchHelper::set.
    std::unique_ptr<DirNameEntry> entry(const char* text) {
        return std::unique_ptr<DirNameEntry>(DirNameEntry::createFromString(text, nullptr));
    }
    Attributes* os(const char* value) {
        auto* a = new Attributes();
        a->addAttribute("os", new Any(value), 0);
        return a;
    }
    // Java holds native pointers as a long; going through intptr_t keeps the cast valid where
    // pointers are narrower than 64 bits.
    jlong ptr(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }

    jclass cls_ = nullptr;
};

constexpr const char* kEnum = "com/quen/vantrel/DirectoryEnumeration";
constexpr const char* kClassEnum = "com/quen/vantrel/ClassEnumeration";
constexpr const char* kHelper = "com/quen/vantrel/SearchHelper";

TEST_F(EnumerationsTest, JavaWalksTheNativeResults) {
    // Made with new because the Java object takes it over and frees it on closing; a list on the
    // stack would not survive that.
    auto* results = new DirectoryEnumeration();
    results->append(entry("host:name=\"a\"").release(), os("linux"), new Acl("u`a"));
    results->append(entry("host:name=\"b\"").release(), nullptr, nullptr);
    jobject j = makeDirectoryEnumeration(e_, results);
    ASSERT_NE(j, nullptr);
    // The walk closes it: the Java object owns the native list.
    EXPECT_EQ(call("walk", kEnum, j),
              "host:name=\"a\"|{os=linux}|u`a\nhost:name=\"b\"|null|null\n");
    // The list is already gone here, so the Java object has to answer from its closed state and
    // not touch the old pointer.
    EXPECT_EQ(call("empty", kEnum, j), "false|null|null|null");
    EXPECT_EQ(makeDirectoryEnumeration(e_, nullptr), nullptr);

    auto* classes = new ClassEnumeration();
    classes->append("host");
    // A character of four UTF-8 bytes. JNI's modified UTF-8 would write it as two three-byte
    // surrogates, so it comes back unchanged only if both directions convert properly.
    classes->append("\xF0\x9F\x98\x80");
    jobject c = makeClassEnumeration(e_, classes);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(call("walk", kClassEnum, c), "host\n\xF0\x9F\x98\x80\n");
    EXPECT_EQ(call("empty", kClassEnum, c), "false|null");
}

TEST_F(EnumerationsTest, AppendPassesTheSearchsAttributeFilters) {
    // On the stack, unlike the walk test: the Java object must be detached with nativeClose before
    // this goes away, and must never free it.
    DirectoryEnumeration results;
    SearchHelper helper;
    ASSERT_EQ(helper.set(entry("host:os=\"linux\"").get(), nullptr), 0);
    results.setFilter(&helper);
    jobject j = makeDirectoryEnumeration(e_, &results);
    jmethodID append = e_->GetMethodID(
        _DirectoryEnumerationClass, "append",
        "(Lcom/quen/vantrel/DirNameEntry;Lcom/quen/vantrel/Attributes;Lcom/quen/vantrel/Acl;)V");
    jmethodID mkEntry = e_->GetStaticMethodID(
        cls_, "entry", "(Ljava/lang/String;Ljava/lang/String;)Lcom/quen/vantrel/DirNameEntry;");
    jmethodID mkAttrs =
        e_->GetStaticMethodID(cls_, "attrs", "(Ljava/lang/String;)Lcom/quen/vantrel/Attributes;");
    // Appends host:name="<name>" from Java; a null osValue passes null for the attributes.
    auto add = [&](const char* name, const char* osValue) {
        jobject en =
            e_->CallStaticObjectMethod(cls_, mkEntry, newJString(e_, "host"), newJString(e_, name));
        jvmtest::expectNoException(e_);
        jobject at =
            osValue ? e_->CallStaticObjectMethod(cls_, mkAttrs, newJString(e_, osValue)) : nullptr;
        jvmtest::expectNoException(e_);
        e_->CallVoidMethod(j, append, en, at, nullptr);
        // An entry the filter refuses is dropped silently, so no exception is expected for it
        // either.
        EXPECT_EQ(jvmtest::takeException(e_), "");
    };
    add("a", "linux");
    add("b", "win");    // fails the filter: not appended
    add("c", nullptr);  // no value at all: fails too
    EXPECT_EQ(results.getCount(), 1);
    ASSERT_TRUE(results.next());
    EXPECT_EQ(spifix::text(results.getName()), "host:name=\"a\"");

    // An enumeration outside a search takes every entry.
    results.setFilter(nullptr);
    // The same kind of entry as "c", without attributes; with no filter set it gets in and the
    // count goes from 1 to 2.
    add("d", nullptr);
    EXPECT_EQ(results.getCount(), 2);
    // Detached by the search's end: nothing more reaches the native list.
    e_->CallVoidMethod(j, e_->GetMethodID(_DirectoryEnumerationClass, "nativeClose", "()V"));
    EXPECT_EQ(call("empty", kEnum, j), "false|null|null|null");
    EXPECT_EQ(results.getCount(), 2);
}

TEST_F(EnumerationsTest, SearchHelperAnswers) {
    struct Case {
        const char* component;  // null: a helper with no filter at all
        const char* attributeList;
        // In the first row the filter wants os=linux, so win, a null name and a null value fail,
        // and the list "os" refuses cpu. The third row has no attribute condition, so the four
        // attribute questions are all true. The last row fails on class alone: attribute answers
        // do not depend on the class.
        const char* answers;
    } cases[] = {
        // class, null class, os=linux, os=win, null name, null value,
        // add os, add cpu, add null
        {"host:os=\"linux\"", "os", "true false true false false false true false false"},
        {"host:os=<lin.*>", nullptr, "true false true false false false true true false"},
        {"<h.*>:", nullptr, "true false true true true true true true false"},
        {"other:", "cpu", "false false true true true true false true false"},
    };
    for (const Case& c : cases) {
        SearchHelper helper;
        ASSERT_EQ(helper.set(entry(c.component).get(), c.attributeList), 0) << c.component;
        jobject j = makeSearchHelperShadow(e_, &helper);
        EXPECT_EQ(call("ask", kHelper, j), c.answers) << c.component;
    }
    // Once the search has ended the helper answers nothing.
    jobject none = makeSearchHelperShadow(e_, nullptr);
    // Unlike the enumeration maker, a null pointer gives a usable Java object here, and it says
    // false even where an unfiltered helper says true.
    EXPECT_EQ(call("ask", kHelper, none), "false false false false false false false false false");
}

TEST_F(EnumerationsTest, ExecProcessReturnsAtOnce) {
    e_->CallStaticVoidMethod(cls_, e_->GetStaticMethodID(cls_, "execProcess", "()V"));
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

class ChangeHelperTest : public EnumerationsTest {
  protected:
    void SetUp() override {
        EnumerationsTest::SetUp();
        if (HasFatalFailure()) return;
        // Registration comes before listen, which needs the id of this entry.
        le_ = ListenerEntry::registerListener(nullptr, nullptr, &rec_, nullptr);
        std::unique_ptr<DirNameEntry> listened(DirNameEntry::createFromString("host:", nullptr));
        DirectoryObject parent("Dparent", nullptr);
        ASSERT_EQ(spi_.listen(nullptr, &parent, listened.get(), le_->_id), 0);
        jclass c = e_->FindClass("com/quen/vantrel/DirectoryChangeHelper");
        // The Java object gets the native helper as a long and is the one to release it, through
        // close.
        helper_ =
            e_->NewObject(c, e_->GetMethodID(c, "<init>", "(J)V"), ptr(spi_.getChangeHelper()));
        ASSERT_NE(helper_, nullptr);
    }
    void TearDown() override {
        // Null when SetUp stopped early; then there is nothing to close.
        if (helper_) {
            // Releases the native helper (a second release would be a double free).
            jclass c = e_->FindClass("com/quen/vantrel/DirectoryChangeHelper");
            e_->CallVoidMethod(helper_, e_->GetMethodID(c, "close", "()V"));
            jvmtest::expectNoException(e_);
            e_->CallVoidMethod(helper_, e_->GetMethodID(c, "close", "()V"));
        }
        ListenerEntry::unregisterListener(&rec_);
        DirectorySPI::closeListenersOnLost(nullptr);
        EnumerationsTest::TearDown();
    }
    using Events = std::vector<std::string>;
    // Returns just the events this report added: with three recorded before and five after, the
    // last two. The events must have arrived by the time the Java call returns, as nothing waits
    // for them.
    Events report(const char* what) {
        size_t before = rec_.events().size();
        jvmtest::expectNoException(e_);
        jmethodID m = e_->GetStaticMethodID(
            cls_, "report", "(Lcom/quen/vantrel/DirectoryChangeHelper;Ljava/lang/String;)V");
        e_->CallStaticVoidMethod(cls_, m, helper_, newJString(e_, what));
        EXPECT_EQ(jvmtest::takeException(e_), "") << what;
        Events all = rec_.events();
        return Events(all.begin() + static_cast<long>(before), all.end());
    }

    TestSPI spi_;
    RecordingDirListener rec_;
    ListenerEntry* le_ = nullptr;
    jobject helper_ = nullptr;
};

using Events = std::vector<std::string>;

TEST_F(ChangeHelperTest, SingleReports) {
    EXPECT_EQ(report("single"), (Events{"add:host:name=\"a\":u`a", "mod:host:name=\"a\":null",
                                        "del:host:name=\"a\""}));
}

TEST_F(ChangeHelperTest, BatchReports) {
    jvmtest::truncateLog();
    struct Case {
        const char* what;
        Events events;
        const char* logLine;  // null: none expected
    } cases[] = {
        {"addNoAcls", {"add:host:name=\"a\":null", "add:host:name=\"b\":null"}, nullptr},
        // Different lengths: the line, then the shortest array's count.
        {"addShortAcls",
         {"add:host:name=\"a\":u`1", "add:host:name=\"b\":u`2"},
         "Logic Error: AddMulti was passed different sized arrays"},
        {"addShortAttributes",
         {"add:host:name=\"a\":u`1"},
         "Logic Error: AddMulti was passed different sized arrays"},
        {"modify", {"mod:host:name=\"a\":u`1", "mod:host:name=\"b\":null"}, nullptr},
        {"modifyShort",
         {"mod:host:name=\"a\":u`1"},
         "Logic Error: ModifyMulti was passed different sized arrays"},
        {"modifyNull", {}, "Logic Error: ModifyMulti was passed a null array"},
        {"delete", {"del:host:name=\"a\"", "del:host:name=\"b\""}, nullptr},
        {"deleteShort",
         {"del:host:name=\"a\""},
         "Logic Error: DeleteMulti was passed different sized arrays"},
        // A null element stops the whole batch.
        {"deleteNullEntry", {}, "Logic Error: DirNameEntry was null in DeleteMulti call."},
        {"deleteNullAttributes", {}, "Logic Error: Attributes was null in DeleteMulti call."},
        {"empty", {}, nullptr},
        {"nullArrays", {}, "Logic Error: DeleteMulti was passed a null array"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so a line logged by an earlier one cannot satisfy a later one.
        jvmtest::truncateLog();
        EXPECT_EQ(report(c.what), c.events) << c.what;
        std::string log = jvmtest::readLog();
        // An expected line may stand anywhere in the log; without one, no "Logic Error" at all may
        // appear. That separates "empty", which is silent, from "nullArrays", which logs; neither
        // yields events.
        if (c.logLine)
            EXPECT_NE(log.find(c.logLine), std::string::npos) << c.what << ": " << log;
        else
            EXPECT_EQ(log.find("Logic Error"), std::string::npos) << c.what << ": " << log;
    }
}

TEST_F(ChangeHelperTest, ZeroPointerReportsNothing) {
    jclass c = e_->FindClass("com/quen/vantrel/DirectoryChangeHelper");
    // TearDown closes the helper twice more, so closing has to stay harmless however often it is
    // repeated.
    e_->CallVoidMethod(helper_, e_->GetMethodID(c, "close", "()V"));
    for (const char* what : {"single", "addNoAcls", "modify", "delete"})
        EXPECT_EQ(report(what), Events{}) << what;
}

}  // namespace
