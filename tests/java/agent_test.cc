// The agent's natives as the Java agent calls them: stored passwords, login
// checks, host facts, statistics rows, rule-set notices and the rule helper,
// properties listeners and shutdown handlers; domain enrolment, host events,
// the Java asset mapper and configuration-item dispatch.

#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coms/domain.h"
#include "coms/tlsutil.h"
#include "coms/velevent.h"
#include "dir/asset.h"
#include "dir/assetmapper.h"
#include "dir/endpoint.h"
#include "dir/managedconnection.h"
#include "java/agenthelper.h"
#include "java/agentservices.h"
#include "java/sessions.h"
#include "object/ci.h"
#include "object/rule.h"
#include "object/stats.h"
#include "runtime/perf.h"
#include "runtime/properties.h"
#include "tests/dir/netclientfixture.h"
#include "tests/java/jvmfixture.h"
#include "tests/support/domainserver.h"
#include "tests/support/tmpdir.h"

// Calls the agent's static Java natives through JNI and checks what they leave in the host's
// globals, counters and log and at scripted servers on loopback. The fixture turns a class, a
// method name and a signature into a call and converts strings and arrays both ways, so that many
// tests are tables of calls. In the other direction, objects of the jtest.agent classes are
// registered as listeners, helpers and mappers; a recorder gives back what reached it as one text,
// with a mark for the thread it came on. Much of the state is process-wide, so counters are
// compared with a value taken beforehand, and pointers to a test's own objects are withdrawn
// before those objects go.
extern const char* commandPath;

namespace {

using jvmtest::JvmFixture;
using jvmtest::str;
using jvmtest::takeException;

// Overlapping hits count, because the search resumes one character after the last one: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Holds the JNI shorthand the tests share. The helpers that run between steps first check that no
// Java exception is pending: most JNI functions may not be called with one, and a leftover
// exception is then reported close to the step that raised it.
class AgentTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        // The directory's start registers the records' translators.
        Directory::init();
        // Start-up lines are dropped here, so log checks see only what the test itself caused.
        jvmtest::truncateLog();
    }

    // A static method of an agent class (slash form) called with `args`.
    jvalue call(const char* cls, const char* name, const char* sig, char kind, ...) {
        jvmtest::expectNoException(e_);
        jclass c = e_->FindClass(cls);
        // EXPECT instead of ASSERT, because gtest's fatal assertions need a function that returns
        // void. The null class is therefore handled by hand in the next step.
        EXPECT_NE(c, nullptr) << cls;
        jmethodID m = c ? e_->GetStaticMethodID(c, name, sig) : nullptr;
        EXPECT_NE(m, nullptr) << name;
        jvalue r{};
        if (!m) return r;
        // The arguments pass through C varargs with no conversion to the Java signature, so the
        // caller must give the exact type: a J parameter needs static_cast<jlong>(42), since a
        // plain int would be read with the wrong width.
        va_list a;
        va_start(a, kind);
        // `kind` repeats the return type of `sig`, and only void and object results are handled;
        // another letter fails the test and leaves the result zero. An exception thrown by the
        // native stays pending, and the caller has to take it before the next call.
        switch (kind) {
            case 'V': e_->CallStaticVoidMethodV(c, m, a); break;
            case 'L': r.l = e_->CallStaticObjectMethodV(c, m, a); break;
            default: ADD_FAILURE() << kind;
        }
        va_end(a);
        return r;
    }
    // For a null Java argument the tests pass nullptr to the native directly and do not go through
    // here.
    jstring js(const char* text) {
        jvmtest::expectNoException(e_);
        return newJString(e_, text);
    }
    // Runs the constructor that `sig` describes, by default the one without arguments. Unlike
    // call, which takes a slash-form name for FindClass, this goes through the test's own loader
    // and takes dotted names such as jtest.agent.Recorder.
    jobject make(const char* cls, const char* sig = "()V", ...) {
        jclass c = jvmtest::loadClass(e_, cls);
        EXPECT_NE(c, nullptr) << cls << takeException(e_);
        if (!c) return nullptr;
        va_list a;
        va_start(a, sig);
        jobject o = e_->NewObjectV(c, e_->GetMethodID(c, "<init>", sig), a);
        va_end(a);
        return o;
    }
    jclass testClass(const char* cls) { return jvmtest::loadClass(e_, cls); }
    // Asks the recorder's Java method await for its text, with `n` as the entries to wait for and
    // `ms` as the limit. The cast to jlong is needed because the signature says J and the value
    // travels as a vararg. Entries end in a semicolon, so two of them read as
    // "x@helper;y@helper;".
    std::string await(jobject recorder, int n, int ms = 5000) {
        jvmtest::expectNoException(e_);
        jclass c = e_->GetObjectClass(recorder);
        jmethodID m = e_->GetMethodID(c, "await", "(IJ)Ljava/lang/String;");
        return str(e_, e_->CallObjectMethod(recorder, m, n, static_cast<jlong>(ms)));
    }
    // `sig` must be the field's declared type, not the class of `value`; otherwise GetFieldID
    // finds no field and raises NoSuchFieldError.
    void setField(jobject o, const char* name, const char* sig, jobject value) {
        jclass c = e_->GetObjectClass(o);
        e_->SetObjectField(o, e_->GetFieldID(c, name, sig), value);
    }
    // A nullptr in the list becomes a null element of the Java array, which lets a test mix
    // missing names with real ones.
    jobjectArray strings(std::vector<const char*> texts) {
        jobjectArray a = e_->NewObjectArray(static_cast<jsize>(texts.size()), _StringClass, nullptr);
        for (size_t i = 0; i < texts.size(); i++)
            e_->SetObjectArrayElement(a, static_cast<jsize>(i), texts[i] ? js(texts[i]) : nullptr);
        return a;
    }
    // A null array and an empty one both give an empty vector, so tests that must tell them apart
    // compare the reference itself.
    std::vector<std::string> texts(jobject array) {
        jvmtest::expectNoException(e_);
        std::vector<std::string> out;
        if (!array) return out;
        auto a = static_cast<jobjectArray>(array);
        jvmtest::expectNoException(e_);
        for (jsize i = 0; i < e_->GetArrayLength(a); i++)
            out.push_back(str(e_, e_->GetObjectArrayElement(a, i)));
        return out;
    }

    static constexpr const char* kAgent = "com/quen/vantrel/agent/AgentHelper";
    static constexpr const char* kSS = "(Ljava/lang/String;)Ljava/lang/String;";
};

// ---- passwords

