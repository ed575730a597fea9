#pragma once

// Temporary: the directory object as the session needs it (a name and an id
// value, both owned) until the directory records land.

#include "object/translatable.h"

class Any;

class DirectoryObject : public Translatable {
  public:
    static constexpr int kObjectId = 1013;

    DirectoryObject() = default;
    // Copies `name` and makes a deep copy of `id` (each may be null).
    DirectoryObject(const char* name, const Any* id);
    DirectoryObject(const DirectoryObject&) = delete;
    DirectoryObject& operator=(const DirectoryObject&) = delete;
    ~DirectoryObject() override;

    int getObjectID() const override { return kObjectId; }

    char* name = nullptr;  // owned, or null
    Any* id = nullptr;     // owned, or null
};
