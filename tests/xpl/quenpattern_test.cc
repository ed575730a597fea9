#include "xpl/quenpattern.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "object/any.h"
#include "object/anyarray.h"
#include "runtime/log.h"

namespace {

struct FreeText {
    void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// The texts of an array of string values; "<empty slot>" or "<not a string>"
// for anything else.
std::vector<std::string> texts(const AnyArray* a) {
    std::vector<std::string> out;
    for (int i = 0; i < a->size(); i++) {
        const Any* v = a->get(i);
        if (v == nullptr) {
            out.push_back("<empty slot>");
        } else if (v->getType() != Any::kString || v->getMtsType() != Any::kMtsString ||
                   v->getString() == nullptr) {
            out.push_back("<not a string>");
        } else {
            out.push_back(v->getString());
        }
    }
    return out;
}

using Pieces = std::vector<std::string>;

}  // namespace

TEST(QuenPatternTest, MatchesAndSearchFollowTheFirstMatchOfASearch) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        bool matches;
        int search;
    };
    const Case cases[] = {
        {"ab+", 0, "abbb", true, 0},
        {"ab+", 0, "xabb", false, 1},
        {"a|ab", 0, "ab", false, 0},  // the search returns "a" first
        {"ab|a", 0, "ab", true, 0},
        {"ab", 0, "AB", false, -1},
        {"ab", QuenPattern::kIgnoreCase, "AB", true, 0},
        {"é+", 0, "xéé", false, 1},  // offsets are bytes
        {"É", QuenPattern::kIgnoreCase, "é", true, 0},
        {"a.b", 0, "a\nb", false, -1},
        {"a.b", QuenPattern::kMultiLine, "a\nb", true, 0},
        {".", 0, "日", true, 0},  // one character, three bytes
        {"", 0, "", true, 0},
        {"x", 0, "", false, -1},
        {"\\d+", 0, "abc123", false, 3},
        {"(?<=a)b", 0, "ab", false, 1},
    };
    for (const Case& c : cases) {
        QuenPattern p(c.pattern, c.flags);
        ASSERT_FALSE(p.isError()) << c.pattern << ": " << p.getErrorMessage();
        EXPECT_EQ(p.matches(c.text), c.matches) << c.pattern << " on " << c.text;
        EXPECT_EQ(p.search(c.text), c.search) << c.pattern << " on " << c.text;
    }
}

TEST(QuenPatternTest, MatchGivesMatchesAndGroupsEachSearchANewSubject) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        Pieces expected;  // empty: no array at all
    };
    const int g = QuenPattern::kGlobal;
    const Case cases[] = {
        {"(\\d)(\\d)", 0, "x12y", {"12", "1", "2"}},
        {"\\d", g, "a1b2", {"1", "2"}},
        {"^\\d", g, "12", {"1", "2"}},  // "^" holds at the start of each search
        {"^\\d", 0, "12", {"1"}},
        {"(a)|(b)", 0, "b", {"b", "", "b"}},  // a group that took no part is empty
        {"z", g, "abc", {}},
        {"x*", g, "ab", {"", "", ""}},  // empty matches step one character on
        {"a*", g, "aa", {"aa", ""}},
        {"é", g, "éaé", {"é", "é"}},
        {".", g, "日本", {"日", "本"}},  // an empty-match step never cuts a character
        {"(?=(ab))", g, "abab", {"", "ab", "", "ab"}},  // moves by the furthest group end
        {"(?=b)", g, "ab", {""}},  // an empty match past the start is found once
        {"(?=b)|c", g, "abc", {"", "c"}},
    };
    for (const Case& c : cases) {
        QuenPattern p(c.pattern, c.flags);
        std::unique_ptr<AnyArray> a(p.match(c.text));
        if (c.expected.empty()) {
            EXPECT_EQ(a, nullptr) << c.pattern;
            continue;
        }
        ASSERT_NE(a, nullptr) << c.pattern;
        EXPECT_EQ(texts(a.get()), c.expected) << c.pattern << " on " << c.text;
    }
}

