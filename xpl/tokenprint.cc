// The parser's views of a token: its place in the source and its trace line.

#include <cstdlib>

#include "xpl/lex.h"
#include "xpl/location.h"
#include "xpl/parser.h"

// Turns a token into the two forms the parser reports: a source position and a trace line. The
// trace line is built in pieces, flag prefixes first, then a label picked by kind through two
// lookup helpers that return null for kinds they don't cover, then the value where the kind
// carries one. Every piece goes to the parser's printf with the same first argument, 5.
Location* Token::getLocation(Parser* parser) const {
    // The caller gets a newly allocated Location. A null parser gives an empty source name, and
    // column 0 becomes 1, so columns 0 and 1 look alike.
    return new Location(parser != nullptr ? parser->getSourceName() : "", line,
                        column == 0 ? 1 : column);
}

namespace {

// Kinds that the trace names alone.
const char* bareName(int kind) {
    switch (kind) {
        case Token::END:
            return "END";
        case Token::KEYWORD_BREAK:
            return "KEYWORD_BREAK";
        case Token::KEYWORD_CASE:
            return "KEYWORD_CASE";
        case Token::KEYWORD_CONTINUE:
            return "KEYWORD_CONTINUE";
        case Token::KEYWORD_DO:
            return "KEYWORD_DO";
        case Token::KEYWORD_ELSE:
            return "KEYWORD_ELSE";
        case Token::KEYWORD_FOR:
            return "KEYWORD_FOR";
        case Token::KEYWORD_IF:
            return "KEYWORD_IF";
        case Token::KEYWORD_TYPEOF:
            return "KEYWORD_TYPEOF";
        case Token::KEYWORD_VAR:
            return "KEYWORD_VAR";
        case Token::KEYWORD_LET:
            return "KEYWORD_LET";
        case Token::KEYWORD_WHILE:
            return "KEYWORD_WHILE";
        case Token::LITERAL_NULL:
            return "LITERAL_NULL";
        case Token::LITERAL_UNDEFINED:
            return "LITERAL_UNDEFINED";
        default:
            // Null sends print on to valueName.
            return nullptr;
    }
}

// Kinds that the trace names followed by their value.
const char* valueName(int kind) {
    switch (kind) {
        case Token::IDENT:
            return "IDENT: ";
        case Token::STRING:
            return "STRING: ";
        case Token::DOUBLE:
            return "DOUBLE: ";
        case Token::FLOAT:
            return "FLOAT: ";
        case Token::INTEGER:
            return "INTEGER: ";
        case Token::LONG_INTEGER:
            return "LONG_INTEGER: ";
        case Token::BOOL:
            return "BOOL: ";
        default:
            return nullptr;
    }
}

// The cast is needed because the value is const here; the text toString returns is released with
// free, not delete.
void printValue(Parser* parser, const Any& value) {
    char* text = const_cast<Any&>(value).toString(parser);
    // Passed as an argument, not as the format, so a percent sign in the text prints literally.
    parser->printf(5, "%s", text != nullptr ? text : "(null)");
    free(text);
}

}  // namespace

void Token::print(Parser* parser) const {
    if (parser == nullptr) return;
    if (spaceBefore) parser->printf(5, "(space) ");
    if (regexAllowed) parser->printf(5, "[R] ");
    if (templateText != nullptr) parser->printf(5, "[T] ");
    if (const char* name = bareName(kind)) {
        parser->printf(5, "%s", name);
    } else if (const char* name = valueName(kind)) {
        parser->printf(5, "%s", name);
        printValue(parser, value);
    } else if (kind == PUNCT) {
        // An Int32 value of 43 prints as PUNCT: '+'; a value of another type prints a question
        // mark.
        int c = value.getType() == Any::kInt32 ? value.getInt32() : '?';
        parser->printf(5, "PUNCT: '%c'", c);
    } else {
        // Kinds with no label still show up, by number.
        parser->printf(5, "type: %d ", kind);
        printValue(parser, value);
    }
}
