// The calls of the function classes: script functions, bound member functions
// and the native functions eval and isset. Their data (building, fields, text
// forms) is in functiondata.cc.

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "object/any.h"
#include "runtime/direrror.h"
#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/stmt.h"
#include "xpl/varset.h"

// ---------------------------------------------------------------- nesting bound

namespace {

constexpr int kNoStackFrame = 113;

// Runaway recursion of scripts must end as an error, not as a crash of the
// host: scripts often run on threads with small stacks. Every script function
// call (and every eval, which runs script text) counts as one level.
constexpr int kMaxDepth = 200;
constexpr uintptr_t kStackHeadroom = 64 * 1024;
// RangeError 39 "System resource not available": the stack is the resource.
constexpr int kTooDeep = 39;

// One thread's nesting, in one thread-local block: a module's thread-locals
// cost a call each time they are reached.
struct Nesting {
    int depth = 0;
    bool stackAsked = false;
    // The lowest usable address of the thread's stack, 0 when pthread cannot
    // tell (then only the depth limit applies).
    uintptr_t stackLow = 0;
};
thread_local Nesting tNesting;

uintptr_t stackLow(Nesting* n) {
    if (!n->stackAsked) {
        n->stackAsked = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &address, &size) == 0)
                n->stackLow = reinterpret_cast<uintptr_t>(address);
            pthread_attr_destroy(&attr);
        }
    }
    return n->stackLow;
}

// One level of script nesting, held for the length of a call. When the level
// cannot be entered, the RangeError is recorded at `where` (the place of the
// call) and entered() is false.
class NestingLevel {
  public:
    NestingLevel(Parser* parser, const Location* where) : _nesting(&tNesting) {
        // The frame address is the real stack even where a sanitizer moves
        // locals to a heap of its own.
        uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        uintptr_t low = stackLow(_nesting);
        bool noRoom = low != 0 && (here < low || here - low < kStackHeadroom);
        if (_nesting->depth >= kMaxDepth || noRoom) {
            recordTooDeep(parser, where, _nesting->depth >= kMaxDepth);
            return;
        }
        _nesting->depth++;
        _entered = true;
    }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    ~NestingLevel() {
        if (_entered) _nesting->depth--;
    }

    bool entered() const { return _entered; }

  private:
    // The message names the limit that was hit: the call count, or the
    // thread's stack, which a small stack reaches first.
    static void recordTooDeep(Parser* parser, const Location* where, bool countHit) {
        // Only the first error of a run is kept.
        if (parser->_error != nullptr) {
            parser->throwErrorCode(nullptr, Error::RangeError, kTooDeep);
            return;
        }
        ObjRef* global = parser->getGlobalScopeRef();
        const AbstractVarSet* outermost =
            global != nullptr ? static_cast<const AbstractVarSet*>(global->get()) : nullptr;
        Location* first = where != nullptr ? new Location(*where) : nullptr;
        std::string message = DirError::getErrorDescription(kTooDeep);
        message += countHit ? ": calls nested deeper than " + std::to_string(kMaxDepth)
                            : ": less than " + std::to_string(kStackHeadroom / 1024) +
                                  " KiB of the thread's stack left for another call";
        Error error(Error::RangeError, kTooDeep, message.c_str(),
                    Error::makeTraceback(first, parser->getCurrentScope(), outermost));
        parser->throwError(&error);
    }

    Nesting* _nesting;
    bool _entered = false;
};

}  // namespace

// ---------------------------------------------------------------- Function

int Function::call(Parser* parser, const Location* callLocation, Any** result, Any** arguments) {
    return run(parser, callLocation, result, arguments, false);
}

int Function::callTaking(Parser* parser, const Location* callLocation, Any** result,
                         Any** arguments) {
    return run(parser, callLocation, result, arguments, true);
}

