/*
 * Copies a text into a result buffer, running the expressions embedded in it and writing their
 * values in their place. The expand loop walks the text once with a pointer, a line and a column;
 * each scriptlet gets a parser of its own, but they share one scope and one step budget. Output
 * goes through add and failures end in keep, after which expand returns at once. A caller sets the
 * public fields first, then calls expand, checks getError and takes the text with getResult.
 */
#include "xpl/scriptlet.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "xpl/location.h"
#include "xpl/parser.h"

namespace {

constexpr int kResourceNotAvailable = 39;
constexpr int kErrorButNotDefined = 86;
constexpr int kSyntaxError = 105;
constexpr int kUnmatchedScriptletEnd = 106;

// Whether the text at `p` opens a scriptlet of the mode: "<?" not followed by
// "?" in the first mode, "<??" in the second.
bool opens(const char* p, bool secondMode) {
    // The third byte is read only after "<?" has matched, so at worst it is the terminating null.
    // In the first mode a bare "<?" at the end of the text therefore counts as an opening marker.
    if (p[0] != '<' || p[1] != '?') return false;
    return secondMode ? p[2] == '?' : p[2] != '?';
}

// The one-entry traceback of a failure placed at a scriptlet.
Location** placedAt(const char* source, int line, int column) {
    // The second slot is the null that ends the list.
    Location** traceback = new Location*[2];
    traceback[0] = new Location(source, line, column);
    traceback[1] = nullptr;
    return traceback;
}

}  // namespace

StringExpand::StringExpand(const char* source, const char* text)
    : _traceLevel(_debug_xpl),
      _source(strdup(source != nullptr ? source : "")),
      _text(strdup(text != nullptr ? text : "")) {
    log(_debug_xpl, 1, 0, 0, "Created a new StringExpand, source = %s, input = '%s'", _source,
        _text);
}

StringExpand::~StringExpand() {
    free(_source);
    free(_text);
    delete _result;
    delete _error;
}

void StringExpand::keep(Error* error) {
    delete _error;
    _error = error;
}

void StringExpand::keepFailure(const Error* parserError, Error::Type type, int code, int line,
                               int column) {
    // Copied because the parser is local to expand and is destroyed when expand returns, while the
    // kept Error must outlive it.
    if (parserError != nullptr) {
        keep(new Error(*parserError));
        return;
    }
    // A scriptlet that failed without saying why still fails the expansion:
    // otherwise the caller would take the shortened text for the whole.
    keep(new Error(type, code, DirError::getErrorDescription(code),
                   placedAt(_source, line, column)));
}

bool StringExpand::add(const char* bytes, size_t count, int line, int column) {
    // An empty piece succeeds without touching the buffer, so a scriptlet whose value is the empty
    // string is no failure.
    if (count == 0 || _result->append(bytes, count)) return true;
    keep(new Error(Error::RangeError, kResourceNotAvailable,
                   DirError::getErrorDescription(kResourceNotAvailable),
                   placedAt(_source, line, column)));
    return false;
}

