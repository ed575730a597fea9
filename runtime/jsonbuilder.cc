/*
 * Turns a format string and its variable arguments into one line of text, in a single pass with
 * one argument list. Each letter first takes a name, then its own values, and appends a member to
 * a growing std::string. Names and plain strings go through the escaper, while object and list
 * texts are added as they come. The finished string is copied into malloc memory for the caller.
 */
#include "runtime/jsonbuilder.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Appends `value` as the inside of a JSON string: quote, backslash and the
// control characters escaped, every other byte (UTF-8 included) as it is.
// Texts that peers send end up here, so no text can close its string early
// or forge members.
void appendEscaped(std::string& text, const char* value) {
    static const char kHex[] = "0123456789abcdef";
    // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and pass
    // the `c < 0x20` test below.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != 0; ++p) {
        unsigned char c = *p;
        switch (c) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\b':
                text += "\\b";
                break;
            case '\f':
                text += "\\f";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (c < 0x20) {
                    text += "\\u00";
                    text += kHex[c >> 4];
                    text += kHex[c & 15];
                } else {
                    text += static_cast<char>(c);
                }
        }
    }
}

// Starts a member: the separator when one was written before, then the name.
void openMember(std::string& text, const char* name) {
    // The opening "{ " is 2 characters long, so anything longer already holds a member.
    if (text.size() > 2) text += ", ";
    text += '"';
    if (name != nullptr) appendEscaped(text, name);
    text += "\" : ";
}

void appendTime(std::string& text, int seconds) {
    char when[128];
    time_t t = seconds;
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(when, sizeof when, "%x %X", &local) == 0) {
        when[0] = '\0';
    }
    char number[16];
    snprintf(number, sizeof number, "%d", seconds);
    // The fixed characters take 7 bytes and the NUL one, so the longest number and time fit uncut.
    char value[sizeof number + sizeof when + 8];
    snprintf(value, sizeof value, "%s /* %s */", number, when);
    text += value;
}

}  // namespace

char* vbuildJSON(JsonObjectText objectText, const char* format, va_list args) {
    std::string text = "{ ";
    char number[32];
    for (const char* f = format; f != nullptr && *f != '\0'; ++f) {
        // Taken before the letter is looked at, so an unknown letter still consumes its name and
        // later arguments stay in step.
        const char* name = va_arg(args, const char*);
        switch (*f) {
            case 'b':
                openMember(text, name);
                // A bool passed through variable arguments arrives as an int.
                text += va_arg(args, int) != 0 ? "true" : "false";
                break;
            case 'i':
                openMember(text, name);
                snprintf(number, sizeof number, "%d", va_arg(args, int));
                text += number;
                break;
            case 'j':
                openMember(text, name);
                snprintf(number, sizeof number, "%lld", va_arg(args, long long));
                text += number;
                break;
            case 's': {
                const char* value = va_arg(args, const char*);
                openMember(text, name);
                if (value == nullptr) {
                    text += "null";
                } else {
                    text += '"';
                    appendEscaped(text, value);
                    text += '"';
                }
                break;
            }
            case 't':
                openMember(text, name);
                appendTime(text, va_arg(args, int));
                break;
            case 'o':
            case 'a': {
                // Read even when it turns out null, which keeps the next letter's arguments
                // aligned.
                Translatable* object = va_arg(args, Translatable*);
                if (object == nullptr) break;
                // Asked for before the member is opened, so that a null text under 'a' leaves
                // neither name nor separator behind.
                char* value = objectText(object);
                if (value == nullptr) {
                    if (*f == 'o') {
                        openMember(text, name);
                        text += "null";
                    }
                    break;
                }
                openMember(text, name);
                text += value;
                free(value);
                break;
            }
            case 'l': {
                void* cursor = va_arg(args, void*);
                using Next = const char* (*)(void**);
                Next next = va_arg(args, Next);
                openMember(text, name);
                text += "[ ";
                bool first = true;
                // A null cursor at the start gives "[ ]"; elements x and y give "[ x, y]". The
                // loop ends only when next sets the cursor to null.
                while (cursor != nullptr) {
                    const char* element = next(&cursor);
                    if (!first) text += ", ";
                    first = false;
                    text += element != nullptr ? element : "null";
                }
                text += "]";
                break;
            }
            default:
                break;
        }
    }
    // With no members, or a null format, the result is "{  }" with two spaces.
    text += " }";
    // From malloc because the caller releases it with free(); null when memory runs out.
    char* result = static_cast<char*>(malloc(text.size() + 1));
    if (result != nullptr) memcpy(result, text.c_str(), text.size() + 1);
    return result;
}
