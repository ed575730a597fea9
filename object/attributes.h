#pragma once

// `Attributes` is the named set of values of the system: attributes of
// directory objects and search results, rule parameters, the extra data of
// alerts and events, parsed JSON objects and the maps the Java side edits. Each
// attribute has a name (compared byte for byte), a value and a display hint
// that travels with it for the Java side's presentation.
//
// The set is a singly linked list, newest attribute first. Several attributes
// may share a name; lookups find the newest. Peers and the Java side rely on
// this order: it is kept by the text form, the URL query and the encoding.
// Past a few attributes the newest of each name is also held in a hash
// table, so look-ups and additions cost the same however large a peer's set
// or a Java map grows; a short set is walked, which costs less.
//
// Ownership: an attribute holds its value through its `ObjRef` base, so the
// value's use count includes the attribute. An attribute added with
// `setAttributeDontFree` is not owned: it forgets its value without dropping
// the count, so the value outlives the set. No lock: a set belongs to one
// thread at a time.

#include <cstddef>
#include <new>

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;
class Principal;

class Attributes : public Translatable {
  public:
    static constexpr int kObjectId = 1001;

    // One attribute. Its Translatable base is what the encoding carries as
    // object 1002 and what the list translator walks. The value is held
    // through `_ref` (ObjRef is final, so an attribute holds one rather than
    // being one).
    class AttrList : public Translatable {
      public:
        // Names shorter than this are kept inside the attribute, so most
        // attributes cost no allocation for their name.
        static constexpr size_t kInlineName = 24;

        // Holds `value` (null allowed) and takes a copy of `name`.
        AttrList(const char* name, Any* value, int hint, bool owned);
        // The same, taking `name` itself (a malloc'ed text, not null).
        struct AdoptName {};
        AttrList(AdoptName, char* name, Any* value, int hint);
        ~AttrList() override;
        AttrList(const AttrList&) = delete;
        AttrList& operator=(const AttrList&) = delete;

        Any* getValue() const;
        // Holds `value` instead; the old value is dropped when the attribute
        // was owned, forgotten when not. The attribute is owned afterwards.
        void replaceValue(Any* value);

        char* toString(Parser* parser) override;

        // An attribute knows whether its storage is a pool block.
        static void* operator new(size_t bytes);
        static void* operator new(size_t, void* where) noexcept { return where; }
        void operator delete(AttrList* attr, std::destroying_delete_t);
        static void operator delete(void* block);
        static void operator delete(void*, void*) noexcept {}

        ObjRef _ref;
        char* _name;  // _inlineName or a malloc'ed text
        int _hint;
        bool _owned;

      private:
        friend class Attributes;
        bool _pooled = false;  // in the padding: the size stays

      public:
        AttrList* _next;

      private:
        void copyName(const char* name);

        char _inlineName[kInlineName];
    };

    Attributes() = default;
    // An empty set whose storage is a block of the node pool
    // (object/nodepool.h), for sets built in bulk (parsed texts), used and
    // deleted like any other.
    static Attributes* newPooled();
    // A copy listing the other's attributes in the opposite order, each value
    // cloned; every copied attribute is owned.
    Attributes(const Attributes& other);
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() override;

    // A set knows whether its storage is a pool block.
    static void* operator new(size_t bytes);
    static void* operator new(size_t, void* where) noexcept { return where; }
    void operator delete(Attributes* set, std::destroying_delete_t);
    static void operator delete(void* block);
    static void operator delete(void*, void*) noexcept {}

    int clone(const Principal* principal, Translatable** copy) const override;

    // When an attribute of that name exists, the newest one gets a new value
    // of the setter's kind (subtype 0) and keeps its hint; otherwise a new
    // attribute with `hint` is put in front.
    void setAttribute(const char* name, bool value, int hint);
    void setAttribute(const char* name, int value, int hint);
    void setAttribute(const char* name, long long value, int hint);
    void setAttribute(const char* name, float value, int hint);
    void setAttribute(const char* name, double value, int hint);
    // Always puts a new attribute in front holding a string (subtype 1; null
    // gives a null string).
    void setAttribute(const char* name, const char* value, int hint);
    // Always puts a new owned attribute in front holding `value`.
    void addAttribute(const char* name, Any* value, int hint);
    // The same, the attribute's storage a block of the node pool
    // (object/nodepool.h): for sets built in bulk (parsed texts).
    void addPooledAttribute(const char* name, Any* value, int hint);
    // The same, not owned: the value outlives the set.
    void setAttributeDontFree(const char* name, Any* value, int hint);
    // The newest attribute of that name takes `value` and keeps its hint;
    // otherwise a new owned attribute with `hint` is put in front.
    void addOrSetAttribute(const char* name, Any* value, int hint);
    // Removes every attribute.
    void clear();

    // The value of the newest attribute of that name (the set's), or null.
    Any* getAttribute(const char* name);
    const Any* getAttribute(const char* name) const;
    // The same, or a new undefined value owned by the caller.
    Any* getAttributeOrUndefined(const char* name);
    // The text of the newest string among the attributes of that name (the
    // set's); an attribute without value ends the search with null.
    const char* getStringAttribute(const char* name) const;
    int getDisplayHint(const char* name) const;
    // The number of attributes, duplicates included.
    int size() const;
    // A new null-terminated array of copies of every name, newest first.
    char** getKeys() const;
    void freeKeys(char** keys) const;
    AttrList* first() const { return _first; }

    bool operator==(const Attributes& other) const;
    int isEqual(const Principal* principal, bool* equal, const Translatable* other) const override;

    int getField(Parser* parser, Any** result, const char* name) const override;
    int setField(Parser* parser, const char* name, Any* value) override;
    int getArrayElement(Parser* parser, Any** result, const Any* index) const override;
    int setArrayElement(Parser* parser, const Any* index, Any* value) override;
    char* toString(Parser* parser) override;
    char* toJSON(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }

    virtual const char* getObjectType() const { return "Attributes"; }

    // The set as a URL query ("name=value&..."), newest first; null when empty.
    char* toHTTPQuery() const;
    // A new set from the query part of `url`, or null when there is no "?" or a
    // piece lacks "=". Names and values are taken as written.
    static Attributes* fromURL(const char* url);

  private:
    friend int AttributesXlator(MessageBase* m, Translatable** object, int op);

    // Sets this size and more get the name table.
    static constexpr int kIndexFrom = 17;
    struct Index;

    AttrList* find(const char* name) const;
    void pushFront(AttrList* attr);
    void setOrAdd(const char* name, Any* value, int hint);
    // Counts the list and makes the name table it needs, after the list was
    // put in place whole (decoding).
    void adoptList(AttrList* first);
    void buildIndex();

    AttrList* _first = nullptr;
    int _count = 0;
    bool _pooled = false;
    // The newest attribute of each name, from kIndexFrom attributes on;
    // null below. Kept up by every addition, emptied with the list.
    Index* _index = nullptr;
};

// Translators of ids 1001 (the set), 1003 (its attributes) and 1002 (one attribute).
int AttributesXlator(MessageBase* m, Translatable** object, int op);
int AttributesALXlator(MessageBase* m, Translatable** object, int op);
int AttributesAXlator(MessageBase* m, Translatable** object, int op);
