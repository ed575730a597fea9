/*
 * Holds the criteria of one directory search and tests candidates against them. set() turns a name
 * component into a class test and a list of attribute filters, and keeps the list of attributes to
 * return; the matching methods only read that state, so set() must come first. Filters with the
 * same name are alternatives, of which one has to match, while filters with different names must
 * each be met. chainNames links the alternatives so that attributesMatch tests each name once.
 */
#include "dir/searchhelper.h"

#include <cstdlib>
#include <cstring>

#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"
#include "xpl/quenpattern.h"

namespace {

const char* orNull(const char* s) {
    return s != nullptr ? s : "(null)";
}

// An encoded value does not count as a string here, whatever its type says, so callers read the
// text of decoded values only.
bool isString(const Any* v) {
    return v != nullptr && !v->isEncoded() && v->getType() == Any::kString;
}

// The text an exact string filter is compared with: a string's own text (its
// quoted printed form would never equal the filter), any other value's
// printed form. New, freed by the caller; null when there is none.
char* textForm(const Any& value) {
    if (isString(&value)) return value.getString() != nullptr ? strdup(value.getString()) : nullptr;
    Any copy(value);
    return copy.toString(nullptr);
}

}  // namespace

SearchHelper::~SearchHelper() {
    clear();
}

void SearchHelper::clear() {
    while (_filters != nullptr) {
        Filter* f = _filters;
        _filters = f->next;
        free(f->name);
        delete f->pattern;
        delete f->value;
        delete f;
    }
    // Each pointer is reset after freeing, because set() clears at its start and the destructor
    // clears again.
    delete _classPattern;
    _classPattern = nullptr;
    free(_className);
    _className = nullptr;
    free(_attributeList);
    _attributeList = nullptr;
}

// Takes over `pattern` and `value`, which clear() deletes, but copies the name. Filters go in at
// the head, so the list runs in the reverse order of the component's attributes. A filter with
// neither pattern nor value matches nothing.
void SearchHelper::pushFilter(const char* name, QuenPattern* pattern, Any* value) {
    _filters =
        new Filter{strdup(name != nullptr ? name : ""), pattern, value, _filters, nullptr, true};
}

// Links filters of equal name in list order and leaves `firstOfName` set on the first of them
// only. For a list a, b, a the first a points to the last one, which loses its mark, and b stands
// alone.
void SearchHelper::chainNames() {
    for (Filter* f = _filters; f != nullptr; f = f->next) {
        f->nextSameName = nullptr;
        f->firstOfName = true;
    }
    for (Filter* f = _filters; f != nullptr; f = f->next) {
        if (!f->firstOfName) continue;
        Filter* last = f;
        for (Filter* g = f->next; g != nullptr; g = g->next) {
            if (strcmp(g->name, f->name) != 0) continue;
            g->firstOfName = false;
            last->nextSameName = g;
            last = g;
        }
    }
}

