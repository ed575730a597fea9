#pragma once

// A `Rule` is one monitoring rule an agent applies: id, name, class,
// description, a transient flag and its parameters as attributes. A `RuleSet`
// groups the rules for a group of assets, with the group's class and id, a
// level, the time of its last update and the assets it covers. Rule sets are
// built on the Java side, travel as object 2605 and are decoded by agents,
// which read typed parameters, ask a rule's phase and mark the alerts they
// raise with the rule's identity.
//
// Ownership: a rule owns its texts and attributes; a rule set owns its rules
// and asset entries. Rules and asset entries are chained through `_next`, and
// each owns the nodes after it. Read-only once built: any thread may read.

#include <cstdint>

#include "object/translatable.h"

class Alert;
class Any;
class Attributes;
class MessageBase;
class Parser;

class Rule : public Translatable {
  public:
    // Subtypes with a meaning for parameters.
    static constexpr int kMtsGlobalInstance = 1003;
    static constexpr int kMtsLatePhase = 1000;

    Rule() = default;
    // Copies the texts, takes `attributes`; the hash is made from `id`.
    Rule(const char* id, const char* name, const char* cls, const char* description,
         bool isTransient, Attributes* attributes);
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;
    // Also frees the rules after this one.
    ~Rule() override;

    // The named parameter (kept by the rule), or null.
    Any* get(const char* name) const;
    // Typed parameters: true when `out` was set, and also when a parameter of
    // subtype 1002 leaves it as it was; false for a missing or unsuitable one.
    // getStringParam gives a new copy the caller frees with free().
    bool getStringParam(const char* name, char*& out) const;
    bool getBoolParam(const char* name, bool& out) const;
    bool getInt32Param(const char* name, int& out) const;
    bool getInt64Param(const char* name, long long& out) const;
    bool getDoubleParam(const char* name, double& out) const;
    bool getEnumParam(const char* name, int& out) const;

    // The parameter "instance" has subtype 1003.
    bool isGlobalRule() const;
    // 1 for an "instance" of subtype 1 or 2, 3 for 1000, else 2.
    int getPhase() const;
    // Marks the alert with the attribute "rule-set": the text name,id.
    void attach(Alert* alert) const;

    char* toString(Parser* parser) override;
    void dump() const;

    uint64_t getHash() const { return _hash; }
    const char* getId() const { return _id; }
    const char* getName() const { return _name; }
    const char* getClass() const { return _class; }
    const char* getDescription() const { return _description; }
    bool isTransient() const { return _transient; }
    Attributes* getAttributes() const { return _attributes; }

    uint64_t _hash = 0;
    char* _id = nullptr;
    char* _name = nullptr;
    char* _class = nullptr;
    char* _description = nullptr;
    bool _transient = false;
    Attributes* _attributes = nullptr;
    Rule* _next = nullptr;
};

class RuleSet : public Translatable {
  public:
    // One asset of the set (object 2608 on the wire).
    class AssetListEntry : public Translatable {
      public:
        // Keeps a copy of `name` (null stays null).
        explicit AssetListEntry(const char* name);
        // Also frees the entries after this one.
        ~AssetListEntry() override;
        AssetListEntry(const AssetListEntry&) = delete;
        AssetListEntry& operator=(const AssetListEntry&) = delete;

        // A new copy of the asset name.
        char* toString(Parser* parser) override;

        char* _name;
        AssetListEntry* _next = nullptr;
    };

    RuleSet() = default;
    RuleSet(const RuleSet&) = delete;
    RuleSet& operator=(const RuleSet&) = delete;
    ~RuleSet() override;

    // Take `rule` / a copy of `asset` and add it last.
    void addRule(Rule* rule);
    void addAsset(const char* asset);

    char* toString(Parser* parser) override;
    void dump() const;

    char* _groupCls = nullptr;
    char* _groupId = nullptr;
    int _level = 0;
    long long _lastUpdate = 0;
    Rule* _rules = nullptr;
    AssetListEntry* _assets = nullptr;
    // Travels in field 7; nothing here reads it.
    bool _flag = false;
};

// Translators of ids 2602 (a rule), 2605 (a rule set), 2606 (its rules),
// 2607 (its assets) and 2608 (one asset).
int RuleXlator(MessageBase* m, Translatable** object, int op);
int RuleSetXlator(MessageBase* m, Translatable** object, int op);
int RuleSetLXlator(MessageBase* m, Translatable** object, int op);
int RuleSetL2Xlator(MessageBase* m, Translatable** object, int op);
int RuleSetAssetListXlator(MessageBase* m, Translatable** object, int op);