TEST_F(AgentTest, StoredPasswordsComeBackWholeUnknownOnesAsNull) {
    // The two lengths lie on either side of the store's limit: 131 characters come back whole, 132
    // are turned away.
    const std::string p131(131, 'p');
    const std::string p132(132, 'q');
    call(kAgent, "setPassword", "(Ljava/lang/String;Ljava/lang/String;)V", 'V', js("k131"),
         js(p131.c_str()));
    // Too long for the store: refused, the key stays unknown.
    call(kAgent, "setPassword", "(Ljava/lang/String;Ljava/lang/String;)V", 'V', js("k132"),
         js(p132.c_str()));
    // A null password must leave its key unknown, which the getPassword row for knull checks.
    call(kAgent, "setPassword", "(Ljava/lang/String;Ljava/lang/String;)V", 'V', js("knull"),
         nullptr);
    // A null key has no row to look up; the js call of the next statement fails the test if this
    // one left an exception behind.
    call(kAgent, "setPassword", "(Ljava/lang/String;Ljava/lang/String;)V", 'V', nullptr,
         js("v"));
    // The four bytes in the middle are one character beyond U+FFFF: a surrogate pair in Java and
    // six bytes in JNI's modified UTF-8. A conversion that mixed the two encodings would not give
    // the same bytes back.
    call(kAgent, "setPassword", "(Ljava/lang/String;Ljava/lang/String;)V", 'V', js("emoji"),
         js("p\xF0\x9F\x94\x91w"));
    // str shows a null reference as "(null)", so one text column covers both outcomes.
    // decodePassword resolves a reference: "store:k131" gives what is kept under k131, and a
    // reference to an unknown key gives null.
    struct Case {
        const char* native;
        const char* arg;
        std::string want;
    } cases[] = {
        {"getPassword", "k131", p131},
        {"getPassword", "k132", "(null)"},
        {"getPassword", "knull", "(null)"},
        {"getPassword", "unknown", "(null)"},
        {"getPassword", nullptr, "(null)"},
        {"getPassword", "emoji", "p\xF0\x9F\x94\x91w"},
        {"decodePassword", "store:k131", p131},
        {"decodePassword", "store:unknown", "(null)"},
        {"decodePassword", "k131", "(null)"},  // a clear text is not a reference
        {"decodePassword", nullptr, "(null)"},
    };
    for (const Case& c : cases) {
        jobject r = call(kAgent, c.native, kSS, 'L', c.arg ? js(c.arg) : nullptr).l;
        EXPECT_EQ(str(e_, r), c.want) << c.native << " " << (c.arg ? c.arg : "null");
    }
    // The log was emptied in SetUp, so this search covers both the storing and the look-ups above.
    EXPECT_EQ(jvmtest::readLog().find(p131), std::string::npos) << "a password was logged";
}

// ---- logins and groups

TEST_F(AgentTest, ValidateLoginTakesTheHostsOwnLoginsAndRefusesNulls) {
    commandPath = VANTREL_PROGRAM_CREDHELPER;
    Vantrel::instance()->authDomain = "corp";
    // A password stored under "xlogin." plus a user name makes that name a login of the host
    // itself: svc with "right" is then accepted although the system need not know such a user.
    Vantrel::setPassword("xlogin.svc", "right");
    const char* sig = "(Ljava/lang/String;Ljava/lang/String;)[Ljava/lang/String;";
    // `array` tells whether an array comes back at all, since a refusal is a null reference and
    // not an empty array. `line` is a part of the log text, so a shortened user name is enough.
    struct Case {
        const char* user;
        const char* password;
        bool array;
        const char* line;
    } cases[] = {
        {"svc", "right", true, "Validating login: svc in domain: corp"},
        // Neither the host nor the system accepts it.
        {"no-such-user-of-this-test", "wrong", false, "Validating login: no-such-user"},
        {nullptr, "right", false, "Validate login: NULL username is not allowed"},
        {"svc", nullptr, false, "Validate login: NULL password is not allowed"},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so that a line written for an earlier row cannot satisfy this one.
        jvmtest::truncateLog();
        jobject r = call(kAgent, "validateLogin", sig, 'L', c.user ? js(c.user) : nullptr,
                         c.password ? js(c.password) : nullptr)
                        .l;
        EXPECT_EQ(r != nullptr, c.array) << (c.user ? c.user : "null");
        if (r) {
            jvmtest::expectNoException(e_);
            EXPECT_EQ(e_->GetArrayLength(static_cast<jarray>(r)), 0)
                << "a host login has no system groups";
        }
        EXPECT_NE(jvmtest::readLog().find(c.line), std::string::npos) << c.line;
        // None of the expected log lines contains this word, so a hit can only come from the
        // password.
        EXPECT_EQ(jvmtest::readLog().find("right"), std::string::npos) << "the password was logged";
    }
}

// The expected group is worked out from the system's own user and group tables for the effective
// user, so the test does not depend on a particular account.
TEST_F(AgentTest, NativeGroupsOfAUserInListOrderOrNull) {
    commandPath = VANTREL_PROGRAM_CREDHELPER;
    const char* sig = "(Ljava/lang/String;)[Ljava/lang/String;";
    // The result lies in static storage that a later look-up may overwrite. Its name is therefore
    // turned into a Java string before the native runs and is not used afterwards.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    struct group* gr = getgrgid(pw->pw_gid);
    // A group id without an entry is expected under its number: id 1000 with no name gives "1000".
    std::string primary = gr ? gr->gr_name : std::to_string(pw->pw_gid);
    std::vector<std::string> mine = texts(call(kAgent, "getNativeGroups", sig, 'L', js(pw->pw_name)).l);
    ASSERT_FALSE(mine.empty());
    EXPECT_NE(std::find(mine.begin(), mine.end(), primary), mine.end()) << primary;
    // The reference is compared here, because texts would show null as an empty list.
    EXPECT_EQ(call(kAgent, "getNativeGroups", sig, 'L', js("no-such-user-of-this-test")).l, nullptr);
    EXPECT_EQ(call(kAgent, "getNativeGroups", sig, 'L', nullptr).l, nullptr);
}

// ---- host facts

