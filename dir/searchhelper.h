#pragma once

// The filter of one search: the class and attribute conditions taken from the
// last component of the searched name, and the list of attributes the caller
// asked for. A provider runs its candidates through it (classMatches, then
// attributesMatch) and asks shouldAddAttribute for each attribute it would
// return; a provider written in Java calls the same operations through its
// natives.
//
// The class is matched either exactly (case-sensitive) or, when the component
// marks it as a pattern, by a whole-text regular expression. Each attribute
// assignment of the component becomes one filter: an exact value or, when
// marked as a pattern, a regular expression over string values. Filters on one
// name are alternatives (any one may match); filters on different names must
// all be met.
//
// Patterns come from callers, so they run as every QuenPattern does: under the
// library's retry and stack limits, a pathological one ends as "no match".
//
// Ownership: the helper owns its filters, their patterns and value copies, the
// class pattern and the copies of the class name and attribute list. It is
// built on the stack of a search and used by one thread at a time.

class Any;
class Attributes;
class DirNameEntry;
class QuenPattern;

class SearchHelper {
  public:
    // "Illegal regular expression": a class or attribute pattern that does not
    // compile, or a pattern-marked value that is not a string.
    static constexpr int kIllegalPattern = 10;

    SearchHelper() = default;
    SearchHelper(const SearchHelper&) = delete;
    SearchHelper& operator=(const SearchHelper&) = delete;
    ~SearchHelper();

    // Clears, then takes the filter of `component` (copied; null: every class,
    // no filter, no attribute list) and a copy of `attributeList` (null: every
    // attribute). 0, or kIllegalPattern: the search must not go on (after a bad
    // class pattern nothing more is set up, after a bad attribute pattern the
    // other filters are).
    int set(const DirNameEntry* component, const char* attributeList);
    // Releases everything; the helper is empty (it matches no class).
    void clear();

    bool classMatches(const char* className) const;
    // The form Java providers use, with the attribute's text (null: none).
    bool attributeMatches(const char* name, const char* text) const;
    // True when `name` has no filter, or one of its filters accepts `value`
    // (borrowed; null: none).
    bool attributeMatches(const char* name, const Any* value) const;
    bool shouldAddAttribute(const char* name) const;
    // Each filter's attribute is taken from `attributes`, else from `entry`'s
    // own assignments (either may be null); false when one has neither or a
    // name's filters all refuse it.
    bool attributesMatch(const DirNameEntry* entry, const Attributes* attributes) const;

  private:
    struct Filter {
        char* name;            // owned
        QuenPattern* pattern;  // owned, or null
        Any* value;            // owned copy, or null
        Filter* next;
        // The next filter of the same name in list order, and whether none
        // comes before this one: a name's alternatives are walked without
        // comparing names per entry.
        Filter* nextSameName;
        bool firstOfName;
    };

    void pushFilter(const char* name, QuenPattern* pattern, Any* value);
    // Links each filter to the next of its name once the list is complete.
    void chainNames();
    // attributeMatches over the filters of one name, from the first of them.
    bool chainMatches(const Filter* first, const Any* value) const;

    Filter* _filters = nullptr;  // newest first
    QuenPattern* _classPattern = nullptr;
    char* _className = nullptr;
    char* _attributeList = nullptr;
};