int SearchHelper::set(const DirNameEntry* component, const char* attributeList) {
    clear();
    if (component == nullptr) {
        if (_spi_debug) log(0, "SearchHelper: search class pattern for all");
        // No component means no restriction: the pattern takes any class, and with no filters
        // every attribute passes.
        _classPattern = new QuenPattern(".*", 0);
        return 0;
    }
    const char* className = component->getClassName();
    if (component->isClassExpression()) {
        if (_spi_debug) log(0, "SearchHelper: search class pattern for '%s'", orNull(className));
        _classPattern = new QuenPattern(className, 0);
        // An illegal class pattern ends the set-up here, before any filter is built.
        if (_classPattern->isError()) return kIllegalPattern;
    } else if (className != nullptr) {
        if (_spi_debug) log(0, "SearchHelper: search class exact match for '%s'", className);
        _className = strdup(className);
    }

    int status = 0;
    for (const DirNameEntry::AttrList* a = component->firstAttribute(); a != nullptr;
         a = a->_next) {
        if (a->_isExpression) {
            if (!isString(a->_value) || a->_value->getString() == nullptr) {
                // The unusable expression still leaves a filter, one that cannot match. Skipping
                // it would drop the condition and let the search return more than was asked for.
                pushFilter(a->_name, nullptr, nullptr);
                status = kIllegalPattern;
                continue;
            }
            const char* text = a->_value->getString();
            if (_spi_debug)
                log(0, "SearchHelper: added filter for %s, regex match to %s", orNull(a->_name),
                    text);
            QuenPattern* pattern = new QuenPattern(text, 0);
            // The status is remembered and the loop goes on, so a later legal filter does not hide
            // the error.
            if (pattern->isError()) status = kIllegalPattern;
            pushFilter(a->_name, pattern, nullptr);
        } else {
            if (_spi_debug) {
                char* text = a->_value != nullptr ? textForm(*a->_value) : nullptr;
                log(0, "SearchHelper: added filter for %s, regex match to %s", orNull(a->_name),
                    orNull(text));
                free(text);
            }
            // The value is copied because the filter owns what it holds. An attribute without a
            // value gives a filter that cannot match.
            pushFilter(a->_name, nullptr, a->_value != nullptr ? new Any(*a->_value) : nullptr);
        }
    }
    // Must follow the last pushFilter: attributesMatch skips filters by these marks, and
    // chainMatches sees only the linked ones.
    chainNames();
    if (attributeList != nullptr) _attributeList = strdup(attributeList);
    return status;
}

bool SearchHelper::classMatches(const char* className) const {
    if (_classPattern != nullptr) return _classPattern->matches(className);
    // With neither a pattern nor a class name, as after a component without a class, nothing
    // matches.
    return className != nullptr && _className != nullptr && strcmp(className, _className) == 0;
}

// True when no filter has this name or when one of those that do accepts the text. With filters
// color=red and color=blue, "blue" passes, "green" fails, and any text for size passes. A null
// text fails once a filter names the attribute.
bool SearchHelper::attributeMatches(const char* name, const char* text) const {
    if (_filters == nullptr) return true;
    if (name == nullptr) return true;
    bool named = false;
    for (const Filter* f = _filters; f != nullptr; f = f->next) {
        if (strcmp(f->name, name) != 0) continue;
        named = true;
        if (f->pattern == nullptr) {
            // Only string filters can match here, as a bare text has no type to compare with other
            // values.
            if (text != nullptr && isString(f->value) && f->value->getString() != nullptr &&
                strcmp(f->value->getString(), text) == 0)
                return true;
        } else if (text != nullptr && f->pattern->matches(text)) {
            return true;
        }
    }
    return !named;
}

bool SearchHelper::attributeMatches(const char* name, const Any* value) const {
    if (_spi_debug) log(0, "SearchHelper: attributeMatch, attribute = %s", orNull(name));
    if (_filters == nullptr) return true;
    if (name == nullptr) return true;
    // The first filter found in list order is also the head of its name's chain, so chainMatches
    // sees all alternatives from it.
    const Filter* first = _filters;
    while (first != nullptr && strcmp(first->name, name) != 0) first = first->next;
    if (first == nullptr) {
        if (_spi_debug) log(0, "SearchHelper: attributeMatch, no filter ever matched, we succeed");
        return true;
    }
    return chainMatches(first, value);
}