TEST_F(AgentTest, HostFactsAsTheHostHoldsThem) {
    Vantrel* h = Vantrel::instance();
    // Static because the host instance outlives this test and goes on referring to the array; the
    // null entry ends the list.
    static const char* const services[] = {"unix", "ldap", nullptr};
    h->servesDomain = nullptr;
    h->authDomain = "corp";
    h->serverMode = "agent";
    h->hostName = "box.example";
    h->localAuthServices = services;
    const char* s = "()Ljava/lang/String;";
    EXPECT_EQ(call(kAgent, "getServesDomain", s, 'L').l, nullptr);
    // The same native is asked before and after this change, which shows that it reads the host's
    // value at the time of the call and does not keep its first answer.
    h->servesDomain = "dom";
    EXPECT_EQ(str(e_, call(kAgent, "getServesDomain", s, 'L').l), "dom");
    EXPECT_EQ(str(e_, call(kAgent, "getAuthenticates", s, 'L').l), "corp");
    EXPECT_EQ(str(e_, call(kAgent, "getServerMode", s, 'L').l), "agent");
    EXPECT_EQ(str(e_, call(kAgent, "getHostname", s, 'L').l), "box.example");
    EXPECT_EQ(texts(call(kAgent, "getLocalAuthServices", "()[Ljava/lang/String;", 'L').l),
              (std::vector<std::string>{"unix", "ldap"}));

    // No served directory: no object; else a Java session over it.
    EXPECT_EQ(call(kAgent, "getServesDirectory", "()Lcom/quen/vantrel/Directory;", 'L').l, nullptr);
    auto* served = new Directory();
    h->directory = served;
    jobject d = call(kAgent, "getServesDirectory", "()Lcom/quen/vantrel/Directory;", 'L').l;
    // Taken back before the assertion, so that a failure there cannot leave the process-wide
    // instance pointing at this test's directory.
    h->directory = nullptr;
    ASSERT_NE(d, nullptr);
    jvmtest::expectNoException(e_);
    // Compared by address: the Java session must stand for this very Directory, not for a copy of
    // it.
    EXPECT_EQ(sessionOf(e_, d), served);
    Directory::dispose(served);

    // A service user the host knows becomes a Java principal that owns it.
    static const char* const users[] = {"backup", nullptr};
    vantrel_rt_setServiceUsers(users, "dom");
    const char* ls = "(Ljava/lang/String;)Lcom/quen/vantrel/Principal;";
    jobject p = call(kAgent, "loginServiceUser", ls, 'L', js("backup")).l;
    ASSERT_NE(p, nullptr) << takeException(e_);
    jvmtest::expectNoException(e_);
    jclass pc = e_->GetObjectClass(p);
    EXPECT_EQ(str(e_, e_->CallObjectMethod(p, e_->GetMethodID(pc, "getLoginUserS", "()Ljava/lang/String;"))),
              "backup");
    // The Java principal owns the native one, so it is released by closing the Java object and not
    // by freeing anything here.
    e_->CallVoidMethod(p, e_->GetMethodID(pc, "close", "()V"));
    EXPECT_EQ(call(kAgent, "loginServiceUser", ls, 'L', js("nobody")).l, nullptr);
    EXPECT_EQ(call(kAgent, "loginServiceUser", ls, 'L', nullptr).l, nullptr);

    // Both values are set in turn, so the checks do not depend on the flag's earlier state, and it
    // is left false.
    call(kAgent, "setReady", "(Z)V", 'V', JNI_TRUE);
    EXPECT_TRUE(vantrel_rt_counters().ready);
    call(kAgent, "setReady", "(Z)V", 'V', JNI_FALSE);
    EXPECT_FALSE(vantrel_rt_counters().ready);

    // The counter belongs to the whole process, so only the difference counts: of the two calls
    // below, the one with text adds 1 and the one with null adds nothing.
    int logs = vantrel_rt_counters().taskLogs;
    call("com/quen/vantrel/agent/LogHelper", "addLog", "(Ljava/lang/String;)V", 'V', js("did it"));
    call("com/quen/vantrel/agent/LogHelper", "addLog", "(Ljava/lang/String;)V", 'V', nullptr);
    EXPECT_EQ(vantrel_rt_counters().taskLogs, logs + 1);

    // Null names are not handed on.
    call("com/quen/vantrel/agent/asset/AssetMonitoringHelper", "startAssetMonitor",
         "(Ljava/lang/String;)V", 'V', nullptr);
    call("com/quen/vantrel/agent/asset/AssetMonitoringHelper", "stopAssetMonitor",
         "(Ljava/lang/String;)V", 'V', js("a1"));
}

TEST_F(AgentTest, LastTickGoesToThePerfBlockWhenThereIsOne) {
    // With a block left over from elsewhere, the next call would not exercise the case of having
    // none.
    ASSERT_EQ(perfData, nullptr);
    call(kAgent, "setLastTick", "(J)V", 'V', static_cast<jlong>(42));  // no block: nothing
    auto block = std::make_unique<PerfBlock>();
    perfData = block.get();
    // 1LL << 40 has its 32 low bits clear, so a value cut to 32 bits on the way would arrive as 0.
    call(kAgent, "setLastTick", "(J)V", 'V', static_cast<jlong>(1LL << 40));
    // The global must let go of the block before the unique_ptr frees it, also when the check
    // below fails.
    perfData = nullptr;
    EXPECT_EQ(block->lastTick, 1LL << 40);
}

// ---- statistics

jobject boxed(JNIEnv* e, char kind, double v) {
    // NewObjectA reads its arguments from an array of jvalue; the constructors used here take one,
    // so the address of the by-value parameter serves as that array.
    auto mk = [e](const char* cls, const char* sig, jvalue value) {
        jclass c = e->FindClass(cls);
        return e->NewObjectA(c, e->GetMethodID(c, "<init>", sig), &value);
    };
    // jvalue is a union, and the member that is set must match the constructor's signature: `x.i`
    // for "(I)V", `x.d` for "(D)V".
    jvalue x{};
    switch (kind) {
        case 'I': x.i = static_cast<jint>(v); return mk("java/lang/Integer", "(I)V", x);
        case 'J': x.j = static_cast<jlong>(v); return mk("java/lang/Long", "(J)V", x);
        case 'D': x.d = v; return mk("java/lang/Double", "(D)V", x);
        case 'F': x.f = static_cast<jfloat>(v); return mk("java/lang/Float", "(F)V", x);
        // A string that looks like a number, to show that values are chosen by class and not by
        // what their text could be parsed to; `v` is ignored.
        case 'S': return newJString(e, "7");
        default: return nullptr;
    }
}

