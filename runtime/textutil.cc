/*
 * Cuts text into tokens in place, dumps bytes as rows of hex, percent-encodes text and builds an
 * OpenSSL name from a subject string. Both dumps share one row formatter and a stack buffer,
 * differing in where rows go and in the framing lines. The subject parser first splits and
 * unescapes the whole text into its own buffer and only then creates the name, so a syntax error
 * returns before there is a name to free.
 */
#include "runtime/textutil.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/log.h"

const char HEX[17] = "0123456789abcdef";

// For "a,,b" split at ',', the first call returns "a" and leaves the position on the second comma;
// the next call finds that comma at once and returns "", then "b" follows. The position then rests
// on the final NUL, so a further call returns null.
char* ns_strtok_r(char* text, const char* delimiters, char** save) {
    char* start = text != nullptr ? text : *save;
    if (text != nullptr) *save = text;  // even an empty text ends what came before
    if (start == nullptr || *start == '\0') return nullptr;
    for (char* p = start; *p != '\0'; p++) {
        // The loop condition keeps the NUL out of this test: strchr would match it against the
        // terminator of the delimiters.
        if (strchr(delimiters, *p) != nullptr) {
            *p = '\0';
            *save = p + 1;
            return start;
        }
    }
    *save = start + strlen(start);
    return start;
}

namespace {

constexpr int kRowBytes = 32;
// Three characters of hex per byte, one character each, and the NUL.
constexpr int kRowText = kRowBytes * 3 + kRowBytes + 1;

// One row of a dump: hex digits and a blank per byte, three blanks per byte
// missing from a short row, then the bytes as characters.
void formatRow(const unsigned char* data, int count, char* out) {
    char* p = out;
    // Padding runs to the full row width, so the character column starts at offset 96 even in a
    // short last row.
    for (int i = 0; i < kRowBytes; i++) {
        if (i < count) {
            *p++ = HEX[data[i] >> 4];
            *p++ = HEX[data[i] & 0x0F];
            *p++ = ' ';
        } else {
            *p++ = ' ';
            *p++ = ' ';
            *p++ = ' ';
        }
    }
    for (int i = 0; i < count; i++) *p++ = isprint(data[i]) ? static_cast<char>(data[i]) : '.';
    *p = '\0';
}

}  // namespace

void logHex(const unsigned char* data, int n) {
    log(0, "--- %d bytes...", n);
    char row[kRowText];
    // With n = 40 the rows hold 32 and 8 bytes; with n at 0 or below no row is formatted and data
    // is not read.
    for (int at = 0; at < n; at += kRowBytes) {
        formatRow(data + at, n - at < kRowBytes ? n - at : kRowBytes, row);
        log(0, "%s", row);
    }
    log(0, "---");
}

void hex(const unsigned char* data, int n) {
    char row[kRowText];
    for (int at = 0; at < n; at += kRowBytes) {
        formatRow(data + at, n - at < kRowBytes ? n - at : kRowBytes, row);
        printf("%s\n", row);
    }
    printf("%d bytes...\n", n);
}

char* urlEncode(const char* text) {
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    // Worst case is every byte escaped to three characters, plus the NUL.
    char* out = static_cast<char*>(malloc(3 * length + 1));
    if (out == nullptr) return nullptr;
    char* p = out;
    // Read as unsigned, so that c >> 4 stays within 0 to 15; '/' (0x2f) becomes "%2f".
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; s++) {
        unsigned char c = *s;
        // ASCII only: a byte from 0x80 up is escaped whatever the locale says.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            *p++ = static_cast<char>(c);
        } else if (c == ' ') {
            *p++ = '+';
        } else {
            *p++ = '%';
            *p++ = HEX[c >> 4];
            *p++ = HEX[c & 0x0F];
        }
    }
    *p = '\0';
    return out;
}

X509_NAME* parse_name(char* subject, long type, int multiValued) {
    if (subject == nullptr) return nullptr;
    size_t length = strlen(subject);
    // Escapes only shorten, so the copy fits the text; an element needs at
    // least two characters, which bounds their number.
    std::vector<char> buffer(length + 1);
    size_t maxElements = (length + 1) / 2 + 1;
    std::vector<char*> types(maxElements);
    std::vector<char*> values(maxElements);
    // One slot more than the elements, because a separator writes the flag of the element after
    // it, even when the text ends there.
    std::vector<int> sets(maxElements + 1);

    // The leading '/' is skipped unexamined; an empty text has nothing to skip.
    const char* sp = length > 0 ? subject + 1 : subject;
    char* bp = buffer.data();
    size_t count = 0;
    sets[0] = 0;
    while (*sp != '\0') {
        types[count] = bp;
        while (*sp != '\0') {
            if (*sp == '\\') {
                if (*++sp == '\0') {
                    log(0, "escape character at end of string\n");
                    return nullptr;
                }
                *bp++ = *sp++;
            } else if (*sp == '=') {
                sp++;
                *bp++ = '\0';
                break;
            } else {
                *bp++ = *sp++;
            }
        }
        // Reached without any '=', and also when '=' is the last character: "/CN=" fails here,
        // while in "/CN=/O=b" the empty value is skipped later.
        if (*sp == '\0') {
            log(0, "end of string encountered while processing type of subject name element #%d\n",
                static_cast<int>(count));
            return nullptr;
        }
        values[count] = bp;
        while (*sp != '\0') {
            if (*sp == '\\') {
                if (*++sp == '\0') {
                    log(0, "escape character at end of string\n");
                    return nullptr;
                }
                *bp++ = *sp++;
            } else if (*sp == '/') {
                sp++;
                sets[count + 1] = 0;
                break;
            } else if (*sp == '+' && multiValued) {
                sp++;
                // OpenSSL reads -1 as joining the previous entry's RDN and 0 as starting a new
                // one.
                sets[count + 1] = -1;
                break;
            } else {
                *bp++ = *sp++;
            }
        }
        *bp++ = '\0';
        count++;
    }

    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    if (!name) return nullptr;
    for (size_t i = 0; i < count; i++) {
        int nid = OBJ_txt2nid(types[i]);
        if (nid == NID_undef) {
            log(0, "Subject Attribute %s has no known NID, skipped\n", types[i]);
            continue;
        }
        if (*values[i] == '\0') {
            log(0, "No value provided for Subject Attribute %s, skipped\n", types[i]);
            continue;
        }
        // The first -1 has OpenSSL measure the NUL-terminated value, the second appends at the
        // end. On failure the unique_ptr frees the partly built name.
        if (!X509_NAME_add_entry_by_NID(name.get(), nid, static_cast<int>(type),
                                        reinterpret_cast<unsigned char*>(values[i]), -1, -1,
                                        sets[i])) {
            return nullptr;
        }
    }
    return name.release();
}
