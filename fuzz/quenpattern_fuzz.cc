// Compiles arbitrary bytes as a pattern and runs every operation over an
// arbitrary subject. Input: one byte of flags, then the pattern up to the first
// NUL, then the subject up to the next NUL. Neither needs to be valid UTF-8:
// what is not never reaches the library. The checks hold for every input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "xpl/quenpattern.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Every element is a present string of subtype 1; returns their total length.
size_t checkedLength(const AnyArray* a) {
    size_t total = 0;
    for (int i = 0; i < a->size(); i++) {
        const Any* v = a->get(i);
        check(v != nullptr && v->getType() == Any::kString && v->getMtsType() == Any::kMtsString &&
              v->getString() != nullptr);
        total += strlen(v->getString());
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Long inputs only slow the search down; the limits are what is tested.
    if (size < 1 || size > 2048) return 0;
    int flags = data[0] & 0x0F;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restSize = size - 1;
    size_t patternLength = strnlen(rest, restSize);
    std::string pattern(rest, patternLength);
    std::string subject;
    if (patternLength < restSize) {
        const char* s = rest + patternLength + 1;
        subject.assign(s, strnlen(s, restSize - patternLength - 1));
    }
    const size_t n = subject.size();

    QuenPattern p(pattern.c_str(), flags);
    check(p.getFlags() == flags && strcmp(p.getSource(), pattern.c_str()) == 0);
    if (p.isError()) check(p.getErrorMessage()[0] != '\0');
    char* text = p.toString(nullptr);
    check(text != nullptr && text[0] == '/');
    free(text);

    const char* s = subject.c_str();
    bool whole = p.matches(s);
    int at = p.search(s);
    check(at >= -1 && at <= static_cast<int>(n));
    check(!whole || at == 0);
    check(!p.isError() || (!whole && at == -1));

    // The first search of match is the one search makes; a later search of a
    // global match may give up, which drops the whole result.
    const bool global = (flags & QuenPattern::kGlobal) != 0;
    std::unique_ptr<AnyArray> found(p.match(s));
    if (at == -1 || !global) check((found == nullptr) == (at == -1));
    std::string first;  // the first match, when there is one
    if (found != nullptr) {
        checkedLength(found.get());
        check(at >= 0 && found->size() >= 1);
        first = found->get(0)->getString();
        check(subject.compare(static_cast<size_t>(at), first.size(), first) == 0);
    }

    // The pieces are parts of the text between matches: never more than it.
    std::unique_ptr<AnyArray> pieces(p.split(s));
    check(pieces != nullptr && pieces->size() >= 1);
    check(checkedLength(pieces.get()) <= n);
    if (at == -1) check(pieces->size() == 1 && strcmp(pieces->get(0)->getString(), s) == 0);
    // One match cuts the text into what stands before it (nothing when it
    // begins the text) and what follows it.
    const std::string before = at > 0 ? subject.substr(0, static_cast<size_t>(at)) : "";
    const std::string after = at >= 0 ? subject.substr(static_cast<size_t>(at) + first.size()) : "";
    if (!global && at > 0)
        check(pieces->size() == 2 && pieces->get(0)->getString() == before &&
              pieces->get(1)->getString() == after);
    if (!global && at == 0) check(pieces->size() == 1 && pieces->get(0)->getString() == after);

    // Taking the matches out never lengthens the text; without a match the
    // text comes back as it was.
    std::unique_ptr<Any> removed(p.replace(s, ""));
    check(removed != nullptr && removed->getString() != nullptr);
    check(strlen(removed->getString()) <= n);
    if (at == -1) check(strcmp(removed->getString(), s) == 0);
    std::unique_ptr<Any> marked(p.replace(s, "$&"));
    check(marked != nullptr && marked->getString() != nullptr);
    // The replacement goes in as it stands, in place of the one match.
    if (!global && at >= 0) {
        check(removed->getString() == before + after);
        check(marked->getString() == before + "$&" + after);
    }

    QuenPattern same(pattern.c_str(), flags);
    bool equal = false;
    check(p.isEqual(nullptr, &equal, &same) == 0 && equal);
    // The global flag plays no part in a whole-text match.
    if ((flags & (QuenPattern::kIgnoreCase | QuenPattern::kMultiLine)) == 0)
        check(quen_match(pattern.c_str(), s) == whole);
    return 0;
}