TEST_F(AgentTest, StatisticsRowsKeepTheValuesTheyCanCarryInOrder) {
    const char* sig = "(IILjava/lang/String;[Ljava/lang/Object;)V";
    struct Value {
        char kind;  // I J D F S, or 0 for a null element
        double v;
    };
    // In `out`, kind 1 is read with integer() and kind 2 with real(). Integer and Long both arrive
    // as kind 1, Double as kind 2. Skipped values leave no gap: Float 1.5, null, String and
    // Integer 9 give a single value, 9, at index 0.
    struct Case {
        std::vector<Value> in;
        std::vector<std::pair<int, double>> out;  // kind and value
    } cases[] = {
        {{{'I', 5}, {'J', 7}, {'D', 2.5}}, {{1, 5}, {1, 7}, {2, 2.5}}},
        {{{'I', -3}, {'J', -(1LL << 40)}}, {{1, -3}, {1, double(-(1LL << 40))}}},
        // Values of other classes and null elements are left out.
        {{{'F', 1.5}, {0, 0}, {'S', 0}, {'I', 9}}, {{1, 9}}},
        {{}, {}},
    };
    int entries = vantrel_rt_counters().statsEntries;
    // Rows with no entry in progress are dropped.
    call(kAgent, "addStatRow", sig, 'V', 1, 2, js("dropped"), nullptr);
    // Ending with no start before it must not count as an entry either.
    call(kAgent, "endStatEntry", "()V", 'V');
    EXPECT_EQ(vantrel_rt_counters().statsEntries, entries);

    call(kAgent, "startStatEntry", "()V", 'V');
    call(kAgent, "addStatRow", sig, 'V', 9, 9, js("discarded with its entry"), nullptr);
    call(kAgent, "startStatEntry", "()V", 'V');  // the first entry is discarded
    // Fatal, because the lines below read through this pointer.
    ASSERT_NE(_serverEntry, nullptr);
    // A count of 0 shows that the second start did not take over the row added after the first.
    EXPECT_EQ(_serverEntry->_count, 0);
    long now = static_cast<long>(time(nullptr));
    // Leaves five seconds between the native's reading of the clock and this one.
    EXPECT_LE(std::abs(_serverEntry->_time - now), 5);
    // Index of the row under test. Rows of all the cases pile up in one entry, so it also gives
    // the expected count.
    int n = 0;
    for (const Case& c : cases) {
        jvmtest::expectNoException(e_);
        jobjectArray a = e_->NewObjectArray(static_cast<jsize>(c.in.size()), _ObjectClass, nullptr);
        for (size_t i = 0; i < c.in.size(); i++)
            e_->SetObjectArrayElement(a, static_cast<jsize>(i),
                                      c.in[i].kind ? boxed(e_, c.in[i].kind, c.in[i].v) : nullptr);
        // Each row gets ids of its own, so swapped or stale fields show: row 0 has class 10 and
        // object 0, row 1 has 11 and -1 and the null label, row 2 has 12 and -2.
        call(kAgent, "addStatRow", sig, 'V', 10 + n, -n, n == 1 ? nullptr : js("label"), a);
        // Must hold before `_rows[n]` is read.
        ASSERT_EQ(_serverEntry->_count, n + 1);
        StatRow* row = _serverEntry->_rows[n];
        EXPECT_EQ(row->_classId, 10 + n);
        EXPECT_EQ(row->_objectId, -n);
        EXPECT_STREQ(row->_label, n == 1 ? nullptr : "label");
        size_t k = 0;
        // The values end with a null pointer, and a row without values may have no array at all;
        // both end the loop at once.
        for (; row->_values && row->_values[k]; k++) {
            // Stops before `c.out[k]` would be read past its end when the row carries more values
            // than expected.
            ASSERT_LT(k, c.out.size());
            EXPECT_EQ(row->_values[k]->kind(), c.out[k].first) << n << "/" << k;
            if (c.out[k].first == 2) {
                EXPECT_EQ(row->_values[k]->real(), c.out[k].second);
            } else {
                EXPECT_EQ(row->_values[k]->integer(), static_cast<long long>(c.out[k].second));
            }
        }
        // The loop only notices wrong or surplus values; this finds missing ones.
        EXPECT_EQ(k, c.out.size()) << n;
        n++;
    }
    call(kAgent, "endStatEntry", "()V", 'V');
    EXPECT_EQ(_serverEntry, nullptr);
    // Two starts and one completed entry raise the counter by 1, since the discarded entry is not
    // counted.
    EXPECT_EQ(vantrel_rt_counters().statsEntries, entries + 1);
}

// ---- rule sets

