// Lexes arbitrary bytes to END in script, template and JSON modes. Input: one
// byte of flags, then the text up to the first NUL (what follows the NUL is
// the lexer's own business: it must stop there). Flag bits 0-1 choose how
// each token's regular-expression hint is set: never, always, as the parser
// does (after punctuation other than ")" and after "typeof"), or from the
// later flag bits in turn. Each mode must reach END within one token per
// byte, with lines and columns that only move forward, ERROR tokens that
// carry a message and values of the kinds' types. The whole-text number
// conversions run over the text too.

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "object/any.h"
#include "object/translatable.h"
#include "xpl/lex.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void checkValue(const Token& t) {
    const Any& v = t.value;
    switch (t.kind) {
        case Token::IDENT:
            check(v.getType() == Any::kString && v.getString() != nullptr &&
                  v.getString()[0] != '\0');
            break;
        case Token::STRING:
            check(v.getType() == Any::kString && v.getString() != nullptr);
            break;
        case Token::ERROR:
            check(v.getType() == Any::kString && v.getMtsType() == Any::kMtsString &&
                  v.getString() != nullptr && v.getString()[0] != '\0');
            break;
        case Token::DOUBLE:
            check(v.getType() == Any::kDouble);
            break;
        case Token::FLOAT:
            check(v.getType() == Any::kFloat);
            break;
        case Token::INTEGER:
            check(v.getType() == Any::kInt32);
            break;
        case Token::LONG_INTEGER:
            check(v.getType() == Any::kInt64);
            break;
        case Token::BOOL:
            check(v.getType() == Any::kBool);
            break;
        case Token::PUNCT:
            check(v.getType() == Any::kInt32 && v.getInt32() > 0x20 && v.getInt32() < 0x7F);
            break;
        case Token::LITERAL_REGEX:
            check(v.getType() == Any::kReference && v.getRef() != nullptr &&
                  v.getRef()->get() != nullptr);
            break;
        default:
            check(t.kind >= Token::END && t.kind <= Token::ERROR);
            break;
    }
}

void lexToEnd(const std::string& text, uint8_t flags, bool templateMode, bool json) {
    Lex lex(text.c_str(), 1, 0, templateMode);
    lex.setJsonMode(json);
    lex.setLongIntegers(json);
    Token t;
    const int mode = flags & 3;
    unsigned bits = flags >> 2;
    bool allowNext = false;  // the parser's rule: nothing before the first token
    int line = 0;
    int column = -1;
    // Every token but END consumes at least one byte.
    for (size_t count = 0;; count++) {
        check(count <= text.size());
        switch (mode) {
            case 0:
                t.regexAllowed = false;
                break;
            case 1:
                t.regexAllowed = true;
                break;
            case 2:
                t.regexAllowed = allowNext;
                break;
            default:
                t.regexAllowed = (bits & 1) != 0;
                bits = (bits >> 1) | ((bits & 1) << 5);
                break;
        }
        lex.nextToken(&t);
        checkValue(t);
        // A template without a scriptlet is one END carrying the whole text.
        if (templateMode && text.find("<?") == std::string::npos)
            check(t.kind == Token::END && t.templateText != nullptr && text == t.templateText);
        if (t.templateText == nullptr) check(!t.expression);
        check(t.line > line || (t.line == line && t.column > column) ||
              (t.kind == Token::END && t.line == line && t.column == column));
        line = t.line;
        column = t.column;
        if (t.kind == Token::END) break;
        allowNext = t.kind == Token::KEYWORD_TYPEOF || (t.kind == Token::PUNCT && !t.isPunct(')'));
    }
    // END stays END.
    lex.nextToken(&t);
    check(t.kind == Token::END && t.line == line && t.column == column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool cLocale = setlocale(LC_NUMERIC, "C") != nullptr;
    (void)cLocale;
    uint8_t flags = data[0];
    // The lexer copies up to the NUL: a read past its end is a heap overflow.
    const char* rest = reinterpret_cast<const char*>(data + 1);
    std::string text(rest, strnlen(rest, size - 1));

    lexToEnd(text, flags, false, false);
    lexToEnd(text, flags, true, false);
    lexToEnd(text, flags, false, true);

    long long i = 0;
    Lex::convertToInt64(text.c_str(), i);
    double d = 123.0;
    if (Lex::convertToDouble(text.c_str(), d)) {
        // Where strtod reads the same whole text, both give the same double.
        char* end = nullptr;
        errno = 0;
        double s = strtod(text.c_str(), &end);
        bool plain = !text.empty() && strspn(text.c_str(), "0123456789.eE-") == text.size();
        if (plain && end == text.c_str() + text.size() && errno == 0) check(s == d);
    } else {
        check(d == 123.0);
    }
    return 0;
}
