// JSON texts into values: objects become Attributes, arrays AnyArrays, each
// held by a reference value. The texts come from files, from Java and from
// peers, so nesting is bounded like the grammar's and a large object costs
// linear time.

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "xpl/jsonscan.h"
#include "xpl/parser.h"

namespace {

// A reference value (tag 8) holding a new container.
Any* referTo(Translatable* container) {
    return Any::newPooledReference(container);
}

// Takes the token's value without copying its text.
Any* takeValue(Token& token) {
    Any* value = Any::newPooled();
    value->takeFrom(token.value);
    return value;
}

}  // namespace

void Parser::restartLexer(bool json) {
    // The three tokens the constructor read were read under the script
    // rules; JSON reads the whole text again under its own.
    Lex* lex = new Lex(_lex->getText(), _startLine, _startColumn, false);
    lex->setLongIntegers(json);
    lex->setJsonMode(json);
    delete _lex;
    _lex = lex;
    _t1.regexAllowed = false;
    _t2.regexAllowed = false;
    _t3.regexAllowed = false;
    _lex->nextToken(&_t1);
    _lex->nextToken(&_t2);
    _lex->nextToken(&_t3);
}

Any* Parser::parseJSON() {
    // Most texts hold only the plain forms and are read straight from their
    // bytes; the rest, and a parse whose states are traced, go through the
    // tokens.
    if (_traceLevel > 2) {
        if (Any* value = scanJson(_lex->getText(), kMaxNesting - _depth)) return value;
    }
    restartLexer(true);
    if (_traceLevel <= 2) printState(2, "Inital State: ");
    if (_t1.isPunct('{')) return parseJSONObject();
    if (_t1.isPunct('[')) return parseJSONArray();
    pError("Expected '{' to start object or '[' to start array");
    return nullptr;
}

bool Parser::parseJSONValue(Any** value) {
    *value = nullptr;
    bool negative = false;
    if (_t1.isPunct('-')) {
        negative = true;
        advance();
    }
    switch (_t1.kind) {
        case Token::STRING:
        case Token::BOOL:
            *value = takeValue(_t1);
            advance();
            return true;
        case Token::DOUBLE:
        case Token::FLOAT:
        case Token::INTEGER:
        case Token::LONG_INTEGER:
            *value = takeValue(_t1);
            if (negative) {
                (*value)->setSign(-1);
            } else {
                unsignedJsonLong(*value);
            }
            advance();
            return true;
        case Token::LITERAL_NULL:
            *value = Any::newPooled();
            advance();
            return true;
        default:
            break;
    }
    if (_t1.isPunct('[')) {
        *value = parseJSONArray();
        return *value != nullptr;
    }
    if (_t1.isPunct('{')) {
        *value = parseJSONObject();
        return *value != nullptr;
    }
    // No value here (a second "-" among them); the token stays.
    return true;
}

Any* Parser::parseJSONArray() {
    if (!enter()) return nullptr;
    advance();
    AnyArray* array = new AnyArray();
    bool ok = true;
    if (_t1.isPunct(']')) {
        advance();
    } else {
        for (;;) {
            Any* value = nullptr;
            if (!parseJSONValue(&value)) {
                ok = false;
                break;
            }
            // No value is an empty slot: [1,,2] holds three.
            array->append(value);
            if (_t1.isPunct(',')) {
                advance();
            } else if (_t1.isPunct(']')) {
                advance();
                break;
            } else {
                pError("Expected ']' to end array. Were there too many or too few commas?");
                ok = false;
                break;
            }
        }
    }
    leave();
    if (!ok) {
        delete array;
        return nullptr;
    }
    return referTo(array);
}

Any* Parser::parseJSONObject() {
    if (!enter()) return nullptr;
    advance();
    Attributes* object = Attributes::newPooled();
    bool ok = true;
    JsonMembers members(object);
    if (_t1.isPunct('}')) {
        advance();
    } else {
        for (;;) {
            if (_t1.kind != Token::STRING) {
                pError("Member name as quoted string expected in object");
                ok = false;
                break;
            }
            Any name;
            name.takeFrom(_t1.value);
            const char* key = name.getString() != nullptr ? name.getString() : "";
            advance();
            if (!_t1.isPunct(':')) {
                pError("Expected ':' between member name and value");
                ok = false;
                break;
            }
            advance();
            Any* value = nullptr;
            if (!parseJSONValue(&value)) {
                ok = false;
                break;
            }
            // A repeated name replaces the earlier value; no value stores
            // the name alone.
            members.add(key, value);
            if (_t1.isPunct(',')) {
                advance();
            } else if (_t1.isPunct('}')) {
                advance();
                break;
            } else {
                pError("Expected '}' to end object. Were there too many commas?");
                ok = false;
                break;
            }
        }
    }
    leave();
    if (!ok) {
        delete object;
        return nullptr;
    }
    return referTo(object);
}
