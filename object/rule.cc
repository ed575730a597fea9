/*
 * Holds rules and rule sets: it reads typed parameters from a rule's attributes, prints both as
 * JSON or log lines, and moves them through a message. The text, bool, double and enum getters
 * fetch the value with get() and check its getMtsType() before reading it. A set owns its rules
 * and assets as chains linked by _next, and deleting it frees both. The Rule and RuleSet
 * translators write when op is 1 and read otherwise, handing out a new object only on success.
 */
#include "object/rule.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "object/alert.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/jsonbuilder.h"
#include "object/mesg.h"
#include "object/ownedchain.h"
#include "object/registry.h"
#include "runtime/log.h"
#include "runtime/perf.h"

namespace {

char* dupText(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}

// What printf would show for a null text on the platforms the logs come from.
const char* shown(const char* text) {
    return text == nullptr ? "(null)" : text;
}

// The text of a parameter that is a string, whatever its subtype; false for
// other kinds of value.
bool textOf(const Any* v, const char*& text) {
    if (v->isEncoded()) return false;
    int type = v->getType();
    if (type != Any::kString && type != Any::kChar) return false;
    text = v->getString();
    return true;
}

// The rules' texts, walked by buildJSON through ruleNext.
struct RuleText {
    char* text;
    RuleText* next;
};

const char* ruleNext(void** cursor) {
    auto* t = static_cast<RuleText*>(*cursor);
    *cursor = t->next;
    return t->text;
}

const char* assetNext(void** cursor) {
    auto* e = static_cast<RuleSet::AssetListEntry*>(*cursor);
    *cursor = e->_next;
    return e->_name;
}

}  // namespace

// --- Rule

Rule::Rule(const char* id, const char* name, const char* cls, const char* description,
           bool isTransient, Attributes* attributes)
    : _hash(makeHash(id)),
      _id(dupText(id)),
      _name(dupText(name)),
      _class(dupText(cls)),
      _description(dupText(description)),
      _transient(isTransient),
      _attributes(attributes) {}

Rule::~Rule() {
    // With three rules, deleteTail unlinks and deletes the second and then the third; each finds
    // _next null in its own destructor, so the deletes do not nest further.
    deleteTail(this);
    free(_id);
    free(_name);
    free(_class);
    free(_description);
    delete _attributes;
}

Any* Rule::get(const char* name) const {
    return _attributes == nullptr ? nullptr : _attributes->getAttribute(name);
}

bool Rule::getStringParam(const char* name, char*& out) const {
    const Any* v = get(name);
    const char* text = nullptr;
    if (v == nullptr || v->getMtsType() != Any::kMtsString || !textOf(v, text)) return false;
    // The caller gets its own copy to free(); whatever out pointed to before is overwritten, not
    // freed. A null text gives true with a null out.
    out = dupText(text);
    return true;
}

bool Rule::getBoolParam(const char* name, bool& out) const {
    const Any* v = get(name);
    if (v == nullptr) return false;
    // True without writing out, so the caller must set its default beforehand.
    if (v->getMtsType() == Any::kMtsAccepted) return true;
    if (!v->isEncoded() && v->getType() == Any::kBool) {
        out = v->getBool();
        return true;
    }
    const char* text = nullptr;
    if (v->getMtsType() == Any::kMtsBoolText && textOf(v, text)) {
        // Any other text, such as "on", and a null text give false, yet the parameter still counts
        // as found.
        out = text != nullptr && (strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0 ||
                                  strcmp(text, "1") == 0);
        return true;
    }
    return false;
}

bool Rule::getInt32Param(const char* name, int& out) const {
    const Any* v = get(name);
    return v != nullptr && v->convertToInt32(out);
}

bool Rule::getInt64Param(const char* name, long long& out) const {
    const Any* v = get(name);
    return v != nullptr && v->convertToInt64(out);
}

bool Rule::getDoubleParam(const char* name, double& out) const {
    const Any* v = get(name);
    if (v == nullptr) return false;
    int mts = v->getMtsType();
    if (mts == Any::kMtsAccepted) return true;
    const char* text = nullptr;
    if ((mts != Any::kMtsDoubleText && mts != Any::kMtsDoubleText2) || !textOf(v, text) ||
        text == nullptr) {
        return false;
    }
    char* end = nullptr;
    double d = strtod(text, &end);
    // strtod reads a leading number, so "2.5s" gives 2.5; "abc" leaves end at the start and is
    // refused with out untouched.
    if (end == text) return false;
    out = d;
    return true;
}

