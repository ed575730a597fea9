#include "xpl/quenpattern.h"

#include <oniguruma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "runtime/log.h"

static_assert(QuenPattern::kErrorMessageSize >= ONIG_MAX_ERROR_MESSAGE_LEN);

namespace {

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
        onig_set_parse_depth_limit(QuenPattern::kParseDepthLimit);
    });
}

// Well-formed UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing
// above U+10FFFF. The library trusts its subject's lead bytes, so a cut or
// malformed sequence must never reach it.
bool validUtf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: most subjects are names and paths.
        if (n - i >= 8) {
            uint64_t word;
            memcpy(&word, s + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        unsigned low = 0x80, high = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (size_t k = 2; k < len; k++)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Bytes of the (valid) character at `s`.
size_t charLength(unsigned char c) {
    return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// The library's match region and limits, made once per thread and lent to the
// single-search operations (matches, search), so that a caller matching many
// subjects in a row (a search filter, a path filter) allocates nothing per
// subject. Only one Scan on a thread borrows it at a time; a nested one makes
// its own.
struct MatchScratch {
    OnigRegion* region = nullptr;
    OnigMatchParam* param = nullptr;
    bool lent = false;

    MatchScratch() {
        region = onig_region_new();
        param = onig_new_match_param();
        if (param != nullptr) {
            onig_initialize_match_param(param);
            onig_set_retry_limit_in_match_of_match_param(param, QuenPattern::kRetryLimitInMatch);
            onig_set_retry_limit_in_search_of_match_param(param, QuenPattern::kRetryLimitInSearch);
            onig_set_match_stack_limit_size_of_match_param(param, QuenPattern::kMatchStackLimit);
        }
    }
    MatchScratch(const MatchScratch&) = delete;
    MatchScratch& operator=(const MatchScratch&) = delete;
    ~MatchScratch();
};

thread_local MatchScratch t_scratch;
// Set once the thread's scratch is destroyed: a match run later in the
// thread's exit (from another thread-local's destructor) makes its own.
thread_local bool t_scratchGone = false;

MatchScratch::~MatchScratch() {
    if (region != nullptr) onig_region_free(region, 1);
    if (param != nullptr) onig_free_match_param(param);
    t_scratchGone = true;
}

}  // namespace

// One operation's searches over one subject text: a region and the limits,
// made once (or borrowed from the thread's scratch) and reused by every search
// of the operation.
struct QuenPattern::Scan {
    enum Result { kFound, kNone, kGaveUp };

    const QuenPattern& pattern;
    const UChar* text;
    size_t length;
    OnigRegion* region = nullptr;
    OnigMatchParam* param = nullptr;
    bool usable = false;  // a compiled pattern and a valid text
    MatchScratch* borrowed = nullptr;

    // `single`: the operation runs one search, so the thread's scratch will do.
    Scan(const QuenPattern& p, const char* t, bool single = false)
        : pattern(p),
          text(reinterpret_cast<const UChar*>(t != nullptr ? t : "")),
          length(t != nullptr ? strlen(t) : 0) {
        if (pattern._error || t == nullptr) return;
        if (!validUtf8(text, length)) {
            log(_debug_xpl, 2, 0, 0, "QuenPattern: subject of %zu bytes is not valid UTF-8",
                length);
            return;
        }
        if (single && !t_scratchGone) {
            MatchScratch& s = t_scratch;
            if (!s.lent && s.region != nullptr && s.param != nullptr) {
                s.lent = true;
                borrowed = &s;
                region = s.region;
                param = s.param;
                usable = true;
                return;
            }
        }
        region = onig_region_new();
        param = onig_new_match_param();
        if (region == nullptr || param == nullptr) return;
        onig_initialize_match_param(param);
        onig_set_retry_limit_in_match_of_match_param(param, kRetryLimitInMatch);
        onig_set_retry_limit_in_search_of_match_param(param, kRetryLimitInSearch);
        onig_set_match_stack_limit_size_of_match_param(param, kMatchStackLimit);
        usable = true;
    }
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    ~Scan() {
        if (borrowed != nullptr) {
            borrowed->lent = false;
            return;
        }
        if (region != nullptr) onig_region_free(region, 1);
        if (param != nullptr) onig_free_match_param(param);
    }

    // Searches from `start` to the end of the text; the subject (what "^" and
    // look-behind see) begins at `subject`. Region offsets count from `subject`.
    Result find(size_t subject, size_t start) {
        if (!usable) return kNone;
        const UChar* end = text + length;
        int r = onig_search_with_param(pattern._regex, text + subject, end, text + start, end,
                                       region, ONIG_OPTION_NONE, param);
        if (r >= 0) return kFound;
        if (r == ONIG_MISMATCH) return kNone;
        UChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, r);
        log(0, "QuenPattern: search of /%.200s/ over %zu bytes gave up (%s); no match",
            pattern._source, length, reinterpret_cast<const char*>(message));
        return kGaveUp;
    }

    size_t begin(int group = 0) const { return static_cast<size_t>(region->beg[group]); }
    size_t end(int group = 0) const { return static_cast<size_t>(region->end[group]); }
    // Just past an empty match at `at`: one whole character further.
    size_t stepOver(size_t at) const { return at + charLength(text[at]); }
    std::string piece(size_t from, size_t to) const {
        return std::string(reinterpret_cast<const char*>(text) + from, to - from);
    }
};

QuenPattern::QuenPattern(const char* source, int flags)
    : _source(strdup(source != nullptr ? source : "")), _flags(flags) {
    initOnce();
    int code = ONIG_NORMAL;
    OnigErrorInfo info = {};
    size_t length = strlen(_source);
    if (source == nullptr) {
        _error = true;
        snprintf(_errorMessage, sizeof _errorMessage, "no pattern");
        return;
    }
    const UChar* begin = reinterpret_cast<const UChar*>(_source);
    if (!validUtf8(begin, length)) {
        code = ONIGERR_INVALID_CODE_POINT_VALUE;
    } else {
        OnigOptionType options = ONIG_OPTION_NONE;
        if (flags & kIgnoreCase) options |= ONIG_OPTION_IGNORECASE;
        if (flags & kMultiLine) options |= ONIG_OPTION_MULTILINE;
        OnigRegex regex = nullptr;
        code = onig_new(&regex, begin, begin + length, options, ONIG_ENCODING_UTF8,
                        ONIG_SYNTAX_JAVA, &info);
        if (code == ONIG_NORMAL) {
            _regex = regex;
            return;
        }
        if (regex != nullptr) onig_free(regex);
    }
    _error = true;
    onig_error_code_to_str(reinterpret_cast<UChar*>(_errorMessage), code, &info);
}

QuenPattern::~QuenPattern() {
    free(_source);
    if (_regex != nullptr) onig_free(_regex);
}

bool QuenPattern::matches(const char* text) const {
    Scan scan(*this, text, true);
    return scan.find(0, 0) == Scan::kFound && scan.begin() == 0 && scan.end() == scan.length;
}

int QuenPattern::search(const char* text) const {
    Scan scan(*this, text, true);
    return scan.find(0, 0) == Scan::kFound ? static_cast<int>(scan.begin()) : -1;
}

AnyArray* QuenPattern::match(const char* text) const {
    Scan scan(*this, text);
    AnyArray* result = nullptr;
    size_t position = 0;
    for (;;) {
        Scan::Result r = scan.find(position, position);
        if (r == Scan::kGaveUp) {
            delete result;
            return nullptr;
        }
        if (r == Scan::kNone) break;
        if (result == nullptr) result = new AnyArray();
        size_t furthest = 0;
        for (int g = 0; g < scan.region->num_regs; g++) {
            if (scan.region->beg[g] < 0) {
                result->append(new Any(""));
                continue;
            }
            result->append(
                new Any(scan.piece(position + scan.begin(g), position + scan.end(g)).c_str()));
            if (scan.end(g) > furthest) furthest = scan.end(g);
        }
        if (!(_flags & kGlobal)) break;
        size_t next = position + furthest;
        if (scan.begin() == scan.end() && next == position + scan.end()) {
            // Moving to the end of an empty match would find it again: the
            // next search starts one whole character further.
            if (next >= scan.length) break;
            next = scan.stepOver(next);
        }
        position = next;
    }
    return result;
}

AnyArray* QuenPattern::split(const char* text) const {
    Scan scan(*this, text);
    AnyArray* result = new AnyArray();
    size_t position = 0;  // start of the next piece
    size_t from = 0;      // where the next search starts
    while (from <= scan.length) {
        Scan::Result r = scan.find(0, from);
        if (r == Scan::kGaveUp) {
            result->clear();
            position = 0;
            break;
        }
        if (r == Scan::kNone) break;
        size_t begin = scan.begin(), end = scan.end();
        if (begin > 0) result->append(new Any(scan.piece(position, begin).c_str()));
        position = end;
        if (!(_flags & kGlobal) || position >= scan.length) break;
        // After an empty match the next search starts one whole character on.
        from = begin == end ? scan.stepOver(end) : end;
    }
    result->append(new Any(scan.piece(position, scan.length).c_str()));
    return result;
}

Any* QuenPattern::replace(const char* text, const char* replacement, size_t limit) const {
    Scan scan(*this, text);
    const char* with = replacement != nullptr ? replacement : "";
    std::string out;
    size_t position = 0;
    size_t from = 0;
    while (from <= scan.length) {
        Scan::Result r = scan.find(0, from);
        if (r == Scan::kGaveUp) {
            out.clear();
            position = 0;
            break;
        }
        if (r == Scan::kNone) break;
        size_t begin = scan.begin(), end = scan.end();
        out += scan.piece(position, begin);
        out += with;
        if (out.size() > limit) return nullptr;
        position = end;
        if (!(_flags & kGlobal) || position >= scan.length) break;
        // The character after an empty match is kept as it is.
        from = begin == end ? scan.stepOver(end) : end;
    }
    out += scan.piece(position, scan.length);
    if (out.size() > limit) return nullptr;
    return new Any(out.c_str());
}

int QuenPattern::setField(Parser*, const char*, Any* value) {
    delete value;
    return 0;
}

char* QuenPattern::toString(Parser*) {
    std::string text = "/";
    text += _source;
    text += '/';
    if (_flags & kIgnoreCase) text += 'i';
    if (_flags & kGlobal) text += 'g';
    if (_flags & kMultiLine) text += 'm';
    return strdup(text.c_str());
}

int QuenPattern::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    if (other == nullptr || other->getObjectID() != kObjectId) return 0;
    const QuenPattern* p = dynamic_cast<const QuenPattern*>(other);
    *equal = p != nullptr && p->_flags == _flags && strcmp(p->_source, _source) == 0;
    return 0;
}

