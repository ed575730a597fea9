// Expands arbitrary bytes as a text with scriptlets, as the bridge's text
// expansion does, over a new root variable set. Input: one byte of flags
// (bit 0 the second marker mode, bit 1 parse only), then the text up to the
// first NUL. The scriptlets share one step budget, so a function expression
// that loops ends, and each has a string limit. The checks hold for every input:
// - without a kept Error the whole text was looked at: with no marker of the
//   mode in it, the result is the text itself;
// - a kept Error has a message; an unterminated scriptlet's place is one
//   entry inside the text's lines;
// - the result is taken once: a second getResult is the empty string.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/translatable.h"
#include "runtime/log.h"
#include "runtime/vfs.h"
#include "xpl/error.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/scriptlet.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Fewer steps than a script run gets, and shorter strings: each step can
// keep a copy of a string, and nothing here watches the heap.
constexpr long long kSteps = 2000;
constexpr size_t kStringLimit = 64 * 1024;

const bool quiet = (setLog("/dev/null"), _debug_xpl = 3, true);

bool hasMarker(const std::string& text, bool secondMode) {
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] != '<' || text[i + 1] != '?') continue;
        bool third = i + 2 < text.size() && text[i + 2] == '?';
        if (third == secondMode) return true;
    }
    return false;
}

}  // namespace

// A scriptlet may make a container hold itself, which counted references never
// free: a known limit, so the leaks are not looked for, neither per input
// (detect_leaks in the options) nor at exit (here). ASAN_OPTIONS may turn
// them on again.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    if (size < 1) return 0;
    bool secondMode = (data[0] & 1) != 0;
    bool parseOnly = (data[0] & 2) != 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::string text(bytes, strnlen(bytes, size - 1));
    int lines = 0;
    for (char c : text) lines += c == '\n';

    ObjRef* root = Parser::buildRootVarSet();
    {
        MemoryFile output;
        StringExpand expander("fuzz", text.c_str());
        expander._traceLevel = 3;
        expander._outputFile = &output;
        expander._stepBudget = kSteps;
        expander._maxStringLength = kStringLimit;
        expander.expand(nullptr, root, parseOnly, secondMode);
        check(expander._stepBudget >= 0 && expander._stepBudget <= kSteps);

        std::unique_ptr<Any> result(expander.getResult());
        check(result != nullptr && result->getType() == Any::kString &&
              result->getString() != nullptr);
        const Error* error = expander.getError();
        if (error == nullptr && !hasMarker(text, secondMode)) check(text == result->getString());
        if (error != nullptr) {
            check(error->getMessage() != nullptr);
            const Location* at = error->getTraceback()[0];
            if (error->getCode() == 106) {
                check(at != nullptr && error->getTraceback()[1] == nullptr);
                check(at->getLine() >= 0 && at->getLine() <= lines && at->getColumn() >= 0);
            }
            // Places name this text, or the text an eval ran.
            check(strcmp(at != nullptr ? at->getSourceName() : "fuzz", "fuzz") == 0 ||
                  strcmp(at->getSourceName(), "eval") == 0);
        }
        std::unique_ptr<Any> again(expander.getResult());
        check(again != nullptr && again->getString() != nullptr && again->getString()[0] == '\0');
    }
    delete root;
    return 0;
}