TEST_F(AgentTest, RuleSetNoticesGoOnlyToConnectedManagedAgents) {
    // Without this, a write to a connection that the other end has closed would end the whole
    // process by signal.
    jvmtest::ignoreSigpipe();
    // The scale multiplies the directory's waits: at 0.05, one of 20 s lasts 1 s.
    setDirTimeScale(0.05);
    Vantrel::instance()->servesDomain = "dom";
    netfix::Peer peer(netfix::peerOptions());
    // The handler below does not run on the test's thread, so the count is atomic and the text is
    // guarded by `m`.
    std::atomic<int> removals{0};
    std::string removed;
    std::mutex m;
    // The four strings have to be read in the order they are sent: domain, asset, group, rule.
    // readString allocates each one, hence the freeString calls.
    peer.setHandler(DirProtocol::M_REMOVE_RULESET, [&](netfix::Peer&, dirpeer::Request& r) {
        char *d = nullptr, *a = nullptr, *f = nullptr, *s = nullptr;
        r.message->readString(d);
        r.message->readString(a);
        r.message->readString(f);
        r.message->readString(s);
        {
            std::lock_guard<std::mutex> g(m);
            removed = std::string(d ? d : "-") + "|" + (a ? a : "-") + "|" + (f ? f : "-") + "|" +
                      (s ? s : "-");
        }
        for (char* t : {d, a, f, s}) MessageBase::freeString(t);
        // Raised only after the text is stored, so a test that sees a count of 1 also finds the
        // text complete.
        removals++;
    });
    // Does nothing with its notices. It is there because a provider with a listener in `managed`
    // counts as a managed agent.
    struct Quiet : ManagedConnectionListener {
        void alertUpdated(const char*, Alert*, Asset*) override {}
        void alertCleared(const char*, const char*, Asset*) override {}
        void syncStarted(const char*) override {}
        void agentReady(const char*, const char*, const char*) override {}
        void agentConnected(const char*) override {}
        void agentDisconnected(const char*) override {}
        void agentRemoved(const char*) override {}
        void agentFailed(const char*, const char*, Asset*) override {}
    } quiet;
    // Both will be managed and listed, but only one has a connection, so the missing connection is
    // the only reason for a3 to get nothing.
    netfix::Client connected, unreachable;
    connected.assetForm(netfix::agentRecord(peer.port(), peer.keyOnFilePem()));
    ASSERT_TRUE(connected.connects());
    unreachable.assetForm(netfix::record("a3", 1, ""));
    // Each entry counts one session, so the idle sweep leaves them alone.
    Directory::ProviderEntry entries[] = {{connected.spi, strdup("Ha1"), 1, nullptr},
                                          {unreachable.spi, strdup("Ha3"), 1, nullptr}};
    for (auto* spi : {connected.spi, unreachable.spi}) {
        // The provider's own threads may look at `managed`, so it is changed under the provider's
        // state lock.
        spi->stateBlock.lock();
        spi->managed = &quiet;  // managed from now on, without announcing it
        spi->stateBlock.unlock();
    }
    {
        CriticalBlockGuard g(_providerCb);
        // The list gets heap copies, because its entries are deleted one by one later. A copy
        // shares the strdup'ed key with the local entry, and the key is freed once, with the copy.
        for (auto& e : entries) Directory::pushProvider(new Directory::ProviderEntry(e));
    }
    // Four ways to name an agent: no provider at all, connected, a null element, and managed but
    // without a connection. Only a1 may receive anything, and the null must not stop the walk
    // before a3.
    jobjectArray agents = strings({"x0", "a1", nullptr, "a3"});
    const char* addSig = "(Lcom/quen/vantrel/alert/RuleSet;[Ljava/lang/String;)V";
    // A rule set that does not convert goes nowhere; then one that does.
    call(kAgent, "notifyRuleSetAddOrChange", addSig, 'V',
         make("jtest.agent.Rules", "(Ljava/lang/String;Ljava/lang/String;)V", js("g"), js("1")),
         agents);
    jvmtest::expectNoException(e_);
    // An instance of the plain class is the one that has no native form; the jtest.agent.Rules
    // object passed before it converts.
    jclass plainCls = e_->FindClass("com/quen/vantrel/alert/RuleSet");
    call(kAgent, "notifyRuleSetAddOrChange", addSig, 'V',
         e_->NewObject(plainCls, e_->GetMethodID(plainCls, "<init>", "()V")), agents);
    call(kAgent, "notifyRuleSetAddOrChange", addSig, 'V', nullptr, agents);
    call("com/quen/vantrel/agent/AgentHelper", "notifyRuleSetRemoved",
         "(Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;)V", 'V', js("grp"), js("r1"),
         agents);
    EXPECT_TRUE(netfix::waitFor([&] { return removals.load() >= 1; }, 5000));
    // Delivery is asynchronous, so the test polls; it is fatal because the first push is read
    // below.
    ASSERT_TRUE(netfix::waitFor([&] { return !peer.ruleSetPushes().empty(); }, 5000));
    usleep(100 * 1000);  // room for a wrong second message to arrive
    std::vector<dirpeer::Peer::Notice> pushes = peer.ruleSetPushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].domain, "dom");
    EXPECT_EQ(pushes[0].asset, "a1");
    EXPECT_EQ(pushes[0].ruleSets, 1);
    // Still one after the pause: the names x0, null and a3 caused no removal of their own.
    EXPECT_EQ(removals.load(), 1);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(removed, "dom|a1|grp|r1");
    }
    // Three calls to add, one failed conversion in the log.
    EXPECT_EQ(count(jvmtest::readLog(), "unable to convert java RuleSet"), 1);
    {
        // The providers leave the list before their clients end them.
        CriticalBlockGuard g(_providerCb);
        // One entry is removed per pass. The walk stops after the delete because `e` is gone by
        // then, and the second pass starts again from the head for the other provider.
        for (int i = 0; i < 2; i++) {
            Directory::ProviderEntry* prev = nullptr;
            // The list is singly linked, so the predecessor is carried along for unlinkProvider.
            for (auto* e = Directory::_providerList; e; prev = e, e = e->next) {
                if (e->provider == connected.spi || e->provider == unreachable.spi) {
                    Directory::unlinkProvider(prev, e);
                    free(e->key);
                    delete e;
                    break;
                }
            }
        }
    }
    // Withdrawn while `quiet` still exists, so the end of the clients is no longer reported to it.
    for (auto* spi : {connected.spi, unreachable.spi}) {
        spi->stateBlock.lock();
        spi->managed = nullptr;
        spi->stateBlock.unlock();
    }
}

// Runs `fn` on a thread of the runtime's own, as the directory's threads are.
void onDaemonThread(std::function<void()> fn) {
    // Wraps a function as a thread of the runtime, so that natives attach to Java from there in
    // the way they would in service.
    struct T : DaemonThread {
        std::function<void()> f;
        void run() override {
            setInitialized();
            f();
        }
    };
    T t;
    t._deleteOnExit = false;  // joined and freed here
    t.f = std::move(fn);
    t.start();
    // Both the thread object and whatever `fn` captured live on callers' stacks, so nothing may
    // return before the thread has ended. Callers can read the results without a lock afterwards.
    t.join();
}

TEST_F(AgentTest, TheRuleHelperAnswersOnTheDirectoryThreadWithTheSetsThatConvert) {
    jobject rec = make("jtest.agent.Recorder");
    jclass rsCls = e_->FindClass("com/quen/vantrel/alert/RuleSet");
    jobjectArray rules = e_->NewObjectArray(3, rsCls, nullptr);
    e_->SetObjectArrayElement(rules, 0,
                              make("jtest.agent.Rules", "(Ljava/lang/String;Ljava/lang/String;)V",
                                   js("cls"), js("id-1")));
    e_->SetObjectArrayElement(rules, 1, e_->NewObject(rsCls, e_->GetMethodID(rsCls, "<init>", "()V")));
    // After the one that does not convert: the array stays dense.
    e_->SetObjectArrayElement(rules, 2,
                              make("jtest.agent.Rules", "(Ljava/lang/String;Ljava/lang/String;)V",
                                   js("cls"), js("id-2")));
    setField(rec, "rules", "[Lcom/quen/vantrel/alert/RuleSet;", rules);
    // The hook must start out empty, or the check after the registration would prove nothing.
    EXPECT_EQ(_ruleHelperFn, nullptr);
    call(kAgent, "registerRuleHelper", "(Lcom/quen/vantrel/agent/RuleHelper;)V", 'V', rec);
    ASSERT_EQ(_ruleHelperFn, &__getRules);
    // With mode "throw" the Java helper raises an exception, and the hook has to answer with no
    // array instead of passing the exception on.
    struct Case {
        const char* mode;
        std::vector<std::string> groupIds;  // of the array's sets; {"null"} for no array
    } cases[] = {
        {"", {"id-1", "id-2"}},
        {"throw", {"null"}},
    };
    for (const Case& c : cases) {
        setField(rec, "mode", "Ljava/lang/String;", js(c.mode));
        std::vector<std::string> got;
        onDaemonThread([&] {
            // The id holds a character outside ASCII as two UTF-8 bytes; the recorder's text below
            // shows whether it reached Java whole.
            RuleSet** sets = _ruleHelperFn("a\xC3\xA9");
            if (!sets) {
                got.push_back("null");
                return;
            }
            // The array ends with a null pointer, and the caller owns both levels: each set is
            // deleted and the array itself freed. Had the set that failed to convert left a null
            // in the middle, this loop would stop after id-1 and miss id-2.
            for (RuleSet** s = sets; *s; s++) {
                got.push_back((*s)->_groupId ? (*s)->_groupId : "-");
                delete *s;
            }
            free(sets);
        });
        EXPECT_EQ(got, c.groupIds) << c.mode;
    }
    EXPECT_EQ(await(rec, 2), "rules:a\xC3\xA9@helper;rules:a\xC3\xA9@helper;")
        << "asked twice, on the runtime's thread";
}