int Function::run(Parser* parser, const Location* callLocation, Any** result, Any** arguments,
                  bool take) {
    *result = nullptr;
    // Without a scope there is no caller's scope to put the call's below.
    if (parser->getLookupScope() == nullptr && parser->getCurrentScope() == nullptr)
        return kNoStackFrame;
    NestingLevel level(parser, callLocation);
    if (!level.entered()) return kTooDeep;

    // The new scope's parent is the caller's current scope: scoping is dynamic.
    parser->push(AbstractVarSet::kFunctionScope);
    AbstractVarSet* scope = parser->getCurrentScope();
    // A parameter without an argument stays undefined here, so a read of it
    // finds a variable of that name further out; surplus arguments are dropped.
    for (int i = 0; arguments != nullptr && i < getArgumentCount() && arguments[i] != nullptr;
         i++) {
        Any* value = take ? arguments[i] : arguments[i]->createReference();
        if (take) arguments[i] = nullptr;
        bool bound = scope->isPlain()
                         ? static_cast<VarSet*>(scope)->defineFresh(getArgument(i), value)
                         : scope->define(getArgument(i), value);
        if (!bound) delete value;
    }
    // The traceback of an error in the body names the function and this call.
    // Both live as long as the call (the caller holds this function and runs
    // the call's node); a scope still held by others when it ends keeps copies.
    scope->borrowCall(getDisplayName(), callLocation);

    bool ok = getBody() == nullptr || getBody()->execute(parser);
    if (scope->useCount() > 1) scope->keepCall();
    parser->pop();
    // A `return` does not end the body; whatever is pending at its end is the
    // result, also when an inner call has taken it meanwhile. A failed body
    // gives nothing, so what it returned before failing is dropped: where the
    // failure is forgiven (typeof, isset) the run goes on, and the next call
    // without a `return` would otherwise give that value as its own.
    Any* value = parser->getReturnValue();
    if (!ok) {
        delete value;
        return 108;
    }
    *result = value != nullptr ? value : new Any();
    return 0;
}

// ---------------------------------------------------------------- ShadowFunction

int ShadowFunction::call(Parser* parser, const Location*, Any** result, Any** arguments) {
    *result = nullptr;
    if (getPrototype() == nullptr) return 107;
    return getPrototype()->callMemberFn(parser, result, getObject(), getMemberName(), arguments);
}

// ---------------------------------------------------------------- NativeFunction

int NativeFunction::call(Parser*, const Location*, Any** result, Any**) {
    *result = nullptr;
    return 86;
}

// ---------------------------------------------------------------- EvalFunction

namespace {

constexpr int kIllegalArgument = 24;
constexpr int kSyntaxError = 105;
// An inner run that failed without saying why.
constexpr int kNotDefined = 86;

// Passes the inner parser's error out to the caller; its code, or `otherwise`
// when the inner parser holds none.
int passErrorOut(Parser* caller, Parser* inner, int otherwise) {
    if (inner->_error == nullptr) return otherwise;
    caller->throwError(inner->_error);
    return inner->_error->getCode();
}

}  // namespace

int EvalFunction::call(Parser* parser, const Location* callLocation, Any** result,
                       Any** arguments) {
    *result = nullptr;
    if (arguments == nullptr || arguments[0] == nullptr) return kIllegalArgument;
    char* rawText = nullptr;
    if (!arguments[0]->convertToString(parser, rawText)) return kIllegalArgument;
    std::unique_ptr<char, decltype(&free)> text(rawText, &free);

    // eval runs script text, which may call eval again: it nests like a call.
    ObjRef* scope = parser->getCurrentScopeRef();
    if (scope == nullptr || scope->get() == nullptr) return kNoStackFrame;
    NestingLevel level(parser, callLocation);
    if (!level.entered()) return kTooDeep;

    int line = callLocation != nullptr ? callLocation->getLine() : 1;
    int column = callLocation != nullptr ? callLocation->getColumn() : 0;
    // On the heap: a parser is large, and evals nest.
    auto inner = std::make_unique<Parser>("eval", text.get() != nullptr ? text.get() : "", scope,
                                          line, column, false);
    // The text runs on the caller's behalf: what it prints goes where the
    // caller's output goes, and objects of the embedding find their host.
    inner->_traceLevel = parser->_traceLevel;
    inner->_traceOutput = parser->_traceOutput;
    inner->_stdOutput = parser->_stdOutput;
    inner->_hostEnvironment = parser->_hostEnvironment;
    // The text spends the caller's step budget, not a fresh one, and keeps
    // to the caller's string limit.
    inner->_stepBudget = parser->_stepBudget;
    inner->_maxStringLength = parser->_maxStringLength;

    if (!inner->parseScript()) return passErrorOut(parser, inner.get(), kSyntaxError);
    bool ran = inner->executeScript(parser->getPrincipal(), scope);
    parser->_stepBudget = inner->_stepBudget;
    if (!ran) return passErrorOut(parser, inner.get(), kNotDefined);

    Any* undefined = new Any();
    undefined->setType(Any::kUndefined);
    *result = undefined;
    return 0;
}

// ---------------------------------------------------------------- IsSetFunction

int IsSetFunction::call(Parser*, const Location*, Any** result, Any**) {
    // The call node answers isset itself; a native caller gets null.
    *result = new Any();
    return 0;
}
