#pragma once

// An audit-log entry as the host and the Java side exchange it (object id
// 2430). Its fifteen fields are named here by their field number and type: what
// they mean lies with the host and the Java side, which also read and write
// them directly. The entry owns its texts, its two arrays and its Java object.
// Plain data, one thread at a time.
//
// Scripts know the class by the name "AuditLogEntry" through its prototype,
// which implements no member.

#include "object/translatable.h"

class AnyArray;
class JavaObject;
class MessageBase;

class AuditLogEntry : public Translatable {
  public:
    static constexpr int kObjectId = 2430;

    AuditLogEntry() = default;
    AuditLogEntry(const AuditLogEntry&) = delete;
    AuditLogEntry& operator=(const AuditLogEntry&) = delete;
    ~AuditLogEntry() override;

    int getObjectID() const override { return kObjectId; }

    char* text1 = nullptr;
    long long long2 = 0;
    char* text3 = nullptr;
    int int4 = 0;
    AnyArray* array5 = nullptr;
    AnyArray* array6 = nullptr;
    char* text7 = nullptr;
    char* text8 = nullptr;
    char* text9 = nullptr;
    char* text10 = nullptr;
    JavaObject* object11 = nullptr;
    char* text12 = nullptr;
    char* text13 = nullptr;
    char* text14 = nullptr;
    long long long15 = 0;
};

// The script prototype of "AuditLogEntry": every member call gives 21 ("Not
// Implemented") and sets no result.
class AuditLogEntryPrototype : public Translatable {
  public:
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    bool isPrototype() const override { return true; }
};

// Translator of id 2430: the fifteen fields in number order (5 and 6 as objects
// 1030, 11 as an object 2431), all required.
int AuditLogEntryXlator(MessageBase* m, Translatable** object, int op);
