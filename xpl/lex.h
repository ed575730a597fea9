#pragma once

// The lexer of the expression language. `Lex` turns the text of a script, an
// expression, a JSON text or a template (text with embedded "<? ... ?>"
// scriptlets) into `Token`s, one at a time, as the parser asks for them. It
// never stops on bad input: a lexical error is a token of kind ERROR whose
// value is the message, and the parser fails on it.
//
// Characters are bytes classified as in the "C" locale; bytes from 0x80 up
// appear only inside string and regular-expression literals, comments and
// template text. The input ends at its first zero byte.
//
// Ownership: a lexer owns its copy of the text, its token buffer and its
// template-text builder; a token owns its value and its template text. A lexer
// and its tokens belong to the one thread that runs their parser; no lock.

#include "object/any.h"

class Location;
class Parser;
class StringBuilder;

class Token {
  public:
    // Kinds; the numbers are shared with the parser and the statement nodes.
    enum Kind : int {
        END = 1,
        IDENT = 2,
        STRING = 3,
        DOUBLE = 4,
        FLOAT = 5,
        INTEGER = 6,
        LONG_INTEGER = 7,
        BOOL = 8,
        PUNCT = 9,
        KEYWORD_BREAK = 10,
        KEYWORD_CASE = 11,
        KEYWORD_CATCH = 12,
        KEYWORD_CONTINUE = 13,
        KEYWORD_DEBUGGER = 14,
        KEYWORD_DEFAULT = 15,
        KEYWORD_DELETE = 16,
        KEYWORD_DO = 17,
        KEYWORD_ELSE = 18,
        KEYWORD_FINALLY = 19,
        KEYWORD_FOR = 20,
        KEYWORD_FUNCTION = 21,
        KEYWORD_IF = 22,
        KEYWORD_IN = 23,
        KEYWORD_INSTANCEOF = 24,
        KEYWORD_NEW = 25,
        KEYWORD_RETURN = 26,
        KEYWORD_SWITCH = 27,
        KEYWORD_THIS = 28,
        KEYWORD_THROW = 29,
        KEYWORD_TRY = 30,
        KEYWORD_TYPEOF = 31,
        KEYWORD_VAR = 32,
        KEYWORD_LET = 33,
        KEYWORD_VOID = 34,
        KEYWORD_WHILE = 35,
        KEYWORD_WITH = 36,
        LITERAL_NULL = 37,
        LITERAL_UNDEFINED = 38,
        LITERAL_REGEX = 39,
        ERROR = 40,
    };

    Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    // Releases the template text and clears the value.
    virtual ~Token();

    // Moves `from` into this token: kind, line, column, space-before flag,
    // value (from's is left cleared), template text (from is left with none)
    // and expression flag. The regular-expression-allowed flag stays.
    void moveTo(Token* from);
    // A new Location (owned by the caller) of the parser's source name and this
    // token's line and column; a column of 0 becomes 1.
    Location* getLocation(Parser* parser) const;
    // One line describing the token on the parser's trace, at level 5.
    void print(Parser* parser) const;

    // Hands the template text to the caller (free()); the token keeps none.
    char* takeTemplateText();

    bool isPunct(int c) const {
        return kind == PUNCT && value.getType() == Any::kInt32 && value.getInt32() == c;
    }

    int line = 0;
    int column = 0;
    Any value;
    int kind = 0;
    // Set by the parser before the token is read: a "/" that opens no comment
    // starts a regular-expression literal.
    bool regexAllowed = false;
    // White space was skipped directly before the token.
    bool spaceBefore = false;
    // Template text gathered before this token (NUL-terminated, owned), or null.
    char* templateText = nullptr;
    // With template text: the scriptlet this token opens began with a bare
    // "<?" (an expression) rather than "<?JS" (statements).
    bool expression = false;
};

class Lex {
  public:
    // Copies `text` (null: the empty text); its first character is at `line`
    // and `column`. In template mode the lexer starts in template text.
    Lex(const char* text, int line, int column, bool templateMode);
    Lex(const Lex&) = delete;
    Lex& operator=(const Lex&) = delete;
    virtual ~Lex();