TEST_F(AgentTest, AManagedAgentThatConnectsGetsTheJavaRuleSetsFromTheComsThread) {
    jvmtest::ignoreSigpipe();
    setDirTimeScale(0.05);
    jobject rec = make("jtest.agent.Recorder");
    jclass rsCls = e_->FindClass("com/quen/vantrel/alert/RuleSet");
    jobjectArray rules = e_->NewObjectArray(2, rsCls, nullptr);
    for (jsize i = 0; i < 2; i++)
        e_->SetObjectArrayElement(rules, i,
                                  make("jtest.agent.Rules", "(Ljava/lang/String;Ljava/lang/String;)V",
                                       js("cls"), js(i ? "id-2" : "id-1")));
    setField(rec, "rules", "[Lcom/quen/vantrel/alert/RuleSet;", rules);
    call(kAgent, "registerRuleHelper", "(Lcom/quen/vantrel/agent/RuleHelper;)V", 'V', rec);
    struct Quiet : ManagedConnectionListener {
        void alertUpdated(const char*, Alert*, Asset*) override {}
        void alertCleared(const char*, const char*, Asset*) override {}
        void syncStarted(const char*) override {}
        void agentReady(const char*, const char*, const char*) override {}
        void agentConnected(const char*) override {}
        void agentDisconnected(const char*) override {}
        void agentRemoved(const char*) override {}
        void agentFailed(const char*, const char*, Asset*) override {}
    } quiet;
    netfix::Peer peer(netfix::peerOptions());
    // Refuses the session until `managed` is set further down. A session that opened earlier would
    // belong to an agent not yet managed, and connecting would not trigger the push under test.
    peer.setFault(0, netfix::Fault::RefuseType);
    {
        netfix::Client c;
        c.assetForm(netfix::agentRecord(peer.port(), peer.keyOnFilePem()));
        c.spi->stateBlock.lock();
        c.spi->managed = &quiet;
        c.spi->stateBlock.unlock();
        // From here on a connection can succeed, and by now the provider is managed.
        peer.setFault(0, netfix::Fault::None);
        ASSERT_TRUE(c.connects());
        ASSERT_TRUE(netfix::waitFor([&] { return !peer.ruleSetPushes().empty(); }, 5000));
        // Taken only after the wait above has found at least one push.
        dirpeer::Peer::Notice n = peer.ruleSetPushes()[0];
        EXPECT_EQ(n.asset, "a1");
        EXPECT_EQ(n.ruleSets, 2) << "both sets, each decoding";
        c.spi->stateBlock.lock();
        // Cleared inside the block, before the client ends, so that its disconnection is not
        // announced.
        c.spi->managed = nullptr;
        c.spi->stateBlock.unlock();
    }
    // Asked on a thread of the runtime's own, never the caller's.
    EXPECT_EQ(await(rec, 1).substr(0, std::string("rules:a1@helper;").size()), "rules:a1@helper;");
}

// ---- properties and shutdown

TEST_F(AgentTest, PropertiesReachTheListenerOnTheHelperThread) {
    const char* one = "(Ljava/lang/String;)Ljava/lang/String;";
    const char* all = "()Lcom/quen/vantrel/AnyMap;";
    // Nothing loaded: no value, an empty map.
    EXPECT_EQ(call(kAgent, "getVantrelProperty", one, 'L', js("log_java")).l, nullptr);
    // With nothing loaded, a single property is null but the whole set is still a map object, so
    // Java callers can list its names without a null check.
    jobject empty = call(kAgent, "getVantrelProperties", all, 'L').l;
    ASSERT_NE(empty, nullptr);
    jvmtest::expectNoException(e_);
    jclass mc = e_->GetObjectClass(empty);
    jmethodID names = e_->GetMethodID(mc, "getAttributeNames", "()[Ljava/lang/String;");
    EXPECT_TRUE(texts(e_->CallObjectMethod(empty, names)).empty());

    jobject rec = make("jtest.agent.Recorder");
    call(kAgent, "addVantrelPropertiesListener",
         "(Lcom/quen/vantrel/agent/VantrelPropertiesListener;)V", 'V', rec);
    call(kAgent, "addVantrelPropertiesListener",
         "(Lcom/quen/vantrel/agent/VantrelPropertiesListener;)V", 'V', nullptr);
    // The process id in the name keeps test processes that run side by side from sharing the file.
    std::string path = testtmp::path("agent-test-" + std::to_string(getpid()) + ".properties");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded below.
    std::ofstream(path) << "alpha: one\nbeta: two\n";
    s_setVantrelPropertiesPath(path.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr)) << jvmtest::readLog();
    vantrel_rt_notifyPropertiesChanged();
    // The listener is called on another thread, so the test waits for its entry. One entry is
    // expected although null was registered too.
    EXPECT_EQ(await(rec, 1), "properties@helper;");
    EXPECT_EQ(str(e_, call(kAgent, "getVantrelProperty", one, 'L', js("beta")).l), "two");
    EXPECT_EQ(call(kAgent, "getVantrelProperty", one, 'L', nullptr).l, nullptr);
    jvmtest::expectNoException(e_);
    jobject props = call(kAgent, "getVantrelProperties", all, 'L').l;
    jvmtest::expectNoException(e_);
    std::vector<std::string> keys = texts(e_->CallObjectMethod(props, names));
    // The map promises no order for its names.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "beta"}));
    // The path is process-wide and is reset before the file goes, so nothing later looks for a
    // deleted file.
    s_setVantrelPropertiesPath(nullptr);
    unlink(path.c_str());
}

TEST_F(AgentTest, ShutdownHandlersRunNewestFirst) {
    const char* sig = "(Lcom/quen/vantrel/agent/ShutdownHandler;)V";
    jobject a = make("jtest.agent.Recorder", "(Ljava/lang/String;)V", js("A"));
    jobject b = make("jtest.agent.Recorder", "(Ljava/lang/String;)V", js("B"));
    call(kAgent, "addShutdownHandler", sig, 'V', a);
    // A null between the two must neither be called nor cut A off from B.
    call(kAgent, "addShutdownHandler", sig, 'V', nullptr);
    call(kAgent, "addShutdownHandler", sig, 'V', b);
    s_fireShutdownHandlers();
    // The recorders keep separate texts, so each is awaited for its own single entry.
    EXPECT_EQ(await(b, 1), "shutdown:B@other;");
    EXPECT_EQ(await(a, 1), "shutdown:A@other;");
}

// ---- domain enrolment