void StringExpand::expand(const Principal* principal, ObjRef* scope, bool parseOnly,
                          bool secondMode) {
    delete _result;
    _result = new StringBuilder();
    const int markerLength = secondMode ? 3 : 2;
    int line = 0;
    int column = 0;
    const char* p = _text;

    for (;;) {
        if (*p == '\0') return;
        if (*p == '\n') {
            line++;
            // The line is counted before the append, so a newline that does not fit is reported at
            // column 0 of the line it starts.
            if (!add(p, 1, line, 0)) return;
            p++;
            column = 1;
            continue;
        }
        if (!opens(p, secondMode)) {
            // A run of text, up to a newline, a "<?" or the end. The other
            // mode's opening marker at its start is copied as text.
            const char* start = p;
            if (p[0] == '<' && p[1] == '?') p += secondMode ? 2 : 3;
            while (*p != '\0' && *p != '\n' && !(p[0] == '<' && p[1] == '?')) p++;
            if (!add(start, static_cast<size_t>(p - start), line, column)) return;
            column += static_cast<int>(p - start);
            continue;
        }

        // A scriptlet: it ends at the first "?>" whose "?" is not escaped.
        const char* expression = p + markerLength;
        const int expressionColumn = column + markerLength;
        const char* end = expression;
        // The backslash counts only inside the expression, and it stays in the code given to the
        // parser: "<?a\?>b?>" yields the code "a\?>b".
        while (*end != '\0' &&
               !(end[0] == '?' && end[1] == '>' && !(end > expression && end[-1] == '\\')))
            end++;
        if (*end == '\0') {
            keep(new Error(Error::SyntaxError, kUnmatchedScriptletEnd,
                           "Error: EOF reached before ?>",
                           placedAt(_source, line, expressionColumn)));
            return;
        }
        std::string code(expression, static_cast<size_t>(end - expression));
        log(_debug_xpl, 1, 0, 0, "StringExpand, will run script, '%s'", code.c_str());

        auto parser =
            std::make_unique<Parser>(_source, code.c_str(), scope, line, expressionColumn, false);
        parser->_traceLevel = _traceLevel;
        parser->_traceOutput = _traceOutput;
        parser->_stdOutput = _outputFile;
        parser->_hostEnvironment = _javaEnvironment;
        parser->_stepBudget = _stepBudget;
        parser->_maxStringLength = _maxStringLength;
        if (!parser->parse()) {
            log(_debug_xpl, 1, 0, 0, "StringExpand, parser failed");
            keepFailure(parser->_error, Error::SyntaxError, kSyntaxError, line, expressionColumn);
            return;
        }
        log(_debug_xpl, 1, 0, 0, "StringExpand, parse OK");
        if (parseOnly) return;

        Any* raw = nullptr;
        bool ran = parser->executeExpression(principal, scope, &raw);
        // Taken back before the outcome is checked, so a failed run is charged too. If this parser
        // ends with 400 steps left, the next scriptlet starts with 400.
        _stepBudget = parser->_stepBudget;
        // Owned from here on, so the value is released on the failure return as well.
        std::unique_ptr<Any> value(raw);
        if (!ran) {
            log(_debug_xpl, 1, 0, 0, "StringExpand, execute failed");
            keepFailure(parser->_error, Error::EvalError, kErrorButNotDefined, line,
                        expressionColumn);
            return;
        }
        log(_debug_xpl, 1, 0, 0, "StringExpand, execute OK");

        bool added = true;
        // Plain strings are copied as they are, and null and undefined get fixed words. Everything
        // else, including an encoded value of any type, goes through toString; a null text there
        // adds nothing and the expansion goes on.
        if (value == nullptr) {
            added = add("null", 4, line, expressionColumn);
        } else if (!value->isEncoded() && value->getType() == Any::kString) {
            const char* text = value->getString();
            added = text == nullptr || add(text, strlen(text), line, expressionColumn);
        } else if (!value->isEncoded() && value->getType() == Any::kUndefined) {
            added = add("undefined", 9, line, expressionColumn);
        } else {
            char* text = value->toString(parser.get());
            if (text != nullptr) {
                log(_debug_xpl, 1, 0, 0, "StringExpand, result is '%s'", text);
                added = add(text, strlen(text), line, expressionColumn);
                free(text);
            }
        }
        if (!added) return;

        // Continues just past "?>". In "ab<?x?>c" the marker is at column 2 and the expression at
        // 4, so the text resumes at 4 + 1 + 2 = 7, the column of "c".
        p = end + 2;
        column = expressionColumn + static_cast<int>(code.size()) + 2;
    }
}

Any* StringExpand::getResult() {
    // There is no buffer before the first expand; the null text of that case passes through free
    // harmlessly.
    char* text = _result != nullptr ? _result->take() : nullptr;
    Any* value = new Any(text != nullptr ? text : "");
    free(text);
    return value;
}