bool Rule::getEnumParam(const char* name, int& out) const {
    const Any* v = get(name);
    if (v == nullptr) return false;
    if (v->getMtsType() == Any::kMtsAccepted) return true;
    const char* text = nullptr;
    if (v->getMtsType() != Any::kMtsEnumText || !textOf(v, text)) return false;
    // The leading integer, as atoi reads it, but clamped instead of undefined
    // when it does not fit; a null text reads as 0.
    long n = text == nullptr ? 0 : strtol(text, nullptr, 10);
    // Where long has 64 bits, "3000000000" becomes 2147483647. "12x" gives 12, and a text with no
    // leading number gives 0 and still returns true.
    out = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    return true;
}

bool Rule::isGlobalRule() const {
    const Any* v = get("instance");
    return v != nullptr && v->getMtsType() == kMtsGlobalInstance;
}

// The phase follows the subtype of "instance": 1 and 2 give phase 1, kMtsLatePhase gives 3, and
// every other subtype or a missing attribute gives 2.
int Rule::getPhase() const {
    const Any* v = get("instance");
    if (v == nullptr) return 2;
    switch (v->getMtsType()) {
        case 1:
        case 2:
            return 1;
        case kMtsLatePhase:
            return 3;
        default:
            return 2;
    }
}

void Rule::attach(Alert* alert) const {
    // Name and id share 86 bytes; longer ones are cut.
    char text[88];
    snprintf(text, sizeof text, "%s,%s", shown(_name), shown(_id));
    alert->addAttribute("rule-set", new Any(static_cast<const char*>(text)), 0);
}

char* Rule::toString(Parser*) {
    // Each letter of the format describes one name and value pair in order, so the two must be
    // changed together.
    return buildJSON("ssssjbo", "name", _name, "class", _class, "id", _id, "description",
                     _description, "hash", static_cast<long long>(_hash), "transient",
                     _transient ? 1 : 0, "attributes", static_cast<Translatable*>(_attributes));
}

void Rule::dump() const {
    log(0, "     name = %s, id = %s, class = %s, description = '%s', transient = %d, phase = %d",
        shown(_name), shown(_id), shown(_class), shown(_description), _transient ? 1 : 0,
        getPhase());
}

// --- RuleSet

RuleSet::AssetListEntry::AssetListEntry(const char* name) : _name(dupText(name)) {}

RuleSet::AssetListEntry::~AssetListEntry() {
    deleteTail(this);
    free(_name);
}

char* RuleSet::AssetListEntry::toString(Parser*) {
    return dupText(_name);
}

RuleSet::~RuleSet() {
    free(_groupCls);
    free(_groupId);
    delete _rules;
    delete _assets;
}

// Appends at the end, so rules keep the order they were added in. The set then owns the rule,
// which must not be in the chain already: adding the last rule again would link it to itself. at
// points to the link to fill, so an empty set needs no special case.
void RuleSet::addRule(Rule* rule) {
    Rule** at = &_rules;
    while (*at != nullptr) at = &(*at)->_next;
    *at = rule;
}

// The name is copied, so the caller keeps its own text.
void RuleSet::addAsset(const char* asset) {
    AssetListEntry** at = &_assets;
    while (*at != nullptr) at = &(*at)->_next;
    *at = new AssetListEntry(asset);
}

char* RuleSet::toString(Parser*) {
    std::vector<RuleText> texts;
    for (Rule* r = _rules; r != nullptr; r = r->_next)
        texts.push_back({r->toString(nullptr), nullptr});
    // Linked only once the vector is complete, because growth in push_back moves the elements and
    // would leave earlier next pointers dangling. With three texts, 0 points to 1, 1 points to 2,
    // and 2 keeps null.
    for (size_t i = 0; i + 1 < texts.size(); i++) texts[i].next = &texts[i + 1];
    // Each l takes a start cursor and the function that steps it; a null cursor stands for an
    // empty list.
    char* text = buildJSON("ssijll", "groupCls", _groupCls, "groupId", _groupId, "level", _level,
                           "lastUpdate", _lastUpdate, "rules",
                           static_cast<void*>(texts.empty() ? nullptr : texts.data()), ruleNext,
                           "assetList", static_cast<void*>(_assets), assetNext);
    for (RuleText& t : texts) free(t.text);
    return text;
}

