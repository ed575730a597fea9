#pragma once

// `Asset` is a managed machine as the directory knows it (object id 4000): its
// name, the host name and ports its agent is dialled at, the agent's public key
// text, the system it runs and the agent's version. The fields marked "carried
// unchanged" are not interpreted here; they travel so that nothing a peer sends
// is lost. The record owns its texts. Plain data, one thread at a time.

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;
class Principal;

class Asset : public Translatable {
  public:
    static constexpr int kObjectId = 4000;
    // The version assumed for an agent that names none, or another product.
    static constexpr int kDefaultVersion = 10400;

    Asset() = default;
    // Copies all 21 members.
    Asset(const Asset& other);
    Asset& operator=(const Asset&) = delete;
    ~Asset() override;

    // "asset" gives the name and "hostname" the host name, as string values; any
    // other name 21 ("Not Implemented") with *result null.
    int getField(Parser* parser, Any** result, const char* name) const override;
    // Always 21: scripts cannot change an asset.
    int setField(Parser* parser, const char* name, Any* value) override;
    char* toString(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }
    const char* getObjectType() const { return "Asset"; }

    // The agent's version as a number from its version text: "vantrel-5.2.1"
    // gives 50201, "trunk" 999999, no text or another prefix 10400. Held at
    // INT_MAX however long the peer's digits run.
    int getVantrelVersion() const;

    char* name = nullptr;  // owned texts, null when absent
    char* description = nullptr;
    char* hostname = nullptr;
    int port = 0;
    int ftport = 0;
    char* key = nullptr;  // PEM text of the agent's public key
    char* sysname = nullptr;
    char* release = nullptr;
    char* version = nullptr;
    char* machine = nullptr;
    char* distro = nullptr;
    char* agentVersion = nullptr;
    char* auth = nullptr;
    char* archTag = nullptr;
    char* extra15 = nullptr;  // carried unchanged
    bool masq = false;
    char* id = nullptr;
    char* extra18 = nullptr;  // carried unchanged
    char* extra19 = nullptr;  // carried unchanged
    char* agentId = nullptr;
    bool extraFlag21 = false;  // carried unchanged
};

// Translator of id 4000: fields 1 to 21 in order. Fields 1 to 5 are required;
// the rest is read in four groups (6-12, 13-14, 15, 16-21), each ending at its
// first missing or unreadable field, so that a peer that sends fewer fields is
// still understood.
int AssetXlator(MessageBase* m, Translatable** object, int op);
