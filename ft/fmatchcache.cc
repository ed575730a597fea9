#include "ft/fmatchcache.h"

#include <string.h>

#include "ft/fmatch.h"
#include "runtime/log.h"

int ftSplitParts(const char* text, char* buffer, char** parts, const char* what) {
    if (text == nullptr) text = "";
    size_t length = strnlen(text, kFmatchMaxText + 1);
    if (length > static_cast<size_t>(kFmatchMaxText)) {
        log(_debug_ft, 2, 0, 0, "fmatch: %s cut to its first %d characters: %.200s", what,
            kFmatchMaxText, text);
        length = kFmatchMaxText;
    }
    memcpy(buffer, text, length);
    buffer[length] = '\0';

    int count = 0;
    char* p = buffer;
    while (*p != '\0') {
        if (*p == '/') {
            *p++ = '\0';
            continue;
        }
        if (count == kFmatchMaxParts) {
            // Only what the matcher looks at is cut; say so, since the last
            // part (where unanchored patterns match) is no longer the entry's.
            log(_debug_ft, 2, 0, 0, "fmatch: %s cut to its first %d parts: %.200s", what,
                kFmatchMaxParts, text);
            *p = '\0';
            break;
        }
        parts[count++] = p;
        while (*p != '\0' && *p != '/') p++;
    }
    return count;
}

FtFilterCache::FtFilterCache(const char* pattern) {
    if (pattern == nullptr || pattern[0] == '\0') return;
    empty = false;
    size_t length = strlen(pattern);
    anchored = pattern[0] == '/';
    anyKind = length >= 5 && strcmp(pattern + length - 4, "/***") == 0;
    dirOnly = !anyKind && pattern[length - 1] == '/';
    count = ftSplitParts(pattern, _buffer, parts, "pattern");
    // The "***" of the any-kind form names no part. (A pattern cut at a limit
    // may have lost it; then nothing is dropped.)
    if (anyKind && count > 0 && strcmp(parts[count - 1], "***") == 0) count--;
    for (int i = 0; i < count; i++)
        if (strcmp(parts[i], "**") != 0) regex[i] = std::make_unique<QuenPattern>(parts[i], 0);
}

FtFilterCache* ftFilterCache(FtTransaction::FilterEntry* filter) {
    if (filter->compiled == nullptr) filter->compiled = new FtFilterCache(filter->pattern);
    return filter->compiled;
}

void ftFreeFilterCache(FtFilterCache* cache) {
    delete cache;
}