void RuleSet::dump() const {
    log(0, "RuleSet: class = %s, id = %s, level = %d, lastUpdate = %lld", shown(_groupCls),
        shown(_groupId), _level, _lastUpdate);
    for (const Rule* r = _rules; r != nullptr; r = r->_next) r->dump();
}

// --- translators

int RuleXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* r = static_cast<const Rule*>(*object);
        m->writeStringField(1, r->_id);
        m->writeStringField(2, r->_name);
        m->writeStringField(3, r->_class);
        m->writeStringField(4, r->_description);
        m->writeBoolField(5, r->_transient);
        m->writeObjectField(6, kIdAttributes, r->_attributes);
        return 0;
    }
    // Owned here until release(), so a failed read frees the half-filled rule and leaves *object
    // unchanged.
    auto r = std::make_unique<Rule>();
    // The hash is not sent; it is made again from the id, as the constructor does.
    if (m->readStringField(1, r->_id) == 0) r->_hash = makeHash(r->_id);
    m->readStringField(2, r->_name);
    m->readStringField(3, r->_class);
    m->readStringField(4, r->_description);
    // Errors of fields 1 to 4 must be caught before the optional field, whose failure path calls
    // recover().
    if (m->getError() != 0) return -1;
    // Optional: absent or unreadable means not transient.
    if (m->readBoolField(5, r->_transient) != 0) {
        r->_transient = false;
        m->recover();
    }
    Translatable* attributes = nullptr;
    if (m->readObjectField(6, kIdAttributes, &attributes) != 0) return -1;
    r->_attributes = static_cast<Attributes*>(attributes);
    *object = r.release();
    return 0;
}

int RuleSetXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* s = static_cast<const RuleSet*>(*object);
        m->writeStringField(1, s->_groupCls);
        m->writeStringField(2, s->_groupId);
        m->writeInt32Field(3, s->_level);
        m->writeContainerField(4, kIdRuleSetL, s->_rules);
        m->writeContainerField(5, kIdRuleSetL2, s->_assets);
        m->writeInt64Field(6, s->_lastUpdate);
        m->writeBoolField(7, s->_flag);
        return 0;
    }
    auto s = std::make_unique<RuleSet>();
    Translatable* rules = nullptr;
    Translatable* assets = nullptr;
    m->readStringField(1, s->_groupCls);
    m->readStringField(2, s->_groupId);
    m->readInt32Field(3, s->_level);
    m->readContainerField(4, kIdRuleSetL, &rules);
    // Kept also after a bad trailer, so that they are freed with the set.
    s->_rules = static_cast<Rule*>(rules);
    m->readContainerField(5, kIdRuleSetL2, &assets);
    s->_assets = static_cast<RuleSet::AssetListEntry*>(assets);
    m->readInt64Field(6, s->_lastUpdate);
    // One check covers fields 1 to 6, whose results are not tested singly; it must come before
    // field 7, where a failure is tolerated.
    if (m->getError() != 0) return -1;
    // A flag that cannot be read becomes false and the set is still returned.
    if (m->readBoolField(7, s->_flag) != 0) {
        s->_flag = false;
        m->recover();
    }
    *object = s.release();
    return 0;
}

int RuleSetLXlator(MessageBase* m, Translatable** object, int op) {
    return ownedChainXlator<Rule>(m, object, op, kIdRule);
}

int RuleSetL2Xlator(MessageBase* m, Translatable** object, int op) {
    return ownedChainXlator<RuleSet::AssetListEntry>(m, object, op, kIdRuleSetAssetList);
}

int RuleSetAssetListXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        m->writeStringField(1, static_cast<const RuleSet::AssetListEntry*>(*object)->_name);
        return 0;
    }
    char* name = nullptr;
    if (m->readStringField(1, name) != 0) return -1;
    // Built only after a good read, so a failure leaves no entry to delete. The entry starts with
    // a null name and takes over the text just read, which saves a second copy.
    auto* e = new RuleSet::AssetListEntry(nullptr);
    e->_name = name;
    *object = e;
    return 0;
}
