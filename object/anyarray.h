#pragma once

// `AnyArray` is the ordered list of values, with empty slots (null pointers).
// It owns every present element. Values carry an array under the tag 1030;
// scripts reach arrays through references and index them with int32 values.
// No lock: an array belongs to one thread at a time.

#include <cstddef>
#include <new>
#include <vector>

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;
class Principal;

class AnyArray : public Translatable {
  public:
    static constexpr int kObjectId = 1030;
    // Field numbers are one byte and the count takes field 1, so an array
    // travels with at most 254 elements (fields 2 to 255).
    static constexpr int kMaxEncodedCount = 254;

    AnyArray() = default;
    // An empty array with room for `count` slots whose storage, and that of
    // its slots while they are few, are blocks of the node pool
    // (object/nodepool.h): for trees built in bulk (parsed texts). Used and
    // deleted like any other array.
    static AnyArray* newPooled(int count);
    // Deep copy; empty slots stay empty.
    AnyArray(const AnyArray& other);
    AnyArray& operator=(const AnyArray&) = delete;
    ~AnyArray() override;

    // An array knows whether its storage is a pool block.
    static void* operator new(size_t bytes);
    static void* operator new(size_t, void* where) noexcept { return where; }
    void operator delete(AnyArray* array, std::destroying_delete_t);
    static void operator delete(void* block);
    static void operator delete(void*, void*) noexcept {}

    // Takes `value` (null allowed: an empty slot) and adds it as the last slot.
    void append(Any* value);
    // Makes room for `count` slots in all, so that appending up to them
    // allocates nothing; the slots themselves are unchanged.
    void reserve(int count);
    // Deletes every element; the array is then empty.
    void clear();
    int size() const { return static_cast<int>(_elements.size()); }
    // The element of a slot (the array keeps it), null for an empty slot or an
    // index outside the array.
    Any* get(int index) const;
    // Replaces the element of a slot inside the array, taking `value`; false
    // (value stays with the caller) for an index outside the array.
    bool set(int index, Any* value);

    int getObjectID() const override { return kObjectId; }

    bool operator==(const AnyArray& other) const;
    int isEqual(const Principal* principal, bool* equal, const Translatable* other) const override;

    // "[ a, b ]"; "[  ]" when empty.
    char* toString(Parser* parser) override;
    char* toJSON(Parser* parser) override;

    // Reads by an int32 (or int64, low half) index: a sharing copy of the
    // element, or undefined outside the array and for empty slots. 24 for an
    // index of another kind.
    int getArrayElement(Parser* parser, Any** result, const Any* index) const override;
    // Writes by an int32 index inside the array (it never grows), taking the
    // value; 24 (value stays with the caller) otherwise.
    int setArrayElement(Parser* parser, const Any* index, Any* value) override;
    // "length" gives the count.
    int getField(Parser* parser, Any** result, const char* name) const override;

  private:
    friend int AnyArrayXlator(MessageBase* m, Translatable** object, int op);

    // Slots of a pooled array up to the pool's block size are a pool block;
    // the choice depends on the pooling and the capacity alone, so a block
    // goes back where it came from.
    struct SlotAllocator {
        using value_type = Any*;
        template <class U>
        struct rebind {
            using other = SlotAllocator;
        };
        bool pooled = false;
        SlotAllocator() = default;
        explicit SlotAllocator(bool inPool) : pooled(inPool) {}
        Any** allocate(size_t n);
        void deallocate(Any** p, size_t n);
        bool operator==(const SlotAllocator& o) const { return pooled == o.pooled; }
    };

    explicit AnyArray(SlotAllocator slots) : _elements(slots) {}

    bool _pooled = false;
    std::vector<Any*, SlotAllocator> _elements;
};

// Translator of id 1030.
int AnyArrayXlator(MessageBase* m, Translatable** object, int op);
