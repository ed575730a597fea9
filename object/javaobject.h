#pragma once

// A Java object carried between peers without the native side understanding it:
// its bytes in the Java serialization format, made and read back by the Java
// host bridge. Audit-log entries carry one and a value may hold one. The bytes
// cross any number of peers unchanged. Plain data, one thread at a time.

#include <cstddef>

#include "object/translatable.h"

class MessageBase;

class JavaObject : public Translatable {
  public:
    static constexpr int kObjectId = 2431;

    // Keeps a copy of the `length` bytes (none for 0).
    JavaObject(const void* bytes, size_t length);
    JavaObject(const JavaObject&) = delete;
    JavaObject& operator=(const JavaObject&) = delete;
    ~JavaObject() override;

    int getObjectID() const override { return kObjectId; }

    const char* getBytes() const { return _bytes; }
    size_t getLength() const { return _length; }

  private:
    friend int JavaObjectXlator(MessageBase* m, Translatable** object, int op);
    JavaObject() = default;

    char* _bytes = nullptr;
    size_t _length = 0;
};

// Translator of id 2431: field 1, the bytes (byte block).
int JavaObjectXlator(MessageBase* m, Translatable** object, int op);