    // The lexer's own copy of the whole text, from its start.
    const char* getText() const { return _text; }

    // Reads the next token into `token` (replacing what it held) and returns
    // it; attaches pending template text.
    Token* nextToken(Token* token);

    // JSON reads every decimal integer literal as LONG_INTEGER.
    void setLongIntegers(bool on) { _longIntegers = on; }
    bool getLongIntegers() const { return _longIntegers; }

    // The rules of JSON texts over the script literals: "\\uXXXX" decodes to
    // UTF-8 (a surrogate pair to one character; a lone or broken surrogate is
    // the ERROR kUnpairedSurrogate), "\\/" is "/", an exponent may carry "+",
    // a decimal integer beyond 2^63 is the DOUBLE nearest to it, and no
    // regular-expression literal is read whatever the token's flag.
    void setJsonMode(bool on) { _json = on; }
    bool getJsonMode() const { return _json; }
    static constexpr const char* kUnpairedSurrogate = "Unpaired surrogate in \\u escape";

    // 0-9 for "0"-"9", 10-15 for "a"-"f" and "A"-"F", else -1.
    static int toHexValue(int c);

    // Whole-text conversions used when a string meets a number; neither skips
    // white space. True only when the whole text was read. A null text counts
    // as the empty text. convertToDouble needs a digit before or after the
    // "." (the empty text aside) and leaves `value` untouched when false.
    static bool convertToInt64(const char* text, long long& value);
    static bool convertToDouble(const char* text, double& value);

    // A decimal number literal at `p` (a digit, or "." and a digit) as the
    // lexer reads it in a JSON text: its value in `value` and its end in
    // `*end`. False, with nothing set, for a hexadecimal or octal literal or
    // one with suffix letters, which only the token reader handles.
    static bool jsonNumber(const char* p, Any& value, const char** end);

    // The escapes' pieces, shared with the JSON scanner. Four hexadecimal
    // digits at `p` (each checked before the next is read, so the end of the
    // text is never passed); -1 when one is not a digit.
    static int fourHex(const char* p);
    // Writes the UTF-8 form of a code point (at most 0x10FFFF) at `out`, which
    // has room for 4 bytes; its length.
    static int putUtf8(char* out, unsigned cp);

    // Suffix flags of a number literal that starts at the current position
    // (at its "0x" for a hexadecimal one), scanned without moving: what the
    // characters say; nextToken adds the long-integer switch to a decimal
    // integer.
    static constexpr int kSuffixU = 1;
    static constexpr int kSuffixL = 2;
    static constexpr int kFloating = 4;
    static constexpr int kSuffixF = 8;
    int lookaheadHex() const;
    int lookaheadOctal() const;
    int lookaheadDecimal() const;

  private:
    Token* _nextToken(Token* token);
    void readNumber(Token* token);
    void readString(Token* token);
    void readRegex(Token* token);
    void readWord(Token* token);
    // Makes room for one more byte and the NUL in the token-text buffer.
    void grow();
    void error(Token* token, const char* message);
    void radixInteger(Token* token, const char* q, uint64_t v);
    // Consumes the newline at `p`.
    void newline(const char* p) {
        _line = static_cast<int>(static_cast<unsigned>(_line) + 1u);
        _lineStart = p + 1;
        _lineStartColumn = 1;
    }
    int column(const char* p) const {
        return static_cast<int>(static_cast<long long>(_lineStartColumn) + (p - _lineStart));
    }

    // The token-text buffer: string literals that hold escapes. Words, plain
    // strings and regular expressions are read in place (the text is ours).
    char* _buffer = nullptr;
    size_t _capacity = 0;
    size_t _length = 0;

    char* _text = nullptr;
    const char* _pos = nullptr;
    // Columns are counted from the start of the current line: the column of
    // the character at p is _lineStartColumn + (p - _lineStart).
    const char* _lineStart = nullptr;
    int _lineStartColumn = 0;
    int _line = 0;
    bool _longIntegers = false;
    bool _json = false;
    bool _textPending = false;
    bool _textMode = false;
    bool _template = false;
    bool _expression = false;
    StringBuilder* _builder = nullptr;
};