TEST(QuenPatternTest, SplitCutsBetweenMatches) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        Pieces expected;
    };
    const int g = QuenPattern::kGlobal;
    const Case cases[] = {
        {"a", g, "banana", {"b", "n", "n", ""}},
        {"a", 0, "banana", {"b", "nana"}},
        {"a", 0, "abc", {"bc"}},  // a match at offset 0 cuts no piece
        {"a", g, "aab", {"", "b"}},
        {"a", 0, "xyz", {"xyz"}},
        {"a", g, "", {""}},
        {",\\s*", g, "x, y,z", {"x", "y", "z"}},
        {"^x", g, "xaxb", {"axb"}},       // the subject is always the whole text
        {"(,)", g, "a,b", {"a", "b"}},    // groups play no part
        {"x*", g, "ab", {"a", "b", ""}},  // empty matches cut between characters
        {"", g, "日本", {"日", "本", ""}},
        {"$", 0, "ab", {"ab", ""}},  // an empty match at the end cuts like any other
        {"a*", g, "baa", {"b", ""}},
        {"é", g, "aéb", {"a", "b"}},
    };
    for (const Case& c : cases) {
        QuenPattern p(c.pattern, c.flags);
        std::unique_ptr<AnyArray> a(p.split(c.text));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(texts(a.get()), c.expected) << c.pattern << " on '" << c.text << "'";
    }
}

TEST(QuenPatternTest, ReplaceInsertsTheReplacementLiterally) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        const char* replacement;
        const char* expected;
    };
    const int g = QuenPattern::kGlobal;
    const Case cases[] = {
        {"a", g, "banana", "o", "bonono"},
        {"a", 0, "banana", "o", "bonana"},
        {"(a)", 0, "banana", "$1", "b$1nana"},
        {"\\d", g, "a1b2", "\\0", "a\\0b\\0"},
        {"a", g, "aaa", "", ""},
        {"z", g, "abc", "-", "abc"},
        {"x*", g, "ab", "-", "-a-b-"},
        {"a*", g, "baa", "-", "-b-"},  // a match that reaches the end ends the scan
        {"a*", g, "aa", "X", "X"},
        {"$", 0, "ab", "!", "ab!"},
        {"ü", g, "über", "ue", "ueber"},
        {"", g, "日本", "|", "|日|本|"},
    };
    for (const Case& c : cases) {
        QuenPattern p(c.pattern, c.flags);
        std::unique_ptr<Any> v(p.replace(c.text, c.replacement));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->getType(), Any::kString);
        EXPECT_EQ(v->getMtsType(), Any::kMtsString);
        ASSERT_NE(v->getString(), nullptr);
        EXPECT_STREQ(v->getString(), c.expected) << c.pattern << " on " << c.text;
    }
}

TEST(QuenPatternTest, PatternThatDoesNotCompileFindsNothing) {
    for (const char* source : {"[", "(a", "a{2,1}", "a\xff", "\xc3", "\xed\xa0\x80"}) {
        QuenPattern p(source, QuenPattern::kGlobal);
        EXPECT_TRUE(p.isError()) << source;
        EXPECT_STRNE(p.getErrorMessage(), "") << source;
        EXPECT_FALSE(p.matches(source));
        EXPECT_FALSE(p.matches(""));
        EXPECT_EQ(p.search("a"), -1);
        EXPECT_EQ(std::unique_ptr<AnyArray>(p.match("a")), nullptr);
        std::unique_ptr<AnyArray> pieces(p.split("a[b"));
        EXPECT_EQ(texts(pieces.get()), Pieces{"a[b"});
        std::unique_ptr<Any> same(p.replace("a[b", "x"));
        EXPECT_STREQ(same->getString(), "a[b");
    }
    EXPECT_STREQ(QuenPattern("[", 0).getErrorMessage(), "premature end of char-class");
    QuenPattern none(nullptr, 0);
    EXPECT_TRUE(none.isError());
    EXPECT_FALSE(none.matches(""));
}

