/*
 * Explains a refused directory name by walking it again, one slash-separated entry at a time,
 * until an entry fails, then joining the status's text, that entry's place and, for the codes
 * hintFor knows, a hint.
 */
#include "java/nameerror.h"

#include <string.h>

#include <memory>

#include "object/dirnameentry.h"
#include "runtime/direrror.h"

namespace {

// What each parser code asks of the writer.
const char* hintFor(int status) {
    switch (status) {
        case DirNameEntry::kUnmatchedQuote:
            return "a double quote is not closed";
        case DirNameEntry::kBufferTooSmall:
            return "an entry, class or value is longer than 255 characters";
        case DirNameEntry::kMissingColon:
            return "an entry is class:attribute=value,...";
        case DirNameEntry::kMissingEqualSign:
            return "each attribute is name=value";
        case DirNameEntry::kUnmatchedAngle:
            return "an expression between < and > is not closed";
        default:
            return nullptr;
    }
}

}  // namespace

std::string nameFormatMessage(const char* text, int status) {
    std::string out = DirError::getErrorDescription(status);
    if (!text) return out;
    // The same walk as the name parser's, to find the entry it stopped at.
    size_t pos = 0;
    if (text[0] == '/' && text[1] == '/')
        pos = 2;
    else if (text[0] == '/')
        pos = 1;
    char buf[DirNameEntry::kMaxToken + 1];
    int index = 0;
    size_t start = pos;
    std::string entry;
    while (text[pos] != '\0') {
        start = pos;
        ++index;
        int rc = DirNameEntry::parseNextString(text, pos, "/", buf, sizeof buf);
        // After rc 0 the parser has stepped past the slash, so the entry ends one before pos;
        // otherwise it runs to the end of the text. In "/A:x=1/acme" entry 1 spans offsets 1 to 5
        // and entry 2 starts at 7, reported as character 8.
        size_t end = rc == 0 && pos > start ? pos - 1 : strlen(text);
        entry.assign(text + start, end - start);
        if (rc == 1 || rc == 3) break;
        int err = 0;
        std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(buf, &err));
        if (!e) break;
        if (rc == 2) break;
    }
    // No entry was read when the text is empty, "/" or "//"; then just the whole name is quoted.
    if (index > 0) {
        out += ": entry " + std::to_string(index) + " \"" + entry + "\" at character " +
               std::to_string(start + 1) + " of \"" + text + "\"";
    } else {
        out += std::string(" in \"") + text + "\"";
    }
    if (const char* hint = hintFor(status)) out += std::string(" (") + hint + ")";
    return out;
}
