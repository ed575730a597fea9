#pragma once

// One entry of a directory name: a class and a list of attribute assignments,
// written as class:name="value",name=<expression>. A class or a value written
// between angle brackets is an expression, kept unevaluated for whoever
// resolves the name. Attributes keep the order in which they were added and
// several may share a name; lookups find the oldest.
//
// The text syntax, the printing and the encoding (ids 1004 to 1006) are shared
// with peers and the Java side and are kept exactly. An entry owns its class,
// its attributes and their values. No lock: one thread at a time.

#include <cstddef>

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;

class DirNameEntry : public Translatable {
  public:
    // Codes of the parsers (texts in the program-wide table).
    static constexpr int kUnmatchedQuote = 1;
    static constexpr int kBufferTooSmall = 3;
    static constexpr int kMissingColon = 4;
    static constexpr int kMissingEqualSign = 5;
    static constexpr int kUnmatchedAngle = 8;
    // Longest class, attribute or entry token the parsers take.
    static constexpr size_t kMaxToken = 255;

    // One attribute assignment.
    class AttrList : public Translatable {
      public:
        // Takes `value` (null allowed) and a copy of `name`.
        AttrList(const char* name, Any* value, bool isExpression);
        ~AttrList() override;
        AttrList(const AttrList&) = delete;
        AttrList& operator=(const AttrList&) = delete;

        char* _name;
        bool _isExpression;
        Any* _value;
        AttrList* _next;
    };

    explicit DirNameEntry(const char* className);
    DirNameEntry(const char* className, const char* name, const char* value);
    DirNameEntry(const char* className, const char* name1, const char* value1, const char* name2,
                 const char* value2);
    // Deep copy: class, its expression flag, every attribute in order.
    DirNameEntry(const DirNameEntry& other);
    DirNameEntry& operator=(const DirNameEntry&) = delete;
    ~DirNameEntry() override;

    // Parses one entry; null with `*error` set to a parser code on failure
    // (`error` may be null and is set to 0 first).
    static DirNameEntry* createFromString(const char* text, int* error);

    // class:name="value",name=<expression>; nothing escaped.
    char* toString(Parser* parser) override;
    char* toJSON(Parser* parser) override;

    // Each adds at the end, without looking for an attribute of the same name.
    void setAttribute(const char* name, const char* value);  // string, subtype 1
    void setAttribute(const char* name, bool value);         // subtype 0 for the numbers
    void setAttribute(const char* name, int value);
    void setAttribute(const char* name, long long value);
    void setAttribute(const char* name, float value);
    void setAttribute(const char* name, double value);
    void setAttributeExpression(const char* name, const char* expression);
    // Takes `value` itself.
    void addAttribute(const char* name, Any* value, bool isExpression);

    // The value of the oldest attribute of that name (the entry's), or null.
    Any* getAttributeValue(const char* name) const;
    const char* getAttributeName(int index) const;
    Any* getAttributeValue(int index) const;
    // The text of the oldest attribute of that name when it is a string, else null.
    const char* getStringAttributeValue(const char* name) const;

    const char* getClassName() const { return _class; }
    bool isClassExpression() const { return _classIsExpression; }
    void setClassExpression(bool flag) { _classIsExpression = flag; }
    int getAttributeCount() const { return _count; }
    AttrList* firstAttribute() const { return _first; }

    // Every attribute of this entry is matched by the oldest of its name in
    // `other` (so an entry with fewer attributes matches a richer one: not
    // symmetric). Classes must be equal; expression flags are not compared.
    bool operator==(const DirNameEntry& other) const;
    unsigned long hashValue() const;

    virtual const char* getObjectName() const { return "com.quen.DirNameEntry"; }

    // Copies from text[position] into `out` up to the first unquoted delimiter;
    // a double quote toggles quoting and is dropped. 0 at a delimiter
    // (`position` then stands after it), 2 at the end of the text, 1 at the end
    // inside quotes, 3 when `out` (outSize - 1 characters) is full.
    static int parseNextString(const char* text, size_t& position, const char* delimiters,
                               char* out, size_t outSize);

  private:
    friend int DirNameEntryXlator(MessageBase* m, Translatable** object, int op);
    DirNameEntry() = default;
    void append(AttrList* attr);

    char* _class = nullptr;
    bool _classIsExpression = false;
    AttrList* _first = nullptr;
    AttrList* _last = nullptr;
    int _count = 0;
};

// Translators of ids 1004 (the entry), 1005 (one attribute) and 1006 (its attributes).
int DirNameEntryXlator(MessageBase* m, Translatable** object, int op);
int DirNameEntryAXlator(MessageBase* m, Translatable** object, int op);
int DirNameEntryAlXlator(MessageBase* m, Translatable** object, int op);