// `first` must be the head of its chain, or earlier alternatives are missed. One match is enough;
// a null value matches no filter.
bool SearchHelper::chainMatches(const Filter* first, const Any* value) const {
    for (const Filter* f = first; f != nullptr; f = f->nextSameName) {
        if (_spi_debug) log(0, "SearchHelper: attributeMatch, found the attr filter");
        if (f->pattern == nullptr) {
            if (f->value == nullptr || value == nullptr) continue;
            // Two strings: Any equality compares their texts when their types
            // agree and the text comparison decides when they do not, so one
            // comparison of the texts in place is the whole answer. The debug
            // lines need the two steps.
            if (!_spi_debug && isString(value) && isString(f->value) &&
                value->getString() != nullptr && f->value->getString() != nullptr) {
                if (strcmp(value->getString(), f->value->getString()) == 0) return true;
                continue;
            }
            if (*value == *f->value) {
                if (_spi_debug)
                    log(0, "SearchHelper: attributeMatch, it's an exact attribute match");
                return true;
            }
            // Values that are not equal as such may still match by text, but only against a string
            // filter: a value printed as 5 matches the filter "5".
            if (!isString(f->value)) continue;
            // A string's text form is its own text: compared in place, only
            // other values are printed.
            char* printed = isString(value) ? nullptr : textForm(*value);
            const char* text = isString(value) ? value->getString() : printed;
            if (_spi_debug)
                log(0,
                    "SearchHelper: attributeMatch, comparing string value '%s' to string filter "
                    "'%s'",
                    orNull(text), orNull(f->value->getString()));
            bool equal = text != nullptr && f->value->getString() != nullptr &&
                         strcmp(text, f->value->getString()) == 0;
            // `text` may point into `printed`, so this waits until the comparison is done; for a
            // string value `printed` is null and freeing it does nothing.
            free(printed);
            if (equal) {
                if (_spi_debug) log(0, "SearchHelper: attributeMatch, it's a match");
                return true;
            }
        } else if (isString(value) && value->getString() != nullptr) {
            if (_spi_debug)
                log(0, "SearchHelper: attributeMatch, seeing if '%s' matches regex",
                    value->getString());
            // Patterns are tried on strings only. Unlike the exact filters above, other values are
            // not printed for them and so fail.
            if (f->pattern->matches(value->getString())) {
                if (_spi_debug) log(0, "SearchHelper: attributeMatch, yes, it matches");
                return true;
            }
        }
    }
    if (_spi_debug)
        log(0, "SearchHelper: attributeMatch, at least one matched but not all, we fail");
    return false;
}

bool SearchHelper::shouldAddAttribute(const char* name) const {
    if (_attributeList == nullptr) return true;
    static const char kSeparators[] = ", ";
    bool anyToken = false;
    const char* p = _attributeList;
    for (;;) {
        p += strspn(p, kSeparators);
        if (*p == '\0') break;
        size_t n = strcspn(p, kSeparators);
        anyToken = true;
        // The lengths must agree as well, so only whole names count: with the list "name, size",
        // "size" is accepted and "siz" is not.
        if (name != nullptr && strlen(name) == n && strncmp(p, name, n) == 0) return true;
        p += n;
    }
    // A list of nothing but commas and blanks names no attribute and is treated like no list:
    // everything is added.
    return !anyToken;
}

// Each filtered name needs a value that one of its filters accepts. With color=red, color=blue and
// size=5, a blue object of size 5 passes, and one without a size fails. Without filters everything
// passes.
bool SearchHelper::attributesMatch(const DirNameEntry* entry, const Attributes* attributes) const {
    for (const Filter* f = _filters; f != nullptr; f = f->next) {
        // A later filter of a name finds the same value and the same answer,
        // already true; with debug lines on, each still asks (and logs).
        if (!f->firstOfName && !_spi_debug) continue;
        const Any* value = attributes != nullptr ? attributes->getAttribute(f->name) : nullptr;
        // The object's own attributes come first; the entry's value is used only where they have
        // none.
        if (value == nullptr && entry != nullptr) value = entry->getAttributeValue(f->name);
        if (value == nullptr) return false;
        // Without debug lines `f` is the head of its chain here, so the search by name in
        // attributeMatches can be left out.
        if (_spi_debug ? !attributeMatches(f->name, value) : !chainMatches(f, value)) return false;
    }
    return true;
}
