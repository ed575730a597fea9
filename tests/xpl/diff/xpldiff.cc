// Runs scripts and prints everything a run shows: whether it parsed and ran,
// its output, its error with the traceback, and the globals it left. Two
// builds of the evaluator must print the same for the same scripts; build.sh
// links one against a build directory, compare.sh runs two over the corpus.
//
//     xpldiff FILE...   (one block of text per file and trace setting)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "object/any.h"
#include "object/translatable.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "xpl/error.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace {

std::string builderText(const MemoryFile& file) {
    const StringBuilder* b = file.getBuilder();
    if (b == nullptr || b->get() == nullptr) return "";
    return std::string(b->get(), b->length());
}

// Addresses differ from build to build; the trace prints some.
std::string maskAddresses(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '0' && i + 1 < text.size() && text[i + 1] == 'x') {
            out += "0x?";
            i += 2;
            while (i < text.size() && isxdigit(static_cast<unsigned char>(text[i]))) i++;
            i--;
            continue;
        }
        out += text[i];
    }
    return out;
}

void runOne(const std::string& name, std::string text, int traceLevel) {
    // As the fuzz corpus: a first byte 0x01 makes the rest a template.
    bool templateMode = !text.empty() && text[0] == 0x01;
    if (templateMode) text.erase(0, 1);
    ObjRef* root = Parser::buildRootVarSet();
    MemoryFile output;
    MemoryFile trace;
    printf("=== %s trace=%d\n", name.c_str(), traceLevel);
    {
        Parser parser(name.c_str(), text.c_str(), root, 1, 1, templateMode);
        parser._traceLevel = traceLevel;
        parser._stdOutput = &output;
        parser._traceOutput = traceLevel <= 1 ? &trace : nullptr;
        bool parsed = parser.parseScript();
        bool ran = false;
        if (parsed) {
            // XPLDIFF_STEPS: the statement budget of a run (default 20000; 0: none).
            const char* steps = getenv("XPLDIFF_STEPS");
            long long budget = steps != nullptr ? atoll(steps) : 20000;
            parser._stepBudget = budget > 0 ? budget : -1;
            parser._maxStringLength = 64 * 1024;
            ran = parser.executeScript(nullptr, root);
        }
        printf("parsed %d ran %d budget %lld\n", parsed, ran, parser._stepBudget);
        if (parser._error != nullptr) {
            char* shown = parser._error->toString(&parser);
            printf("error %d/%d: %s\n", parser._error->getType(), parser._error->getCode(),
                   shown != nullptr ? shown : "(none)");
            free(shown);
        }
        printf("output:\n%s\n", builderText(output).c_str());
        if (traceLevel <= 1) printf("trace:\n%s\n", maskAddresses(builderText(trace)).c_str());
        auto* scope = static_cast<AbstractVarSet*>(root->get());
        char** names = scope->getLocalVariables();
        for (char** n = names; n != nullptr && *n != nullptr; n++) {
            Any* value = scope->get(*n);
            char* shown = value != nullptr ? value->toString(&parser) : nullptr;
            printf("global %s = %s\n", *n, shown != nullptr ? shown : "(sub-set)");
            free(shown);
            free(*n);
        }
        free(names);
    }
    delete root;
}

}  // namespace

int main(int argc, char** argv) {
    setLog("/dev/null");
    _debug_xpl = 3;
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        text.resize(strnlen(text.c_str(), text.size()));
        const char* base = strrchr(argv[i], '/');
        std::string name = base != nullptr ? base + 1 : argv[i];
        runOne(name, text, 3);
        // XPLDIFF_UNTRACED set: the traced run is left out (for profiles).
        if (getenv("XPLDIFF_UNTRACED") == nullptr) runOne(name, text, 1);
        fflush(stdout);
    }
    return 0;
}
