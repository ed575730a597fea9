/*
 * Cuts a script, a JSON text or a template into tokens, one for each call of nextToken, and
 * converts number texts for callers without a token. The lexer reads its own NUL-terminated copy:
 * _pos marks where the next read starts, the first character chooses the reader, and that reader
 * moves _pos past what it used. Bad input comes back as an ERROR token whose value is the message,
 * while a failed allocation throws. In template mode the text outside the scriptlets is gathered
 * in _builder and handed over with the next token. The JSON flag changes some rules for numbers,
 * escapes and regular expressions, and jsonNumber shares its number helpers with readNumber so
 * that both JSON readers agree on values.
 */
#include "xpl/lex.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "runtime/stringbuilder.h"
#include "xpl/quenpattern.h"

namespace {

// Character classes of the "C" locale, one table lookup per byte.
constexpr unsigned char kSpace = 1;
constexpr unsigned char kDigit = 2;
constexpr unsigned char kHex = 4;
constexpr unsigned char kOctal = 8;
constexpr unsigned char kWordStart = 16;  // letters, "_", "$"
constexpr unsigned char kWord = 32;       // letters, digits, "_", "$"
constexpr unsigned char kPunct = 64;      // punctuation but "_" and "$"

// One byte of class bits per character, computed at compile time. NUL has no bit set, so a loop
// that runs while is() holds stops at the end of the text without a length check. Bytes from 0x80
// up have none either, so they are illegal outside strings, comments, regular expressions and
// template text.
struct ClassTable {
    unsigned char c[256] = {};
    constexpr ClassTable() {
        for (int i = 0; i < 256; i++) {
            unsigned char f = 0;
            if (i == ' ' || (i >= '\t' && i <= '\r')) f |= kSpace;
            if (i >= '0' && i <= '9') f |= kDigit | kHex | kWord;
            if (i >= '0' && i <= '7') f |= kOctal;
            if ((i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F')) f |= kHex;
            if ((i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || i == '_' || i == '$')
                f |= kWordStart | kWord;
            bool punct = (i >= 0x21 && i <= 0x2F) || (i >= 0x3A && i <= 0x40) ||
                         (i >= 0x5B && i <= 0x60) || (i >= 0x7B && i <= 0x7E);
            // "_" and "$" fall inside the punctuation ranges but must stay word characters.
            // _nextToken tests punctuation before words, so with this bit set a name such as "$a"
            // would be split.
            if (punct && i != '_' && i != '$') f |= kPunct;
            c[i] = f;
        }
    }
};
constexpr ClassTable kClasses;

inline bool is(char c, unsigned char cls) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative
    // index into the table.
    return (kClasses.c[static_cast<unsigned char>(c)] & cls) != 0;
}

inline int hexValue(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return u - '0';
    // Setting bit 0x20 folds upper case to lower: "F" is 0x46, becomes 0x66 and gives 15. Digits
    // have been dealt with above, and bytes from 0x80 up stay above "f", so they give -1.
    u |= 0x20;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

inline void setValue(Token* token, Any&& value) {
    token->value.takeFrom(value);
}

// Ends the word or literal at `at` with a NUL while it is read in place (the
// text is the lexer's own copy), and puts the byte back afterwards.
class InPlaceEnd {
  public:
    // The byte at `at` must be inside the lexer's copy; it may be the final NUL itself, which is
    // then simply written again. While the object lives, the rest of the text is cut off, so
    // scanning must not go on past `at`.
    explicit InPlaceEnd(const char* at) : _at(const_cast<char*>(at)), _saved(*at) { *_at = '\0'; }
    InPlaceEnd(const InPlaceEnd&) = delete;
    InPlaceEnd& operator=(const InPlaceEnd&) = delete;
    ~InPlaceEnd() { *_at = _saved; }

  private:
    char* _at;
    char _saved;
};

// Suffix letters after the digits of a hexadecimal or octal literal.
inline int suffixUL(const char*& p) {
    // Takes at most one U and then one L, in that order, and moves the caller's pointer past them.
    // There is no F here because in a hexadecimal literal it is a digit: "0x1FL" is 31 with the L
    // flag.
    int flags = 0;
    if (*p == 'U') {
        flags |= Lex::kSuffixU;
        p++;
    }
    if (*p == 'L') {
        flags |= Lex::kSuffixL;
        p++;
    }
    return flags;
}

// The run of a decimal literal (digits, ".", "e", "E", a "-" directly after
// "e" or "E", and in JSON a "+" there too) and its suffixes, in the order U,
// F, L. `*end` is after the last suffix.
int scanDecimal(const char* p, bool json, const char** end) {
    // Only classifies the run and finds its end; the value is computed separately. The flags are
    // needed first because they decide whether the digits are read as a double or as an integer.
    int flags = 0;
    for (;;) {
        char c = *p;
        if (is(c, kDigit)) {
            p++;
        } else if (c == '.') {
            flags |= Lex::kFloating;
            p++;
        } else if (c == 'e' || c == 'E') {
            flags |= Lex::kFloating;
            p++;
            // The sign belongs to the literal only directly after the exponent letter, so "1-2"
            // ends after the "1" and the minus becomes a token of its own.
            if (*p == '-' || (json && *p == '+')) p++;
        } else {
            break;
        }
    }
    if (*p == 'U') {
        flags |= Lex::kSuffixU;
        p++;
    }
    if (*p == 'F') {
        flags |= Lex::kSuffixF;
        p++;
    }
    if (*p == 'L') {
        flags |= Lex::kSuffixL;
        p++;
    }
    *end = p;
    return flags;
}

// A value beyond the double's range: overflow (infinity) or underflow (0),
// told apart by the power of ten of the first significant digit. Out of range
// means that power is beyond about 300 either way, so the estimate is exact
// enough.
double outOfRange(const char* p, const char* mantissaEnd, long long exponent) {
    // The power is that of the first non-zero digit: "12e400" has two integer digits, so power 1,
    // and 1 + 400 is positive: infinity. "0.001e-400" has two zeros after the point, so power -3,
    // and -3 - 400 is negative: 0.
    const char* q = p;
    while (q < mantissaEnd && *q == '0') q++;
    long long intDigits = 0;
    while (q < mantissaEnd && *q != '.') {
        intDigits++;
        q++;
    }
    long long power;
    if (intDigits > 0) {
        power = intDigits - 1;
    } else {
        if (q < mantissaEnd) q++;  // the "."
        long long zeros = 0;
        while (q < mantissaEnd && *q == '0') {
            zeros++;
            q++;
        }
        if (q == mantissaEnd) return 0.0;  // all zeros: never out of range
        power = -(zeros + 1);
    }
    return power + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Reads digits, an optional "." with digits, and an optional exponent ("e" or
// "E", an optional "-" (or "+" when `plus`), digits) from `p`; returns the end.
// The value is the correctly rounded double of the digits read; an exponent
// without digits multiplies by 1. `*digits` tells whether a mantissa digit was
// seen.
const char* readDouble(const char* p, bool plus, double& value, bool* digits) {
    // First finds the extent of the number by hand and then lets std::from_chars convert exactly
    // that range. The hand scan decides what belongs to the literal, and from_chars supplies the
    // correct rounding without depending on the locale.
    const char* q = p;
    bool any = false;
    while (is(*q, kDigit)) {
        q++;
        any = true;
    }
    if (*q == '.') {
        q++;
        while (is(*q, kDigit)) {
            q++;
            any = true;
        }
    }
    const char* mantissaEnd = q;
    // Stays at the end of the mantissa unless exponent digits follow. For "1e" the conversion
    // covers just "1", while the returned end is after the "e", so the letter is used up and does
    // not become a word.
    const char* convertEnd = q;
    long long exponent = 0;
    if (*q == 'e' || *q == 'E') {
        q++;
        bool negative = false;
        if (*q == '-') {
            negative = true;
            q++;
        } else if (plus && *q == '+') {
            q++;
        }
        const char* expStart = q;
        while (is(*q, kDigit)) {
            // Saturates; only its sign and size matter beyond the range.
            if (exponent < 1000000000) exponent = exponent * 10 + (*q - '0');
            q++;
        }
        // Exponent digits were seen, so the conversion range now takes in the exponent with its
        // letter and sign.
        if (q > expStart) convertEnd = q;
        if (negative) exponent = -exponent;
    }
    *digits = any;
    // Without a mantissa digit, as in "." or "e5", there is nothing for from_chars to convert. The
    // value is set to 0 and the caller decides from `*digits` whether that counts.
    if (!any) {
        value = 0.0;
        return q;
    }
    double v = 0.0;
    // On a range error from_chars leaves v unchanged and does not say which way the value went, so
    // outOfRange works it out from the characters.
    auto result = std::from_chars(p, convertEnd, v, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        v = outOfRange(p, mantissaEnd, convertEnd > mantissaEnd ? exponent : 0);
    } else if (result.ec != std::errc() || result.ptr != convertEnd) {
        // Cannot happen for the characters checked above; keep a defined value.
        v = 0.0;
    }
    value = v;
    return q;
}

// The double rounded to the nearest float, infinity beyond the float's range
// (a plain conversion of such a double is undefined).
float toFloat(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Half an ulp above the largest float: from here on the float rounds to
    // infinity.
    constexpr double kLimit = kMax + 10141204801825835211973625643008.0;  // 2^103
    if (std::isnan(d)) return static_cast<float>(d);
    // The exact halfway point rounds to infinity as well, as round-half-to-even demands, hence
    // ">=". 1e39 becomes infinity here.
    if (d >= kLimit) return std::numeric_limits<float>::infinity();
    if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
    // Values between the largest float and the halfway point round down to it. 3.4028235e38 is
    // slightly above the largest float, 3.40282346...e38, and ends here.
    if (d > kMax) return std::numeric_limits<float>::max();
    if (d < -kMax) return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// The 64-bit value of the decimal digits at `p`; *end after them. Beyond
// 64 bits the value is the nearest double when `nearest` is set (JSON texts
// from peers: a wrapped integer would be a wrong value, not a rounded one),
// else it wraps as the script literal's rule says. 2^63 itself is kept as
// the wrapped long: a "-" before it makes the smallest long, and the JSON
// reader makes an unsigned one the double (unsignedJsonLong).
Any decimalLong(const char* p, bool nearest, const char** end) {
    const char* q = p;
    uint64_t v = 0;
    bool over = false;
    for (; is(*q, kDigit); q++) {
        uint64_t d = static_cast<uint64_t>(*q - '0');
        // Tests before multiplying whether v * 10 + d would pass 64 bits. With v =
        // 1844674407370955161, d = 5 still fits (it is UINT64_MAX) and d = 6 does not. Once set,
        // `over` stays set, since the wrapped v says nothing about the true size.
        if (v > (UINT64_MAX - d) / 10) over = true;
        v = v * 10 + d;
    }
    *end = q;
    // The bound is 2^63, one more than the largest long. In JSON 9223372036854775808 therefore
    // stays an integer here, while 9223372036854775809 becomes a double.
    if (nearest && (over || v > static_cast<uint64_t>(INT64_MAX) + 1)) {
        double d = 0.0;
        // Past the double's range the conversion leaves d alone: an
        // integer that long is an infinity, as "1e400" is.
        if (std::from_chars(p, q, d, std::chars_format::general).ec ==
            std::errc::result_out_of_range)
            d = outOfRange(p, q, 0);
        return Any(d);
    }
    // The conversion keeps the bit pattern, so 2^63 comes out as the smallest long.
    return Any(static_cast<long long>(v));
}

// The kind of a word, or 0 for an identifier; -1 for a reserved word.
int keywordKind(const char* w, size_t n) {
    // The word is not NUL-terminated. Each comparison below is as long as the word's own length,
    // chosen by the switch, so memcmp stays inside the word. A new keyword must go under the case
    // of its length.
    auto eq = [w](const char* k, size_t len) { return memcmp(w, k, len) == 0; };
    switch (n) {
        case 2:
            if (eq("do", 2)) return Token::KEYWORD_DO;
            if (eq("if", 2)) return Token::KEYWORD_IF;
            if (eq("in", 2)) return Token::KEYWORD_IN;
            break;
        case 3:
            if (eq("for", 3)) return Token::KEYWORD_FOR;
            if (eq("new", 3)) return Token::KEYWORD_NEW;
            if (eq("try", 3)) return Token::KEYWORD_TRY;
            if (eq("let", 3)) return Token::KEYWORD_LET;
            if (eq("var", 3)) return Token::KEYWORD_VAR;
            // NaN is a value rather than a statement word: it gets the kind of a number literal,
            // and readWord supplies the value for it, as it does for true and false.
            if (eq("NaN", 3)) return Token::DOUBLE;
            break;
        case 4:
            if (eq("case", 4)) return Token::KEYWORD_CASE;
            if (eq("else", 4)) return Token::KEYWORD_ELSE;
            if (eq("this", 4)) return Token::KEYWORD_THIS;
            if (eq("void", 4)) return Token::KEYWORD_VOID;
            if (eq("with", 4)) return Token::KEYWORD_WITH;
            if (eq("null", 4)) return Token::LITERAL_NULL;
            if (eq("enum", 4)) return -1;
            if (eq("true", 4)) return Token::BOOL;
            break;
        case 5:
            if (eq("break", 5)) return Token::KEYWORD_BREAK;
            if (eq("catch", 5)) return Token::KEYWORD_CATCH;
            if (eq("throw", 5)) return Token::KEYWORD_THROW;
            if (eq("while", 5)) return Token::KEYWORD_WHILE;
            if (eq("class", 5) || eq("const", 5) || eq("super", 5) || eq("yield", 5)) return -1;
            if (eq("false", 5)) return Token::BOOL;
            break;
        case 6:
            if (eq("delete", 6)) return Token::KEYWORD_DELETE;
            if (eq("return", 6)) return Token::KEYWORD_RETURN;
            if (eq("switch", 6)) return Token::KEYWORD_SWITCH;
            if (eq("typeof", 6)) return Token::KEYWORD_TYPEOF;
            if (eq("export", 6) || eq("import", 6) || eq("public", 6) || eq("static", 6)) return -1;
            break;
        case 7:
            if (eq("default", 7)) return Token::KEYWORD_DEFAULT;
            if (eq("finally", 7)) return Token::KEYWORD_FINALLY;
            if (eq("extends", 7) || eq("package", 7) || eq("private", 7)) return -1;
            break;
        case 8:
            if (eq("continue", 8)) return Token::KEYWORD_CONTINUE;
            if (eq("debugger", 8)) return Token::KEYWORD_DEBUGGER;
            if (eq("function", 8)) return Token::KEYWORD_FUNCTION;
            break;
        case 9:
            if (eq("undefined", 9)) return Token::LITERAL_UNDEFINED;
            if (eq("interface", 9) || eq("protected", 9)) return -1;
            break;
        case 10:
            if (eq("instanceof", 10)) return Token::KEYWORD_INSTANCEOF;
            if (eq("implements", 10)) return -1;
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

// Writes one to four bytes and no NUL, and returns the count, so `out` needs room for four. The
// range of `cp` is not checked; a surrogate pair gives 0x10FFFF at most. Example: 0xE9 is below
// 0x800 and becomes C3 A9.
int Lex::putUtf8(char* out, unsigned cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Returns 0 to 0xFFFF, or -1 as soon as a character is not a hex digit. As NUL is not one, the
// loop stops at the end of the text and may be called near it.
int Lex::fourHex(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hexValue(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// --- Token ---

Token::~Token() {
    // The template text is malloc memory, so it is released with free(), not delete.
    free(templateText);
    value.clear();
}

void Token::moveTo(Token* from) {
    // Moving a token onto itself would clear its value and free its template text.
    if (from == this) return;
    kind = from->kind;
    line = from->line;
    column = from->column;
    spaceBefore = from->spaceBefore;
    // `from` gives up both its value and its template text, so it must be read anew before use.
    // regexAllowed is not moved: it is an instruction to the lexer for the next read, not part of
    // what was read.
    value.takeFrom(from->value);
    from->value.clear();
    free(templateText);
    templateText = from->templateText;
    from->templateText = nullptr;
    expression = from->expression;
}

// The caller becomes the owner and must free() the text. A second call gives null until another
// read attaches new text.
char* Token::takeTemplateText() {
    char* text = templateText;
    templateText = nullptr;
    return text;
}

// --- Lex ---

Lex::Lex(const char* text, int line, int column, bool templateMode) {
    // The copy is needed because InPlaceEnd writes into the text, and it frees the lexer from the
    // lifetime of the caller's string. A null text is read as an empty one.
    _text = strdup(text != nullptr ? text : "");
    if (_text == nullptr) throw std::bad_alloc();
    _pos = _text;
    _lineStart = _text;
    _lineStartColumn = column;
    _line = line;
    if (templateMode) {
        // A template starts outside a scriptlet, so the first read gathers text before it looks
        // for a token.
        _template = true;
        _textMode = true;
        _builder = new StringBuilder();
    }
}

Lex::~Lex() {
    free(_text);
    free(_buffer);
    delete _builder;
}

int Lex::toHexValue(int c) {
    // The range is checked before narrowing to char: 304 would otherwise wrap to 48, which is "0",
    // and pass as a digit.
    if (c < 0 || c > 255) return -1;
    return hexValue(static_cast<char>(c));
}

int Lex::lookaheadHex() const {
    // Works on a copy of the position, so the lookahead reports the suffix flags of the coming
    // literal without consuming it.
    const char* p = _pos;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    while (is(*p, kHex)) p++;
    return suffixUL(p);
}

int Lex::lookaheadOctal() const {
    const char* p = _pos;
    while (is(*p, kOctal)) p++;
    return suffixUL(p);
}

int Lex::lookaheadDecimal() const {
    const char* end;
    return scanDecimal(_pos, _json, &end);
}

void Lex::grow() {
    // Doubling keeps a long literal linear; the buffer lives as long as the lexer.
    size_t capacity = _capacity == 0 ? 128 : _capacity * 2;
    // The result goes to a local first: if realloc fails, the old block is still in _buffer and
    // the destructor frees it.
    char* grown = static_cast<char*>(realloc(_buffer, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    _buffer = grown;
    _capacity = capacity;
}

void Lex::error(Token* token, const char* message) {
    // Leaves _pos alone. The caller must move it past the offending text, or the next read would
    // meet the same error again.
    token->kind = Token::ERROR;
    setValue(token, Any(message));
}

Token* Lex::nextToken(Token* token) {
    // The token is read anew: text it still held belongs to an earlier read.
    if (token->templateText != nullptr) {
        free(token->templateText);
        token->templateText = nullptr;
    }
    // Cleared on each read, because the token may be reused and only a read that passed template
    // text sets it.
    token->expression = false;
    _nextToken(token);
    // Text is attached once, to the first token after it, even if several scriptlets lie between.
    // In "a<?JS ?>b<? x ?>" the empty scriptlet yields no token, so "a" and "b" gather in the
    // builder and x arrives with "ab" and expression true.
    if (_builder != nullptr && _textPending) {
        char* text = _builder->take();
        // An empty text is still handed over as "", so that null keeps meaning that no template
        // text came before this token.
        if (text == nullptr) text = strdup("");
        if (text == nullptr) throw std::bad_alloc();
        token->templateText = text;
        token->expression = _expression;
        _textPending = false;
    }
    return token;
}

// "Read the next token" after a comment, a scriptlet's start or end is the
// loop below rather than a nested call: a text of many comments must not
// deepen the stack.
Token* Lex::_nextToken(Token* token) {
    for (;;) {
        const char* p = _pos;
        if (_textMode) {
            _textPending = true;
            const char* start = p;
            for (;;) {
                char c = *p;
                if (c == '\0') break;
                if (c == '<' && p[1] == '?') break;
                if (c == '\n') newline(p);
                p++;
            }
            if (p > start && !_builder->append(start, static_cast<size_t>(p - start)))
                throw std::bad_alloc();
            // At the end of the text the mode stays on and control falls through to the END token
            // below, which then carries the closing text.
            if (*p != '\0') {
                p += 2;
                // "<?JS" opens statements and a bare "<?" an expression. The flag keeps the kind
                // of the last opening until nextToken copies it to the token.
                if (p[0] == 'J' && p[1] == 'S') {
                    p += 2;
                    _expression = false;
                } else {
                    _expression = true;
                }
                _textMode = false;
                _pos = p;
                continue;
            }
        }

        // Starts afresh on each pass, so spaceBefore tells only of white space directly before the
        // token, not of space in front of a comment.
        bool space = false;
        while (is(*p, kSpace)) {
            if (*p == '\n') newline(p);
            p++;
            space = true;
        }
        _pos = p;

        // Tested before punctuation, or "?" and ">" would come out as two tokens and the scriptlet
        // would not end.
        if (_template && !_textMode && p[0] == '?' && p[1] == '>') {
            _pos = p + 2;
            _textMode = true;
            continue;
        }

        token->line = _line;
        token->column = column(p);
        token->spaceBefore = space;

        char c = *p;
        // The order of these tests matters. Quotes, "/" and "." are also punctuation, so strings,
        // comments, numbers such as ".5" and regular expressions must be tried first. Comments
        // come before regular expressions, so "//" does not start an empty pattern.
        if (c == '"' || c == '\'') {
            readString(token);
            return token;
        }
        if (c == '/' && p[1] == '/') {
            p += 2;
            while (*p != '\0' && *p != '\n') p++;
            if (*p == '\0') {
                _pos = p;
                error(token, "End of file encountered in \"//\" comment");
                return token;
            }
            newline(p);
            _pos = p + 1;
            continue;
        }
        if (c == '/' && p[1] == '*') {
            // The start is kept because newline() moves the line count on, and the message must
            // name where the comment began.
            int line = _line;
            int col = token->column;
            p += 2;
            for (;;) {
                char d = *p;
                if (d == '\0') break;
                if (d == '*' && p[1] == '/') break;
                if (d == '\n') newline(p);
                p++;
            }
            if (*p == '\0') {
                _pos = p;
                char message[128];
                snprintf(message, sizeof(message),
                         "End of file encountered in \"/*\" comment (Beginning at Line: %d, "
                         "Position: %d)",
                         line, col);
                error(token, message);
                return token;
            }
            _pos = p + 2;
            continue;
        }
        if (is(c, kDigit) || (c == '.' && is(p[1], kDigit))) {
            readNumber(token);
            return token;
        }
        // A "/" may be a division or open a pattern, and the characters alone cannot tell. The
        // caller says through regexAllowed which one fits at this point.
        if (c == '/' && token->regexAllowed && !_json) {
            readRegex(token);
            return token;
        }
        if (is(c, kPunct)) {
            _pos = p + 1;
            token->kind = Token::PUNCT;
            // Each punctuation character is a token of its own, with the character code as an int
            // value: "==" arrives as two tokens, the second with spaceBefore false.
            setValue(token, Any(static_cast<int>(c)));
            return token;
        }
        if (c == '\0') {
            // _pos stays on the NUL, so further reads give END again. The value is not set, so it
            // must not be read for this kind.
            token->kind = Token::END;
            return token;
        }
        if (is(c, kWordStart)) {
            readWord(token);
            return token;
        }
        // Steps over one byte so that reading can go on. A character of several UTF-8 bytes
        // therefore gives one error for each byte.
        _pos = p + 1;
        char message[64];
        snprintf(message, sizeof(message), "Illegal character 0x%x encountered",
                 static_cast<unsigned>(static_cast<unsigned char>(c)));
        error(token, message);
        return token;
    }
}

// The suffixes and the token of a hexadecimal or octal literal whose digits
// end at `q`, accumulated in `v`.
void Lex::radixInteger(Token* token, const char* q, uint64_t v) {
    int flags = suffixUL(q);
    _pos = q;
    if (flags & kSuffixU) {
        error(token, "Unsigned values are not supported yet");
    } else if (flags & kSuffixL) {
        token->kind = Token::LONG_INTEGER;
        setValue(token, Any(static_cast<long long>(v)));
    } else {
        token->kind = Token::INTEGER;
        // Without L only the low 32 bits count, taken as signed: 0xFFFFFFFF is -1. With L the same
        // literal is 4294967295.
        setValue(token, Any(static_cast<int>(static_cast<uint32_t>(v))));
    }
}

void Lex::readNumber(Token* token) {
    const char* p = _pos;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        const char* q = p + 2;
        uint64_t v = 0;
        for (int d; (d = hexValue(*q)) >= 0; q++) v = v * 16 + static_cast<uint64_t>(d);
        radixInteger(token, q, v);
        return;
    }
    // A zero starts an octal literal only if an octal digit follows, so "0", "0.5" and "09" go on
    // to the decimal rules below, while "010" is 8.
    if (p[0] == '0' && is(p[1], kOctal)) {
        const char* q = p + 1;
        uint64_t v = 0;
        for (; is(*q, kOctal); q++) v = v * 8 + static_cast<uint64_t>(*q - '0');
        radixInteger(token, q, v);
        return;
    }

    const char* runEnd;
    int flags = scanDecimal(p, _json, &runEnd);
    const char* q;
    if (flags & kFloating) {
        double v;
        bool digits;
        // The number can end before the run that scanDecimal saw: "1.2.3" gives 1.2 and leaves
        // ".3" for the next read.
        q = readDouble(p, _json, v, &digits);
        if (flags & kSuffixU) {
            error(token, "Floating point values cannot be unsigned");
        } else if (flags & kSuffixL) {
            error(token, "Floating point values cannot be marked long");
        } else if (flags & kSuffixF) {
            token->kind = Token::FLOAT;
            setValue(token, Any(toFloat(v)));
        } else {
            token->kind = Token::DOUBLE;
            setValue(token, Any(v));
        }
    } else {
        // With this setting plain decimal integers take the 64-bit path as if they were written
        // with L.
        if (_longIntegers) flags |= kSuffixL;
        q = p;
        uint64_t v = 0;
        // Besides the value this moves q past the digits, which the error and the 32-bit case
        // need. The long case reads the digits again from p, because decimalLong also watches for
        // overflow.
        for (; is(*q, kDigit); q++) v = v * 10 + static_cast<uint64_t>(*q - '0');
        if (flags & kSuffixU) {
            error(token, "Unsigned values are not supported yet");
        } else if (flags & kSuffixL) {
            Any value = decimalLong(p, _json, &q);
            // In JSON an integer too large for 64 bits comes back as a double, so the kind follows
            // the value's type and not the way the literal was written.
            token->kind = value.getType() == Any::kDouble ? Token::DOUBLE : Token::LONG_INTEGER;
            setValue(token, std::move(value));
        } else {
            token->kind = Token::INTEGER;
            setValue(token, Any(static_cast<int>(static_cast<uint32_t>(v))));
        }
    }
    // Suffix letters, and any more of them, belong to the literal.
    while (*q == 'F' || *q == 'L' || *q == 'U') q++;
    // Set for errors too, so the next read starts after the rejected literal.
    _pos = q;
}

void Lex::readString(Token* token) {
    const char* p = _pos;
    const char quote = *p++;
    const char* start = p;
    // Plain literals (no escape) are the common case: read in place.
    for (;;) {
        char c = *p;
        if (c == quote || c == '\0') {
            token->kind = Token::STRING;
            {
                // The block ends before scanning goes on, so the closing character is back in
                // place. `c` still holds it for the test below.
                InPlaceEnd end(p);
                setValue(token, Any(start));
            }
            // The end of the text closes a literal as its quote does. _pos must not pass the NUL,
            // so it stays there and the next read gives END.
            _pos = c == '\0' ? p : p + 1;
            return;
        }
        if (c == '\n') {
            _pos = p;
            error(token, "Newline not allowed in string");
            return;
        }
        if (c == '\\') break;
        p++;
    }

    // An escape: decode into the token-text buffer, starting with what was read.
    _length = 0;
    auto put = [this](char b) {
        // Grows while one byte would still be left over, so after each put there is room for the
        // closing NUL.
        if (_length + 1 >= _capacity) grow();
        _buffer[_length++] = b;
    };
    for (const char* q = start; q < p; q++) put(*q);
    for (;;) {
        char c = *p;
        if (c == quote || c == '\0') {
            if (c != '\0') p++;
            break;
        }
        if (c == '\n') {
            _pos = p;
            error(token, "Newline not allowed in string");
            return;
        }
        if (c != '\\') {
            put(c);
            p++;
            continue;
        }
        // One escape; a digit escape interrupted by a quote, a backslash, a
        // newline or the end gives nothing and the loop sees that character.
        p++;
        char e = *p;
        const char* message = "Illegal character escape sequence";
        switch (e) {
            case '\0':
                // p is on the NUL now, and the loop's own test ends the literal there.
                continue;
            case '"':
            case '\'':
            case '\\':
            case '?':
                put(e);
                p++;
                continue;
            case '/':
                // Only JSON allows an escaped slash. In a script this break leaves the switch and
                // lands in the bad-escape code below.
                if (!_json) break;
                put('/');
                p++;
                continue;
            case 'b':
                put('\b');
                p++;
                continue;
            case 'f':
                put('\f');
                p++;
                continue;
            case 'n':
                put('\n');
                p++;
                continue;
            case 'r':
                put('\r');
                p++;
                continue;
            case 't':
                put('\t');
                p++;
                continue;
            case 'v':
                put('\v');
                p++;
                continue;
            case '\n':
                // A backslash before a newline continues the literal on the next line: nothing is
                // put, but the line still has to be counted.
                newline(p);
                p++;
                continue;
            case 'x':
            case 'u': {
                const int count = e == 'x' ? 2 : 4;
                p++;
                unsigned v = 0;
                int i = 0;
                for (; i < count; i++) {
                    char d = p[0];
                    if (d == quote || d == '\\' || d == '\n' || d == '\0') break;
                    int h = hexValue(d);
                    if (h < 0) {
                        _pos = p;
                        error(token, e == 'x'
                                         ? "Expected \\x<HEXDIGIT><HEXDIGIT>"
                                         : "Expected \\u<HEXDIGIT><HEXDIGIT><HEXDIGIT><HEXDIGIT>");
                        return;
                    }
                    v = v * 16 + static_cast<unsigned>(h);
                    p++;
                }
                // Fewer digits than needed: p already stands on the character that cut the escape
                // short, and the loop handles it.
                if (i < count) continue;
                if (e == 'u' && _json) {
                    // Code units outside D800 to DFFF stand alone. A high one needs a low one
                    // directly after it, and a low one without a high one before it stays
                    // unpaired.
                    bool paired = v < 0xD800 || v > 0xDFFF;
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        int low = -1;
                        if (p[0] == '\\' && p[1] == 'u') low = fourHex(p + 2);
                        paired = low >= 0xDC00 && low <= 0xDFFF;
                        if (paired) {
                            p += 6;
                            v = 0x10000 + ((v - 0xD800) << 10) +
                                (static_cast<unsigned>(low) - 0xDC00);
                        }
                    }
                    if (!paired) {
                        message = kUnpairedSurrogate;
                        break;
                    }
                    char utf8[4];
                    int n = putUtf8(utf8, v);
                    for (int k = 0; k < n; k++) put(utf8[k]);
                } else {
                    put(static_cast<char>(v & 0xFF));
                }
                continue;
            }
            default:
                // One to three octal digits: \101 is 65, the letter "A". \777 is 511 and is cut to
                // the byte 255.
                if (e >= '0' && e <= '7') {
                    unsigned v = static_cast<unsigned>(e - '0');
                    p++;
                    for (int i = 0; i < 2 && is(*p, kOctal); i++, p++)
                        v = v * 8 + static_cast<unsigned>(*p - '0');
                    put(static_cast<char>(v & 0xFF));
                    continue;
                }
                break;
        }
        // A bad escape: the rest of the literal goes with the error.
        while (*p != '\0' && *p != '\n' && *p != quote) p++;
        if (*p == quote) p++;
        _pos = p;
        error(token, message);
        return;
    }
    // Needed when no character was put, as for a literal that holds just a backslash and a
    // newline: the buffer may not exist yet, and the NUL still needs its byte.
    if (_length + 1 > _capacity) grow();
    _buffer[_length] = '\0';
    _pos = p;
    token->kind = Token::STRING;
    setValue(token, Any(_buffer));
}

void Lex::readRegex(Token* token) {
    // The opening slash is remembered because the scan may turn out to be a division, and reading
    // must then resume right after it.
    const char* open = _pos;
    const char* p = open + 1;
    for (;;) {
        char c = *p;
        if (c == '\0') {
            _pos = p;
            error(token, "Unexpected end of file while recognizing regular expression");
            return;
        }
        if (c == '\n') {
            // No literal: the "/" is a division.
            _pos = open + 1;
            token->kind = Token::PUNCT;
            setValue(token, Any(static_cast<int>('/')));
            return;
        }
        if (c == '/' && p[-1] != '\\') break;
        p++;
    }
    const char* close = p;
    p++;
    int flags = 0;
    for (;; p++) {
        // Each letter sets its flag once: "ii" is still just ignore-case.
        if (*p == 'i') {
            flags |= QuenPattern::kIgnoreCase;
        } else if (*p == 'm') {
            flags |= QuenPattern::kMultiLine;
        } else if (*p == 'g') {
            flags |= QuenPattern::kGlobal;
        } else if (*p == 'y') {
            _pos = p + 1;
            error(token, "'sticky' regular expressions are not supported");
            return;
        } else {
            break;
        }
    }
    _pos = p;
    QuenPattern* pattern;
    {
        InPlaceEnd end(close);
        // The constructor runs while the closing slash is a NUL, so it sees the pattern without
        // the slash and the flags.
        pattern = new QuenPattern(open + 1, flags);
    }
    if (pattern->isError()) {
        // Holds the fixed words, which are shorter than 64 bytes, plus the longest pattern
        // message. It is filled before the pattern is deleted, and the token is set from this
        // copy.
        char message[64 + QuenPattern::kErrorMessageSize];
        snprintf(message, sizeof(message), "Bad or Illegal regular expression: %s",
                 pattern->getErrorMessage());
        delete pattern;
        error(token, message);
        return;
    }
    token->kind = Token::LITERAL_REGEX;
    setValue(token, Any(static_cast<Translatable*>(pattern)));
}

void Lex::readWord(Token* token) {
    const char* start = _pos;
    const char* p = start;
    while (is(*p, kWord)) p++;
    _pos = p;
    int kind = keywordKind(start, static_cast<size_t>(p - start));
    if (kind > 0) {
        // Keywords, null and undefined are told by their kind alone. Only NaN, true and false also
        // set a value here; for the others the token's value is left as it was.
        token->kind = kind;
        if (kind == Token::DOUBLE) {
            setValue(token, Any(std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0)));
        } else if (kind == Token::BOOL) {
            setValue(token, Any(start[0] == 't'));
        }
        return;
    }
    if (kind < 0) {
        // Reserved words are at most ten letters.
        char message[64];
        // The word is still followed by the rest of the text, so the precision limits what is
        // printed to the word itself.
        snprintf(message, sizeof(message), "Illegal use of reserved word, %.*s",
                 static_cast<int>(p - start), start);
        error(token, message);
        return;
    }
    token->kind = Token::IDENT;
    // The byte after the word is the first one of the next token. It has to be put back, or the
    // next read would take it for the end of the text.
    InPlaceEnd end(p);
    setValue(token, Any(start));
}

bool Lex::jsonNumber(const char* p, Any& value, const char** end) {
    // Hexadecimal, octal and suffixed literals are refused here and left to the token reader. On
    // false neither `value` nor `*end` has been touched.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X' || is(p[1], kOctal))) return false;
    const char* runEnd;
    int flags = scanDecimal(p, true, &runEnd);
    if (flags & (kSuffixU | kSuffixF | kSuffixL)) return false;
    if (flags & kFloating) {
        double v;
        bool digits;
        *end = readDouble(p, true, v, &digits);
        Any d(v);
        value.takeFrom(d);
        return true;
    }
    // Rounds large integers to a double, as readNumber does with the same helper in JSON mode. A
    // lone 2^63 still comes back as the wrapped long.
    Any v = decimalLong(p, true, end);
    value.takeFrom(v);
    return true;
}

// Converts a whole text by the literal rules, with an optional sign in front: "0x1F" is 31, "010"
// is 8, "-5" is -5. Null and an empty text give 0 and true. White space and suffixes are refused,
// and digits beyond 64 bits wrap without a failure.
bool Lex::convertToInt64(const char* text, long long& value) {
    value = 0;
    if (text == nullptr) return true;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    uint64_t v = 0;
    bool ok = true;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (int d; *p != '\0'; p++) {
            if ((d = hexValue(*p)) < 0) {
                ok = false;
                break;
            }
            v = v * 16 + static_cast<uint64_t>(d);
        }
    } else if (p[0] == '0' && is(p[1], kOctal)) {
        for (; *p != '\0'; p++) {
            if (!is(*p, kOctal)) {
                ok = false;
                break;
            }
            v = v * 8 + static_cast<uint64_t>(*p - '0');
        }
    } else {
        for (; *p != '\0'; p++) {
            if (!is(*p, kDigit)) {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        }
    }
    if (!ok) {
        // After a stray character the caller gets what was read before it, without the sign:
        // "-12x" gives 12 and false.
        value = static_cast<long long>(v);
        return false;
    }
    // Negating the unsigned value is defined for each input: "-9223372036854775808" becomes the
    // smallest long without a signed overflow.
    if (negative) v = 0 - v;
    value = static_cast<long long>(v);
    return true;
}

bool Lex::convertToDouble(const char* text, double& value) {
    if (text == nullptr || *text == '\0') {
        value = 0.0;
        return true;
    }
    double v;
    bool digits;
    // readDouble takes no sign in front, so "-1.5" fails here and a caller must strip the sign
    // first. The "+" of an exponent is refused too, while "1e400" succeeds with infinity.
    const char* end = readDouble(text, false, v, &digits);
    // The number must fill the whole text and hold a mantissa digit, which rules out "1.5x" and
    // ".". `value` keeps its old content then.
    if (*end != '\0' || !digits) return false;
    value = v;
    return true;
}