class DomainHelperTest : public AgentTest {
  protected:
    // Prepares a TLS server on loopback that plays the domain's side, and gives the agent the
    // certificate, key and trust it needs to talk to it.
    void SetUp() override {
        AgentTest::SetUp();
        // The server presents a leaf certificate signed by this CA, so the client can verify it.
        s_setTrustFile(certs::get().caFile.c_str());
        // These waits are static and bound how long a failed exchange can hold up a test.
        Domain::_shortWaitMs = 5000;
        Domain::_longWaitMs = 6000;
        Vantrel::instance()->agentCert = certs::get().principal.cert;
        Vantrel::instance()->agentKey = certs::get().principal.key;
        server = std::make_unique<domainsrv::DomainServer>(certs::get().leaf);
        // An empty port means that the server is not listening; a fatal failure in SetUp keeps the
        // test body from running.
        ASSERT_FALSE(server->port().empty());
    }
    void TearDown() override {
        // The server ends first, while the trust file and the JVM it was used with are still in
        // place.
        server.reset();
        s_setTrustFile(nullptr);
        AgentTest::TearDown();
    }
    // Builds a plan with one reply: a failure status whose text should come back as the Java
    // exception's message.
    static domainsrv::Plan refusal(const char* text) {
        domainsrv::Plan p;
        domainsrv::Reply r;
        r.status = 5;
        r.kind = domainsrv::Reply::Text;
        r.payload = text;
        p.replies.push_back(r);
        return p;
    }
    std::unique_ptr<domainsrv::DomainServer> server;
};

constexpr const char* kDomain = "com/quen/vantrel/agent/DomainHelper";
constexpr const char* kAddSig =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";
constexpr const char* kRemoveSig =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";

TEST_F(DomainHelperTest, AddGivesTheServersTextOrThrowsWithTheErrorText) {
    jobject r = call(kDomain, "add", kAddSig, 'L', js("127.0.0.1"), js(server->port().c_str()),
                     js("alice"), js("s3cret"))
                    .l;
    ASSERT_EQ(takeException(e_), "");
    // The certificate differs from run to run, so only its PEM header is looked for.
    EXPECT_NE(str(e_, r).find("BEGIN CERTIFICATE"), std::string::npos);
    ASSERT_TRUE(server->waitRequests(1, 5000));
    // User and password must arrive in this order, as the server lists the values it was sent.
    EXPECT_EQ(server->requests()[0].values, (std::vector<std::string>{"alice", "s3cret"}));

    // One expected exception serves add and remove alike. In the row without a host the message is
    // the client's own, because no connection comes about and the server's refusal is never read.
    struct Case {
        const char* what;
        bool refuse;
        const char* host;
        std::string exception;
    } cases[] = {
        {"refused", true, "127.0.0.1",
         "com.quen.vantrel.agent.DomainOperationException: not enrolled here"},
        {"no host", false, nullptr,
         "com.quen.vantrel.agent.DomainOperationException: Unable to perform domain operation: "
         "cannot connect"},
    };
    for (const Case& c : cases) {
        server->setPlan(1, refusal("not enrolled here"));
        server->setPlan(2, refusal("not enrolled here"));
        jobject none = call(kDomain, "add", kAddSig, 'L', c.host ? js(c.host) : nullptr,
                            js(server->port().c_str()), js("alice"), js("s3cret"))
                           .l;
        EXPECT_EQ(none, nullptr) << c.what;
        // Taking the exception also clears it, which the next call needs: it reports a pending
        // exception as a failure.
        EXPECT_EQ(takeException(e_), c.exception) << c.what;
        call(kDomain, "remove", kRemoveSig, 'V', c.host ? js(c.host) : nullptr,
             js(server->port().c_str()), js("first"), js("second"));
        EXPECT_EQ(takeException(e_), c.exception) << c.what << " (remove)";
    }
    domainsrv::Plan ok;
    domainsrv::Reply bare;
    // A remove that succeeds has no text to return; a null text must not be mistaken for an error.
    bare.kind = domainsrv::Reply::NullText;
    ok.replies.push_back(bare);
    server->setPlan(2, ok);
    call(kDomain, "remove", kRemoveSig, 'V', js("127.0.0.1"), js(server->port().c_str()),
         js("first"), js("second"));
    EXPECT_EQ(takeException(e_), "");
}

TEST_F(AgentTest, TheRegisteredIdentifyHelperAnswersTheHostsIdentifyHook) {
    jobject rec = make("jtest.agent.Recorder");
    const char* sig = "(Lcom/quen/vantrel/agent/IdentifyHelper;)V";
    // Registering null must leave the host without a helper, not with a reference to null.
    call(kDomain, "registerIdentifyHelper", sig, 'V', nullptr);
    EXPECT_EQ(_identifyHelper, nullptr);
    call(kDomain, "registerIdentifyHelper", sig, 'V', rec);
    ASSERT_NE(_identifyHelper, nullptr);
    // Set and null strings are mixed on purpose: an argument shifted or swapped on the way to Java
    // changes the recorded text. The 7 is the recorder's answer, handed back through the hook.
    EXPECT_EQ(handleIdentify(6, "a", nullptr, "c", nullptr, nullptr, nullptr, nullptr, nullptr, "i"),
              7);
    EXPECT_EQ(await(rec, 1), "identify:6,a,null,c,null,null,null,null,null,i@other;");
}

TEST_F(DomainHelperTest, UpdateCertOfAnAssetIdForgetsItsKeyWithoutAServer) {
    const char* sig = "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";
    // SetUp's server may be asked for nothing in this test, so the request count must be the same
    // at the end.
    size_t before = server->requests().size();
    // The two leading underscores mark an asset id instead of a host: "__a7" is logged as a7, and
    // the port may be null.
    EXPECT_EQ(call(kDomain, "updateCert", sig, 'L', js("__a7"), nullptr).l, nullptr);
    EXPECT_NE(jvmtest::readLog().find("Reset masq provider a7"), std::string::npos);
    // No old certificate: nothing to upgrade, no server asked.
    EXPECT_EQ(call(kDomain, "updateCert", sig, 'L', js("127.0.0.1"), js(server->port().c_str())).l,
              nullptr);
    EXPECT_EQ(call(kDomain, "updateCert", sig, 'L', nullptr, nullptr).l, nullptr);
    EXPECT_EQ(server->requests().size(), before);
    EXPECT_EQ(takeException(e_), "");
}

// ---- host events

