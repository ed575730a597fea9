// Parses arbitrary bytes as a script, a template or an expression, then dumps
// the tree. Input: one byte of flags, then the text up to the first NUL. Flag
// bits 0-1 choose the mode (script, template, expression, script again), bit 2
// whether the dump is collected in a MemoryFile or written nowhere. Every
// parse must end with a tree or a recorded SyntaxError 105 whose place is a
// real line and column of this source, and must leave no error on success;
// nothing runs.

#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Nothing goes to the log: the fuzzer's own output stays readable.
    _debug_xpl = 3;
    int flags = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1),
                     strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    int mode = flags & 3;
    Parser parser("fuzz", text.c_str(), nullptr, 1, 1, mode == 1);
    bool ok = mode == 2 ? parser.parse() : parser.parseScript();
    check(ok == !parser.hasFailed());
    if (ok) {
        check(parser._error == nullptr);
        check(mode == 2 ? parser.getExpressionTree() != nullptr
                        : parser.getStatementTree() != nullptr);
    } else {
        const Error* error = parser._error;
        check(error != nullptr && error->getType() == Error::SyntaxError &&
              error->getCode() == 105 && error->getMessage()[0] != '\0');
        const Location* at = error->getTraceback()[0];
        check(at != nullptr && error->getTraceback()[1] == nullptr);
        check(strcmp(at->getSourceName(), "fuzz") == 0 && at->getLine() >= 1 &&
              at->getColumn() >= 1);
    }
    // The dump of whatever was built, including the part before a failure.
    MemoryFile trace;
    parser._traceOutput = (flags & 4) != 0 ? &trace : nullptr;
    parser._traceLevel = 1;
    parser.dump();
    if ((flags & 4) != 0 && trace.getBuilder() != nullptr)
        check(strlen(trace.getBuilder()->get()) == trace.getBuilder()->length());
    parser._traceOutput = nullptr;
    return 0;
}
