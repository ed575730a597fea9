#pragma once

// `Endpoint` is a service that an asset offers (object id 4001): its name,
// the id of the asset behind it, its kind and the attributes that describe
// how to reach it. It travels in directory replies and in the asset cache.
// The record owns its texts and its attributes. Plain data, one thread at a
// time.

#include "object/translatable.h"

class Attributes;
class MessageBase;
class Parser;
class Principal;

class Endpoint : public Translatable {
  public:
    static constexpr int kObjectId = 4001;
    // The kinds that have a name (endpointForType).
    static constexpr int kFtp = 1;
    static constexpr int kWebService = 4;
    static constexpr int kSsh = 5;

    Endpoint() = default;
    // Copies every text and the attributes (each may be null).
    Endpoint(const char* id, const char* name, int type, const char* description, const char* asset,
             const Attributes* attributes);
    // Copies all members.
    Endpoint(const Endpoint& other);
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() override;

    // "FTP", "WEBSVC" or "SSH" for the named kinds, null for any other value.
    static const char* endpointForType(int type);

    char* toString(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }
    // A new copy in *copy; 0.
    int clone(const Principal* principal, Translatable** copy) const override;
    const char* getObjectType() const { return "Endpoint"; }
    int getObjectId() const { return kObjectId; }

    char* name = nullptr;  // owned texts, null when absent
    char* description = nullptr;
    char* asset = nullptr;  // id of the asset that offers the endpoint
    int type = 0;
    Attributes* attributes = nullptr;  // owned, or null
    char* id = nullptr;
};

// Translator of id 4001: fields 1 to 6 in order. Fields 1 to 5 are required;
// the id (field 6) is read when it is there, so an older peer's record, which
// has none, still decodes (with a null id).
int EndpointXlator(MessageBase* m, Translatable** object, int op);