TEST(QuenPatternTest, SubjectThatIsNotUtf8HasNoMatch) {
    // Cut sequences, a stray continuation byte, an overlong form, a surrogate
    // and a code point above U+10FFFF.
    const char* bad[] = {"a\xc3",    "a\xe6\x97",    "\x80",
                         "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    QuenPattern any(".*", QuenPattern::kGlobal);
    QuenPattern a("a", QuenPattern::kGlobal);
    for (const char* text : bad) {
        EXPECT_FALSE(any.matches(text));
        EXPECT_EQ(a.search(text), -1);
        EXPECT_EQ(std::unique_ptr<AnyArray>(any.match(text)), nullptr);
        std::unique_ptr<AnyArray> pieces(a.split(text));
        EXPECT_EQ(texts(pieces.get()), Pieces{text});
        std::unique_ptr<Any> same(a.replace(text, "b"));
        EXPECT_STREQ(same->getString(), text);
    }
    // The longest valid forms pass.
    EXPECT_TRUE(any.matches("\xf4\x8f\xbf\xbf\xef\xbf\xbf\xdf\xbf"));
    EXPECT_FALSE(any.matches(nullptr));
}

// Runs of ASCII are checked eight bytes at a time: a bad byte just past, or
// inside, such a run must still keep the subject from the library.
TEST(QuenPatternTest, BadBytesAfterLongAsciiRunsStillHaveNoMatch) {
    const char* bad[] = {"\xc3", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"};
    QuenPattern any(".*", 0);
    for (size_t run : {7u, 8u, 9u, 15u, 16u, 17u}) {
        for (const char* b : bad) {
            std::string text = std::string(run, 'x') + b + "tail-of-ascii";
            EXPECT_FALSE(any.matches(text.c_str())) << run;
            EXPECT_EQ(any.search(text.c_str()), -1) << run;
        }
        std::string good = std::string(run, 'x') + "\xc3\xa9" + std::string(run, 'y');
        EXPECT_TRUE(any.matches(good.c_str())) << run;
    }
}

// matches and search lend one region per thread from call to call: a gave-up
// search, a pattern with many groups and then one with none, and threads
// matching at once must each still see only their own results.
TEST(QuenPatternTest, RepeatedMatchesOnOneAndManyThreadsKeepTheirOwnResults) {
    QuenPattern groups("(a)(b)(c)(d)(e)(f)(g)(h)", 0);
    QuenPattern plain("abcdefgh", 0);
    QuenPattern runaway("(a|aa)+$", 0);
    const std::string stuck = std::string(40, 'a') + "!";
    EXPECT_TRUE(groups.matches("abcdefgh"));
    EXPECT_FALSE(runaway.matches(stuck.c_str()));
    EXPECT_TRUE(plain.matches("abcdefgh"));
    EXPECT_FALSE(plain.matches("abcdefghi"));
    EXPECT_EQ(groups.search("xxabcdefgh"), 2);

    // Each thread's subjects match only its own pattern, and only whole; the
    // lengths differ so that a region filled by another thread gives a wrong
    // end and a wrong answer.
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<QuenPattern>> patterns;
    std::vector<std::string> subjects;
    for (int t = 0; t < kThreads; t++) {
        std::string word(static_cast<size_t>(3 + 5 * t), static_cast<char>('a' + t));
        patterns.push_back(std::make_unique<QuenPattern>((word + "[0-9]*").c_str(), 0));
        subjects.push_back(word + "42");
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<pthread_t> threads(kThreads);
    struct Arg {
        const QuenPattern* pattern;
        const std::string* subject;
        int* wrong;
    };
    std::vector<Arg> args;
    for (int t = 0; t < kThreads; t++) args.push_back({patterns[t].get(), &subjects[t], &wrong[t]});
    auto body = [](void* p) -> void* {
        Arg* a = static_cast<Arg*>(p);
        std::string longer = *a->subject + "x";
        for (int i = 0; i < 3000; i++) {
            if (!a->pattern->matches(a->subject->c_str())) ++*a->wrong;
            if (a->pattern->matches(longer.c_str())) ++*a->wrong;
            if (a->pattern->search(("--" + *a->subject).c_str()) != 2) ++*a->wrong;
        }
        return nullptr;
    };
    for (int t = 0; t < kThreads; t++)
        ASSERT_EQ(pthread_create(&threads[t], nullptr, body, &args[t]), 0);
    for (pthread_t th : threads) pthread_join(th, nullptr);
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(wrong[t], 0) << t;
}

// A thread-local made before the thread's first match is destroyed after the
// thread's match scratch; a match from its destructor, and from one in a
// thread that never matched before it ended, must still work (and not touch
// freed scratch).
struct MatchAtThreadExit {
    const QuenPattern* pattern = nullptr;
    int* results = nullptr;
    ~MatchAtThreadExit() {
        if (pattern == nullptr) return;
        results[0] = pattern->matches("exit-42") ? 1 : 0;
        results[1] = pattern->search("--exit-42");
    }
};
thread_local MatchAtThreadExit t_matchAtExit;

TEST(QuenPatternTest, MatchFromAThreadLocalDestructorAfterTheScratchIsGone) {
    QuenPattern pattern("exit-[0-9]+", 0);
    struct Arg {
        const QuenPattern* pattern;
        bool matchFirst;
        int results[2];
    };
    auto body = [](void* p) -> void* {
        Arg* a = static_cast<Arg*>(p);
        t_matchAtExit.pattern = a->pattern;  // made now, before the scratch
        t_matchAtExit.results = a->results;
        if (a->matchFirst && !a->pattern->matches("exit-7")) a->results[0] = -2;
        return nullptr;
    };
    for (bool matchFirst : {true, false}) {
        Arg arg{&pattern, matchFirst, {-1, -1}};
        pthread_t th;
        ASSERT_EQ(pthread_create(&th, nullptr, body, &arg), 0);
        ASSERT_EQ(pthread_join(th, nullptr), 0);
        EXPECT_EQ(arg.results[0], 1) << matchFirst;
        EXPECT_EQ(arg.results[1], 2) << matchFirst;
    }
}

TEST(QuenPatternTest, PathologicalSearchEndsAsNoMatchWithALogLine) {
    namespace fs = std::filesystem;
    std::string path =
        (fs::temp_directory_path() / ("quenpattern_" + std::to_string(getpid()) + ".log")).string();
    ASSERT_EQ(setLog(path.c_str()), 0);

    // Exponential backtracking: every split of the a's between the two
    // alternatives is tried before the "!" fails the anchor.
    const std::string subject = std::string(40, 'a') + "!";
    QuenPattern p("(a|aa)+$", QuenPattern::kGlobal);
    ASSERT_FALSE(p.isError());
    EXPECT_FALSE(p.matches(subject.c_str()));
    EXPECT_EQ(p.search(subject.c_str()), -1);
    EXPECT_EQ(std::unique_ptr<AnyArray>(p.match(subject.c_str())), nullptr);
    // A split or replace that gives up midway leaves the text whole.
    const std::string twice = "aa!" + subject;
    std::unique_ptr<AnyArray> pieces(p.split(twice.c_str()));
    EXPECT_EQ(texts(pieces.get()), Pieces{twice});
    std::unique_ptr<Any> same(p.replace(twice.c_str(), "x"));
    EXPECT_EQ(same->getString(), twice);

    setLog("");
    std::ifstream in(path);
    std::stringstream log;
    log << in.rdbuf();
    fs::remove(path);
    EXPECT_NE(log.str().find("QuenPattern: search of /(a|aa)+$/ over 41 bytes gave up "
                             "(retry-limit-in-match over); no match"),
              std::string::npos)
        << log.str();
}

// Each limit on its own: a search whose every start stays under the per-match
// retry limit but whose starts together exceed the per-search limit, and a
// loop whose backtracking stack outgrows its limit. Both texts do match when
// nothing bounds the search.
TEST(QuenPatternTest, SearchAndStackLimitsEachEndASearch) {
    struct Case {
        const char* pattern;
        std::string subject;
        const char* logged;
    };
    std::string blocks;
    for (int i = 0; i < 60; i++) blocks += std::string(24, 'a') + "!";
    const Case cases[] = {
        {"(a|aa)+$", blocks + "aa", "gave up (retry-limit-in-search over); no match"},
        // Between our bound for one match and the library's default: given up
        // only under ours.
        {"(a|aa)+$", std::string(27, 'a') + "!", "gave up (retry-limit-in-match over); no match"},
        {"(?:a|b)*", std::string(1500000, 'a'), "gave up (match-stack limit over); no match"},
    };
    namespace fs = std::filesystem;
    for (const Case& c : cases) {
        std::string path =
            (fs::temp_directory_path() / ("quenlimit_" + std::to_string(getpid()) + ".log"))
                .string();
        ASSERT_EQ(setLog(path.c_str()), 0);
        QuenPattern p(c.pattern, 0);
        EXPECT_EQ(p.search(c.subject.c_str()), -1) << c.logged;
        setLog("");
        std::ifstream in(path);
        std::stringstream log;
        log << in.rdbuf();
        fs::remove(path);
        EXPECT_NE(log.str().find(c.logged), std::string::npos) << log.str();
    }
}

TEST(QuenPatternTest, LongSubjectStillMatchesALoopOfAlternatives) {
    // Well below the stack limit: a legitimate loop over a long text works.
    std::string subject(200000, 'a');
    subject[1000] = 'b';
    QuenPattern p("(?:a|b)*", 0);
    EXPECT_TRUE(p.matches(subject.c_str()));
}

TEST(QuenPatternTest, TextFormAndEquality) {
    QuenPattern p("x", QuenPattern::kGlobal | QuenPattern::kIgnoreCase | QuenPattern::kMultiLine);
    EXPECT_STREQ(Text(p.toString(nullptr)).get(), "/x/igm");
    QuenPattern plain("a\\/b", 0);
    EXPECT_STREQ(Text(plain.toString(nullptr)).get(), "/a\\/b/");
    QuenPattern bad("[", 2);
    EXPECT_STREQ(Text(bad.toString(nullptr)).get(), "/[/m");

    // Equality goes through values, as scripts compare them.
    auto value = [](const char* source, int flags) {
        return Any(static_cast<Translatable*>(new QuenPattern(source, flags)));
    };
    EXPECT_TRUE(value("a", 1) == value("a", 1));
    EXPECT_FALSE(value("a", 1) == value("a", 0));
    EXPECT_FALSE(value("a", 0) == value("b", 0));
    EXPECT_TRUE(value("a", 8) == value("a", 8));  // unknown bits are kept

    // An object of another id leaves the answer alone.
    Any number(1);
    bool equal = true;
    EXPECT_EQ(p.isEqual(nullptr, &equal, &number), 0);
    EXPECT_TRUE(equal);

    // Fields are accepted and dropped (the value is taken).
    EXPECT_EQ(p.setField(nullptr, "lastIndex", new Any(3)), 0);
    EXPECT_EQ(p.getObjectID(), 9223);
}

TEST(QuenPatternTest, QuenMatchCompilesForOneCall) {
    struct Case {
        const char* pattern;
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"[", "[", false},           {"[", "", false},
        {".*\\.txt", "a.txt", true}, {".*\\.txt", "a.txt.gz", false},
        {"a", "ab", false},          {"a", "a", true},
        {"A", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quen_match(c.pattern, c.text), c.expected) << c.pattern;
}

TEST(QuenPatternTest, PrototypeTestAndConstruct) {
    QuenPatternPrototype proto;
    EXPECT_TRUE(proto.isPrototype());
    EXPECT_EQ(proto.getObjectID(), -1);

    QuenPattern p("ab+", 0);
    Any text("abb");
    Any other("xabb");
    Any number(5);
    struct Case {
        Any* arg;  // null: no argument
        int status;
        bool result;
    };
    const Case cases[] = {
        {&text, 0, true}, {&other, 0, false}, {&number, 49, false}, {nullptr, 48, false}};
    for (const Case& c : cases) {
        Any* args[] = {c.arg, nullptr};
        Any* result = nullptr;
        EXPECT_EQ(proto.callMemberFn(nullptr, &result, &p, "test", args), c.status);
        std::unique_ptr<Any> owned(result);
        if (c.status == 0) {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->getType(), Any::kBool);
            EXPECT_EQ(result->getBool(), c.result);
        } else {
            EXPECT_EQ(result, nullptr);
        }
    }
    Any* args[] = {&text, nullptr};
    Any* result = nullptr;
    EXPECT_EQ(proto.callMemberFn(nullptr, &result, &p, "exec", args), 111);
    EXPECT_EQ(proto.callMemberFn(nullptr, &result, &number, "test", args), 49);

    // new QuenPattern(s): no flags, further arguments ignored.
    Any source("[a-c]+");
    Any* ctorArgs[] = {&source, &number, nullptr};
    Translatable* made = nullptr;
    ASSERT_EQ(proto.construct(nullptr, ctorArgs, &made), 0);
    std::unique_ptr<Translatable> owned(made);
    auto* q = dynamic_cast<QuenPattern*>(made);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->getFlags(), 0);
    EXPECT_TRUE(q->matches("abc"));

    // A pattern that does not compile is still made; test on it is false.
    Any broken("[");
    Any* brokenArgs[] = {&broken, nullptr};
    made = nullptr;
    ASSERT_EQ(proto.construct(nullptr, brokenArgs, &made), 0);
    std::unique_ptr<Translatable> brokenOwned(made);
    ASSERT_TRUE(static_cast<QuenPattern*>(made)->isError());
    Any* testArgs[] = {&broken, nullptr};
    ASSERT_EQ(proto.callMemberFn(nullptr, &result, made, "test", testArgs), 0);
    std::unique_ptr<Any> falseResult(result);
    EXPECT_FALSE(result->getBool());

    Any* none[] = {nullptr};
    EXPECT_EQ(proto.construct(nullptr, none, &made), 48);
    Any* wrong[] = {&number, nullptr};
    EXPECT_EQ(proto.construct(nullptr, wrong, &made), 49);
    EXPECT_EQ(QuenPatternXlator(nullptr, &made, 1), -1);
    EXPECT_EQ(QuenPatternXlator(nullptr, &made, 2), -1);
}

namespace {

std::string nested(int depth) {
    return std::string(static_cast<size_t>(depth), '(') + "a" +
           std::string(static_cast<size_t>(depth), ')');
}

struct Compiled {
    std::string source;
    bool error = false;
    std::string message;
};

void* compileOnThread(void* arg) {
    auto* c = static_cast<Compiled*>(arg);
    QuenPattern p(c->source.c_str(), 0);
    c->error = p.isError();
    c->message = p.getErrorMessage();
    return nullptr;
}

}  // namespace

TEST(QuenPatternTest, DeepNestingIsACompileErrorNotAStackOverflow) {
    QuenPattern shallow(nested(40).c_str(), 0);
    ASSERT_FALSE(shallow.isError()) << shallow.getErrorMessage();
    EXPECT_TRUE(shallow.matches("a"));

    // Two thousand nested groups overflowed a 1 MiB stack under the library's
    // own depth limit; on a small thread stack it is now a plain error.
    Compiled deep;
    deep.source = nested(2000);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, compileOnThread, &deep), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(deep.error);
    EXPECT_EQ(deep.message, "parse depth limit over");
}
