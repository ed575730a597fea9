/*
 * Holds the description of an asset: deep copying, lookup by field name, printing, a comparable
 * number made from the agent's version text, and translation to and from messages. The asset owns
 * all its texts, which the copy constructor duplicates and the destructor frees. The translator
 * writes 21 numbered fields; when reading, the first five are required and the rest are taken in
 * groups, so a message that stops early still yields an asset.
 */
#include "dir/asset.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/any.h"
#include "object/jsonbuilder.h"
#include "object/mesg.h"
#include "object/textcopy.h"

Asset::Asset(const Asset& other)
    : Translatable(other),
      name(copyText(other.name)),
      description(copyText(other.description)),
      hostname(copyText(other.hostname)),
      port(other.port),
      ftport(other.ftport),
      key(copyText(other.key)),
      sysname(copyText(other.sysname)),
      release(copyText(other.release)),
      version(copyText(other.version)),
      machine(copyText(other.machine)),
      distro(copyText(other.distro)),
      agentVersion(copyText(other.agentVersion)),
      auth(copyText(other.auth)),
      archTag(copyText(other.archTag)),
      extra15(copyText(other.extra15)),
      masq(other.masq),
      id(copyText(other.id)),
      extra18(copyText(other.extra18)),
      extra19(copyText(other.extra19)),
      agentId(copyText(other.agentId)),
      extraFlag21(other.extraFlag21) {}

Asset::~Asset() {
    // Lists all 17 texts, including the `extra` ones that are only carried along; a new text field
    // must be added here and to the copy constructor.
    for (char* t : {name, description, hostname, key, sysname, release, version, machine, distro,
                    agentVersion, auth, archTag, extra15, id, extra18, extra19, agentId})
        free(t);
}

// Returns 0 with a new Any in `*result`, or 21 with `*result` null when the field is null or
// unknown. Only two fields can be looked up, and "asset" yields the asset's name.
int Asset::getField(Parser*, Any** result, const char* field) const {
    *result = nullptr;
    if (field != nullptr && strcmp(field, "asset") == 0) {
        *result = new Any(static_cast<const char*>(name));
        return 0;
    }
    if (field != nullptr && strcmp(field, "hostname") == 0) {
        *result = new Any(static_cast<const char*>(hostname));
        return 0;
    }
    return 21;
}

// No field can be set this way: every call returns 21, the code getField gives for an unknown
// field.
int Asset::setField(Parser*, const char*, Any*) {
    return 21;
}

char* Asset::toString(Parser*) {
    // Fifteen letters match fifteen pairs in order, with `b` for `masq`. `hostname`, `key` and the
    // `extra` fields are left out of the text.
    return buildJSON("sssiissssssssbs", "id", id, "name", name, "description", description, "port",
                     port, "ftport", ftport, "sysname", sysname, "release", release, "version",
                     version, "machine", machine, "distro", distro, "agentVersion", agentVersion,
                     "auth", auth, "archTag", archTag, "masq", masq ? 1 : 0, "agentId", agentId);
}

// Packs the dotted version into one integer, two decimal digits for each part after the first:
// "vantrel-4.2.1-7" goes 4, 402, 40201 and stops at the dash. "trunk" gives 999999, and a null
// text or another prefix gives `kDefaultVersion`.
int Asset::getVantrelVersion() const {
    static constexpr char kPrefix[] = "vantrel-";
    static constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    if (agentVersion == nullptr) return kDefaultVersion;
    if (strcmp(agentVersion, "trunk") == 0) return 999999;
    if (strncmp(agentVersion, kPrefix, kPrefixLength) != 0) return kDefaultVersion;
    // In 64 bits and held at INT_MAX: a peer's long run of digits can
    // neither overflow nor wrap to a small version.
    constexpr int64_t kMax = INT_MAX;
    int64_t value = 0;
    // Each pass consumes at least a digit or a dot, so the loop ends. Any other character stops
    // it, keeping the value so far, and an empty part counts as 0.
    for (const char* p = agentVersion + kPrefixLength;
         *p != 0 && *p != '-' && (*p == '.' || (*p >= '0' && *p <= '9'));) {
        int64_t n = 0;
        while (*p >= '0' && *p <= '9') n = std::min(n * 10 + (*p++ - '0'), kMax);
        // Both operands are at most INT_MAX before this step, so the product and sum fit easily in
        // 64 bits, and the final cast to int loses nothing.
        value = std::min(value * 100 + n, kMax);
        if (*p == '.') p++;
    }
    return static_cast<int>(value);
}

int AssetXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* a = static_cast<const Asset*>(*object);
        m->writeStringField(1, a->name);
        m->writeStringField(2, a->description);
        m->writeStringField(3, a->hostname);
        m->writeInt32Field(4, a->port);
        m->writeInt32Field(5, a->ftport);
        m->writeStringField(6, a->key);
        m->writeStringField(7, a->sysname);
        m->writeStringField(8, a->release);
        m->writeStringField(9, a->version);
        m->writeStringField(10, a->machine);
        m->writeStringField(11, a->distro);
        m->writeStringField(12, a->agentVersion);
        m->writeStringField(13, a->auth);
        m->writeStringField(14, a->archTag);
        m->writeStringField(15, a->extra15);
        m->writeBoolField(16, a->masq);
        m->writeStringField(17, a->id);
        m->writeStringField(18, a->extra18);
        m->writeStringField(19, a->extra19);
        m->writeStringField(20, a->agentId);
        m->writeBoolField(21, a->extraFlag21);
        return 0;
    }
    auto a = std::make_unique<Asset>();
    int bad = 0;
    bad |= m->readStringField(1, a->name);
    bad |= m->readStringField(2, a->description);
    bad |= m->readStringField(3, a->hostname);
    bad |= m->readInt32Field(4, a->port);
    bad |= m->readInt32Field(5, a->ftport);
    // Name, description, hostname and both ports must all be readable; otherwise the partly read
    // asset is freed and `*object` is not set.
    if (bad != 0 || m->getError() != 0) return -1;

    // Each group ends at its first field that cannot be read; the error is then
    // cleared for the next group. A field read after a failure in its group
    // fails at once (the error is sticky), so nothing after the gap is taken.
    char** group1[] = {&a->key,     &a->sysname, &a->release,     &a->version,
                       &a->machine, &a->distro,  &a->agentVersion};
    // Index `i` stands for field 6 + i, so the array must keep the writer's order: `key` is field
    // 6 and `agentVersion` field 12.
    for (int i = 0; i < 7 && m->readStringField(6 + i, *group1[i]) == 0; i++) {
    }
    m->recover();
    if (m->readStringField(13, a->auth) == 0) m->readStringField(14, a->archTag);
    m->recover();
    m->readStringField(15, a->extra15);
    m->recover();
    // Fields 16 to 21 form the last group: if `masq` cannot be read it becomes false and none of
    // the later ones is tried.
    if (m->readBoolField(16, a->masq) != 0) {
        a->masq = false;
    } else if (m->readStringField(17, a->id) == 0 && m->readStringField(18, a->extra18) == 0 &&
               m->readStringField(19, a->extra19) == 0 && m->readStringField(20, a->agentId) == 0 &&
               m->readBoolField(21, a->extraFlag21) != 0) {
        a->extraFlag21 = false;
    }
    // Clears an error left by the last group, so that an early end does not spoil what is read
    // from the message next.
    m->recover();
    *object = a.release();
    return 0;
}
