// Parses arbitrary bytes as a script and runs it over a new root variable set,
// as an embedding runs a script it was handed: evaluation, the built-in
// objects (strings, arrays, dates, JSON, patterns, Math, X, console) and their
// error paths. Input: the script text up to the first NUL; a first byte 0x01
// makes the rest a template instead. Every run is bounded: the parser's step
// budget ends loops and fan-out recursion, the call depth bound ends deep
// recursion, the parser's string limit ends runaway strings, what a run
// prints is kept only up to a cap, and a run whose heap grows past 512 MiB
// (copies of strings kept in arrays, say) has its budget spent at once, so it
// stops at its next statement.
//
// A run either completes, or fails with at most one recorded Error; a spent
// budget is EvalError 13, and a run that kept budget never reports that code.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sanitizer/allocator_interface.h>

#include "object/translatable.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "xpl/error.h"
#include "xpl/location.h"
#include "xpl/parser.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Statements per input: enough for the loops of real scripts to run many
// passes, few enough that an endless one ends in milliseconds.
constexpr long long kSteps = 20000;

// Standard output that stops keeping text past a cap, so a script printing
// in a loop does not grow the process; writes past it still succeed.
class CappedFile : public MemoryFile {
  public:
    int write(const void* bytes, int count) override {
        if (count <= 0) return count;
        if (_kept + static_cast<size_t>(count) > kCap) return count;
        _kept += static_cast<size_t>(count);
        return MemoryFile::write(bytes, count);
    }

  private:
    static constexpr size_t kCap = 1 << 20;
    size_t _kept = 0;
};

constexpr size_t kStringLimit = 256 * 1024;
constexpr size_t kHeapLimit = size_t{512} << 20;

// The parser running now and the heap in use when its run began.
Parser* running = nullptr;
size_t heapAtStart = 0;

void onMalloc(const volatile void*, size_t size) {
    static unsigned calls = 0;
    if (running == nullptr || (size < 4096 && ++calls % 256 != 0)) return;
    if (__sanitizer_get_current_allocated_bytes() > heapAtStart + kHeapLimit)
        running->_stepBudget = 0;
}

void onFree(const volatile void*) {}

const bool quiet = (setLog("/dev/null"), _debug_xpl = 3,
                    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree), true);
// XPL_RUN_SHOW set: what a run printed and its error go to standard error,
// for looking at one input by hand.
const bool show = getenv("XPL_RUN_SHOW") != nullptr;

}  // namespace

// A script may make a container hold itself, which counted references never
// free: a known limit, so the leaks are not looked for, neither per input
// (detect_leaks in the options) nor at exit (here). ASAN_OPTIONS may turn
// them on again.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    const char* bytes = reinterpret_cast<const char*>(data);
    bool templateMode = size > 0 && data[0] == 0x01;
    if (templateMode) {
        bytes++;
        size--;
    }
    std::string text(bytes, strnlen(bytes, size));

    ObjRef* root = Parser::buildRootVarSet();
    CappedFile output;
    {
        Parser parser("fuzz", text.c_str(), root, 1, 1, templateMode);
        parser._traceLevel = 3;
        parser._stdOutput = &output;
        if (parser.parseScript()) {
            parser._stepBudget = kSteps;
            parser._maxStringLength = kStringLimit;
            heapAtStart = __sanitizer_get_current_allocated_bytes();
            running = &parser;
            bool ok = parser.executeScript(nullptr, root);
            running = nullptr;
            check(parser._stepBudget >= 0 && parser._stepBudget <= kSteps);
            if (!ok && parser._error != nullptr) {
                Error* error = parser._error;
                check(error->getMessage() != nullptr);
                if (error->getCode() == 13 && error->getType() == Error::EvalError)
                    check(parser._stepBudget == 0);
                // Its text form is what hosts log; every traceback line has a place.
                char* shown = error->toString(&parser);
                check(shown != nullptr);
                if (show) fprintf(stderr, "%s\n", shown);
                free(shown);
            }
        }
    }
    if (show && output.getBuilder() != nullptr)
        fprintf(stderr, "%.*s", static_cast<int>(output.getBuilder()->length()),
                output.getBuilder()->get());
    delete root;
    return 0;
}
