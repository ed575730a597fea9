#pragma once

// `DirectoryObject` is a node that name resolution arrived at (object id
// 1013): the name a provider gives it and, when the provider has one, its id
// as a value. Names of the form "D" + text select a registered provider. The
// resolution cache keys on (parent object, name component) and compares and
// hashes objects by the rules below. The object owns its name and a deep copy
// of its id. Plain data, one thread at a time.

#include <cstdint>

#include "object/translatable.h"

class Any;
class MessageBase;

class DirectoryObject : public Translatable {
  public:
    static constexpr int kObjectId = 1013;

    DirectoryObject() = default;
    // Copies `name` and makes a deep copy of `id` (each may be null).
    DirectoryObject(const char* name, const Any* id);
    DirectoryObject(const DirectoryObject& other);
    DirectoryObject& operator=(const DirectoryObject&) = delete;
    ~DirectoryObject() override;

    int getObjectID() const override { return kObjectId; }

    // djb2 of the name, multiplied by the id's hash when there is an id;
    // unsigned 64-bit, wrapping.
    uint64_t hashValue() const;
    // Both names null or equal texts, and both ids null or both set and equal
    // values.
    bool operator==(const DirectoryObject& other) const;
    bool operator!=(const DirectoryObject& other) const { return !(*this == other); }

    char* name = nullptr;  // owned, or null
    Any* id = nullptr;     // owned, or null
};

// Translator of id 1013: field 1 the name, field 2 the id as a value (the null
// object when there is none). Both are required.
int DirectoryObjectXlator(MessageBase* m, Translatable** object, int op);