TEST_F(AgentTest, AnEventFiredTwiceArrivesTwiceInOrderOnTheHelperThreadEachItsOwnCopy) {
    // The class is used later on other threads, where a local reference is not valid, so a global
    // one is registered.
    registerDecodeClass(VelEvent::kObjectId,
                        static_cast<jclass>(e_->NewGlobalRef(testClass("jtest.agent.Event"))));
    jobject rec = make("jtest.agent.Recorder");
    const char* h = "com/quen/vantrel/agent/VelEventHelper";
    call(h, "addVelEventListener", "(Lcom/quen/vantrel/agent/VelEventListener;)V", 'V', rec);
    call(h, "addVelEventListener", "(Lcom/quen/vantrel/agent/VelEventListener;)V", 'V', nullptr);
    const char* sig = "(Lcom/quen/vantrel/VelEvent;)V";
    // The counter runs for the whole process; the checks below expect it to grow by 3, two events
    // from Java and one native.
    int fired = vantrel_rt_counters().events;
    for (const char* guid : {"g-1", "g-1"})
        call(h, "broadcastEvent", sig, 'V',
             make("jtest.agent.Event", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
                  js("dom"), js(guid), js("cls")));
    // A host event fired natively takes the same road.
    Vantrel::fireEventListeners(new VelEvent("dom", "asset-1", "native"));
    std::string seen = await(rec, 3);
    EXPECT_EQ(vantrel_rt_counters().events, fired + 3);
    ASSERT_EQ(count(seen, "@helper;"), 3) << seen << jvmtest::readLog();
    // The recorder writes the guid, a # and a mark of the Java object. Both entries start alike
    // because the guid is the same, and the search for the second begins one character past the
    // first.
    size_t first = seen.find("event:g-1#"), second = seen.find("event:g-1#", first + 1);
    ASSERT_NE(second, std::string::npos) << seen;
    // Cuts the entry before the @, so the thread name plays no part in the comparison with the
    // second.
    std::string a = seen.substr(first, seen.find('@', first) - first);
    std::string b = seen.substr(second, seen.find('@', second) - second);
    EXPECT_NE(a, b) << "one Java object delivered twice";
    EXPECT_LT(second, seen.find("event:", second + 1)) << "the native event came last";

    // Null and unconvertible events are not fired.
    jvmtest::truncateLog();
    call(h, "broadcastEvent", sig, 'V', nullptr);
    jvmtest::expectNoException(e_);
    jclass plain = e_->FindClass("com/quen/vantrel/VelEvent");
    call(h, "broadcastEvent", sig, 'V', e_->NewObject(plain, e_->GetMethodID(plain, "<init>", "()V")));
    // Null counts as a failed conversion too, which makes two lines for two calls.
    EXPECT_EQ(count(jvmtest::readLog(), "ERROR: unable to convert java VelEvent to C VelEvent (2)"), 2);
    EXPECT_EQ(vantrel_rt_counters().events, fired + 3);
}

// ---- the asset mapper

TEST_F(AgentTest, AJavaAssetMapperAnswersAndFailsClosed) {
    EXPECT_EQ(assetMapper, nullptr);
    jobject rec = make("jtest.agent.Recorder");
    call("com/quen/vantrel/agent/asset/AssetMapperHelper", "setAssetMapper",
         "(Lcom/quen/vantrel/AssetMapper;)V", 'V', rec);
    ASSERT_NE(assetMapper, nullptr);
    ASSERT_NE(_assetMapper, nullptr);
    // JNI references to one object may differ in value, so identity needs IsSameObject and not ==.
    EXPECT_TRUE(e_->IsSameObject(_assetMapper, rec));
    // "null" and "bare" spoil only the asset and leave key checks working; "throw" spoils both. A
    // mapper that fails thus refuses even the key it would otherwise accept.
    struct Case {
        const char* mode;
        bool asset;
        bool good;  // what the key "good" gives
    } cases[] = {{"", true, true}, {"null", false, true}, {"bare", false, true}, {"throw", false, false}};
    for (const Case& c : cases) {
        setField(rec, "mode", "Ljava/lang/String;", js(c.mode));
        // The mapper hands over a new object that the caller has to delete.
        std::unique_ptr<Asset> a(assetMapper->getAsset("m-1"));
        EXPECT_EQ(a != nullptr, c.asset) << c.mode;
        if (a) {
            EXPECT_STREQ(a->name, "m-1");
            EXPECT_EQ(a->port, 4711);
        }
        EXPECT_EQ(assetMapper->isValidAgentByKey("good"), c.good) << c.mode;
        EXPECT_FALSE(assetMapper->isValidAgentByKey("bad")) << c.mode;
        // The mapper's natives must clear what Java threw. The host code that calls them knows
        // nothing of JNI and would run on with the exception pending.
        EXPECT_FALSE(e_->ExceptionCheck()) << c.mode;
    }
    setField(rec, "mode", "Ljava/lang/String;", js("null"));
    EXPECT_EQ(std::unique_ptr<Endpoint>(assetMapper->getEndpoint("e-1")), nullptr);
    // On a thread of the runtime's own, with its own environment.
    setField(rec, "mode", "Ljava/lang/String;", js(""));
    bool good = false;
    onDaemonThread([&] { good = assetMapper->isValidAgentByKey("good"); });
    EXPECT_TRUE(good);
    // The daemon thread has been joined, so its entry is already recorded; asking for 100 entries
    // with no time to wait simply returns what is there.
    EXPECT_NE(await(rec, 100, 0).find("key:good@helper;"), std::string::npos);
}

// ---- configuration-item updates

TEST_F(AgentTest, OnlyUpdatesThatConvertReachTheCiListener) {
    // The host has no dispatcher until the first listener is registered, which installs it.
    EXPECT_EQ(ciUpdateDispatcher, nullptr);
    jobject rec = make("jtest.agent.Recorder");
    call("com/quen/vantrel/agent/CiUpdateHelper", "addCiUpdateListener",
         "(Lcom/quen/vantrel/agent/CiUpdateListener;)V", 'V', rec);
    ASSERT_EQ(ciUpdateDispatcher, &ciDispatch);
    // No Java class for the record yet: dropped with its line.
    ciUpdateDispatcher(new CiUpdate("t1", 3, "t3", "t4"));
    EXPECT_EQ(count(jvmtest::readLog(), "ERROR: unable to convert 'c' event to java in ci dispatch"), 1);
    // Nothing should come, so the wait is kept to 50 ms and an empty text is the pass.
    EXPECT_EQ(await(rec, 1, 50), "");
    // Once the record's id has a Java class, the same update that was dropped above gets through
    // to the listener.
    registerDecodeClass(CiUpdate::kObjectId,
                        static_cast<jclass>(e_->NewGlobalRef(e_->FindClass("com/quen/vantrel/ci/CiUpdate"))));
    ciUpdateDispatcher(new CiUpdate("t1", 3, "t3", "t4"));
    EXPECT_EQ(await(rec, 1), "ci:CiUpdate@other;") << jvmtest::readLog();
}

}  // namespace
