#pragma once

// `DirectoryObject` is a resolved node of the directory (object id 1013): the
// name a provider knows it by and an optional id value. Names of the form "D"
// and a text switch resolution to a registered provider. The record owns its
// name and a deep copy of its id. Plain data, one thread at a time.

#include "object/translatable.h"

class Any;

class DirectoryObject : public Translatable {
  public:
    static constexpr int kObjectId = 1013;

    // Copies `name` and makes a deep copy of `id` (either may be null).
    DirectoryObject(const char* name, const Any* id);
    DirectoryObject(const DirectoryObject& other);
    DirectoryObject& operator=(const DirectoryObject&) = delete;
    ~DirectoryObject() override;

    int getObjectID() const override { return kObjectId; }

    char* _name = nullptr;  // owned
    Any* _id = nullptr;     // owned
};