namespace {

// The text of the first argument: 0, 48 without one, 49 when it is no string.
int textArgument(Any** args, char*& text) {
    text = nullptr;
    if (args == nullptr || args[0] == nullptr) return 48;
    if (!args[0]->convertToString(text)) return 49;
    return 0;
}

}  // namespace

int QuenPatternPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self,
                                       const char* name, Any** args) {
    if (name == nullptr || strcmp(name, "test") != 0)
        return Translatable::callMemberFn(parser, result, self, name, args);
    *result = nullptr;
    char* text = nullptr;
    int status = textArgument(args, text);
    if (status != 0) return status;
    const QuenPattern* pattern = dynamic_cast<const QuenPattern*>(self);
    if (pattern == nullptr) {
        free(text);
        return 49;
    }
    *result = new Any(pattern->matches(text));
    free(text);
    return 0;
}

int QuenPatternPrototype::construct(Parser*, Any** args, Translatable** object) const {
    char* text = nullptr;
    int status = textArgument(args, text);
    if (status != 0) return status;
    *object = new QuenPattern(text, 0);
    free(text);
    return 0;
}

int QuenPatternXlator(MessageBase*, Translatable**, int) {
    return -1;
}

bool quen_match(const char* pattern, const char* text) {
    QuenPattern compiled(pattern, 0);
    return !compiled.isError() && compiled.matches(text);
}
