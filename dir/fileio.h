#pragma once

// One piece of a remote file as an agent answers the execute "readBytes": the
// data at the asked offset with the file's size as the agent sees it, or an
// error code with its text. Read by the relayed reader (remotefile.h).

#include "object/translatable.h"

class MessageBase;

class FileIo : public Translatable {
  public:
    static constexpr int kObjectId = 2996;

    FileIo() = default;
    // Data: takes `data` (malloc'd, `length` bytes; null allowed for 0).
    FileIo(long long size, long long second, int length, char* data);
    // An error: copies `text` (null allowed); the rest zero.
    FileIo(int code, const char* text);
    ~FileIo() override;
    FileIo(const FileIo&) = delete;
    FileIo& operator=(const FileIo&) = delete;

    int getObjectID() const override { return kObjectId; }

    int errorCode = 0;          // 0 for data
    char* errorText = nullptr;  // owned, or null
    char* data = nullptr;       // owned (malloc), `length` bytes
    long long size = 0;         // the file's size as the agent reports it
    long long second = 0;       // carried, not read here
    int length = 0;             // bytes in `data`
    int further = 0;            // carried, not read here
};

// Translator of id 2996: 1 Int32 error code, 2 String error text, 3 Int64
// size, 4 Int64 second value, 5 Bytes, 6 Int32 further value. Reading needs
// all six (-1, nothing made, when one is missing) and refuses a length that
// does not fit an int.
int FileIoXlatorFn(MessageBase* m, Translatable** object, int op);
