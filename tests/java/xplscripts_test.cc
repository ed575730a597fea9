// The shared benchmark scripts run from Java through the natives (parsed
// once, run over a root scope whose console prints into the parser's
// capture) print the lines of their folder's README table, and the same
// lines as a native run of the same script. The Java side lists the folder;
// each script it lists must have its row.

#include <jni.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "java/classcache.h"
#include "object/translatable.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "tests/java/jvmfixture.h"
#include "xpl/error.h"
#include "xpl/parser.h"

#ifndef VANTREL_XPL_BENCH_DIR
#define VANTREL_XPL_BENCH_DIR ""
#endif

namespace {

// The whole folder runs for minutes even in a release build (strings.js alone
// for tens of seconds): only the quickest script runs here, and the
// benchmark runs them all the same way.
const std::vector<std::string> kOnlyThese = {"sieve.js"};

using Lines = std::vector<std::string>;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The README's rows "| fib.js | 317811 |" (several lines separated by ", ").
std::map<std::string, Lines> expectedTable(const std::string& readme) {
    std::map<std::string, Lines> rows;
    std::istringstream in(readme);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.size() < 2 || line.front() != '|' || line.back() != '|') continue;
        size_t bar = line.find('|', 1);
        std::string name = trim(line.substr(1, bar - 1));
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".js") != 0) continue;
        std::istringstream cells(line.substr(bar + 1, line.size() - bar - 2));
        Lines out;
        for (std::string cell; std::getline(cells, cell, ',');)
            if (!trim(cell).empty()) out.push_back(trim(cell));
        rows[name] = out;
    }
    return rows;
}

Lines splitLines(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The script run natively as the benchmarks run it; after a failure one line
// "error: ...".
Lines nativeRun(const std::string& name, const std::string& text) {
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    MemoryFile out;
    Parser p(name.c_str(), text.c_str(), nullptr, 1, 1, false);
    p._stdOutput = &out;
    if (!p.parseScript() || !p.executeScript(nullptr, root.get())) {
        std::string message = p._error && p._error->getMessage() ? p._error->getMessage() : "?";
        return {"error: " + message};
    }
    const StringBuilder* b = out.getBuilder();
    return splitLines(b && b->get() ? std::string(b->get(), b->length()) : "");
}

Lines javaLines(JNIEnv* e, jobjectArray row) {
    Lines out;
    for (jsize i = 1; row && i < e->GetArrayLength(row); i++)
        out.push_back(jvmtest::str(e, e->GetObjectArrayElement(row, i)));
    return out;
}

class XplScriptsTest : public jvmtest::JvmFixture {};

TEST_F(XplScriptsTest, BenchScriptsPrintTheirTableLinesFromJavaAndNatively) {
    const std::string dir = VANTREL_XPL_BENCH_DIR;
    // The scripts live beside the source tree, not in it; a checkout without
    // that folder has nothing to run.
    if (dir.empty()) GTEST_SKIP() << "no benchmark scripts folder beside the source tree";
    std::map<std::string, Lines> table = expectedTable(readFile(dir + "/README.md"));
    ASSERT_FALSE(table.empty()) << dir;

    jclass run = jvmtest::loadClass(e_, "jtest.el.ScriptFolderRun");
    ASSERT_NE(run, nullptr) << jvmtest::takeException(e_);
    jmethodID scriptsOf =
        e_->GetStaticMethodID(run, "scriptsOf", "(Ljava/lang/String;)[Ljava/lang/String;");
    jmethodID runScripts = e_->GetStaticMethodID(
        run, "runScripts", "(Ljava/lang/String;[Ljava/lang/String;)[[Ljava/lang/String;");
    ASSERT_TRUE(scriptsOf && runScripts);
    jstring folder = e_->NewStringUTF(dir.c_str());
    auto names = static_cast<jobjectArray>(e_->CallStaticObjectMethod(run, scriptsOf, folder));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    ASSERT_NE(names, nullptr);
    // Every script has its row and every row its script.
    std::vector<std::string> listed;
    for (jsize i = 0; i < e_->GetArrayLength(names); i++)
        listed.push_back(jvmtest::str(e_, e_->GetObjectArrayElement(names, i)));
    std::vector<std::string> rowNames;
    for (auto& [name, lines] : table) rowNames.push_back(name);
    EXPECT_EQ(listed, rowNames);

    std::vector<std::string> chosen;
    for (const std::string& n : listed)
        if (std::find(kOnlyThese.begin(), kOnlyThese.end(), n) != kOnlyThese.end())
            chosen.push_back(n);
    ASSERT_FALSE(chosen.empty());
    jobjectArray toRun = e_->NewObjectArray(static_cast<jsize>(chosen.size()), _StringClass, nullptr);
    for (size_t i = 0; i < chosen.size(); i++)
        e_->SetObjectArrayElement(toRun, static_cast<jsize>(i), e_->NewStringUTF(chosen[i].c_str()));
    auto rows = static_cast<jobjectArray>(e_->CallStaticObjectMethod(run, runScripts, folder, toRun));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(e_->GetArrayLength(rows), e_->GetArrayLength(toRun));
    for (jsize i = 0; i < e_->GetArrayLength(rows); i++) {
        auto row = static_cast<jobjectArray>(e_->GetObjectArrayElement(rows, i));
        std::string name = jvmtest::str(e_, e_->GetObjectArrayElement(row, 0));
        Lines fromJava = javaLines(e_, row);
        Lines native = nativeRun(name, readFile(dir + "/" + name));
        EXPECT_EQ(fromJava, table[name]) << name << " from Java";
        EXPECT_EQ(native, table[name]) << name << " natively";
        EXPECT_EQ(fromJava, native) << name;
        e_->DeleteLocalRef(row);
    }
}

}  // namespace
