/*
 * Supplies the shared pieces for testing records that travel in messages. One call binds the
 * record ids to their translators, a small codec reads from a fixed block of bytes, and the
 * encoders build expected bytes by hand. Fields lists a record's encoded fields by number; without
 * and replaced make altered copies of such a list, and objectOf turns one into an encoded object
 * ready to decode.
 */
#pragma once

// Test helpers for the records that travel in messages: their translators
// registered as the directory start does, a reader over bytes that holds
// several values in a row, and encoded pieces beyond those of codec_util.h.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "object/alert.h"
#include "object/ci.h"
#include "object/enumeration.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/rule.h"
#include "tests/object/codec_util.h"

namespace testutil {

inline void registerRecordXlators() {
    // The initialiser of this static runs once per process, so each test can call the function
    // freely and later calls register nothing again.
    static const bool done = [] {
        registerValueTranslators();
        MessageBase::registerObjectXlator(kIdDirectoryEnumeration, DirectoryEnumerationXlator);
        MessageBase::registerObjectXlator(kIdDirectoryEnumerationEE, DirectoryEnumerationEEXlator);
        MessageBase::registerObjectXlator(kIdDirectoryEnumerationEEL,
                                          DirectoryEnumerationEELXlator);
        MessageBase::registerObjectXlator(kIdClassEnumeration, ClassEnumerationXlator);
        MessageBase::registerObjectXlator(kIdClassEnumerationEE, ClassEnumerationEEXlator);
        MessageBase::registerObjectXlator(kIdClassEnumerationEEL, ClassEnumerationEELXlator);
        MessageBase::registerObjectXlator(kIdAlert, AlertXlator);
        MessageBase::registerObjectXlator(kIdRule, RuleXlator);
        MessageBase::registerObjectXlator(kIdRuleSetL, RuleSetLXlator);
        MessageBase::registerObjectXlator(kIdRuleSetL2, RuleSetL2Xlator);
        MessageBase::registerObjectXlator(kIdRuleSet, RuleSetXlator);
        MessageBase::registerObjectXlator(kIdRuleSetAssetList, RuleSetAssetListXlator);
        MessageBase::registerObjectXlator(kIdCi, CiXlator);
        MessageBase::registerObjectXlator(kIdCiUpdate, CiUpdateXlator);
        MessageBase::registerObjectXlator(kIdCiUpdateEntryL, CiUpdateEntryLXlator);
        return true;
    }();
    (void)done;
}

// A codec reading values in a row from one block of bytes.
class BytesReader final : public MessageBase {
  public:
    explicit BytesReader(const std::string& bytes) {
        init(2);
        _Buffer* b = addBuffer(bytes.size());
        // An empty block skips the copy but still gets a buffer with nothing used in it.
        if (!bytes.empty()) memcpy(b->_data, bytes.data(), bytes.size());
        b->_used = bytes.size();
    }
    // Reports all bytes as taken and drops them, since this codec only reads.
    size_t appendBytes(const void*, size_t n) override { return n; }
    int readLocBytes(_BufferLocation* location, void* destination, size_t n) override {
        return readChain(location, static_cast<unsigned char*>(destination), n);
    }
    // The byte is held for the next read, so a reader that looked one byte too far can give it
    // back.
    int returnByte(unsigned char byte) override {
        holdByte(byte);
        return 0;
    }
};

inline std::string boolValue(bool v) {
    return tag(1) + tag(v ? 1 : 0);
}
// The value is made unsigned before the shift, so negative numbers split cleanly, high word first:
// -1 gives two words of ffffffff, and 1 << 40 gives 00000100 and 00000000.
inline std::string int64Value(long long v) {
    uint64_t u = static_cast<uint64_t>(v);
    return tag(3) + be32(static_cast<uint32_t>(u >> 32)) + be32(static_cast<uint32_t>(u));
}

// The fields of an encoded object, by number, to drop or replace in turn.
using Fields = std::vector<std::pair<int, std::string>>;

inline std::string objectOf(int id, const Fields& fields) {
    std::string body;
    for (const auto& f : fields) body += field(f.first, f.second);
    return object(id, body);
}
// Works on its own copy, so the caller's list stays whole for the next case. Only the first field
// with the number goes; an unknown number leaves the copy unchanged.
inline Fields without(Fields fields, int number) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->first == number) {
            fields.erase(it);
            break;
        }
    }
    return fields;
}
// Also works on a copy. The field keeps its place in the order, and a number that is not in the
// list adds nothing.
inline Fields replaced(Fields fields, int number, const std::string& value) {
    for (auto& f : fields)
        if (f.first == number) f.second = value;
    return fields;
}

}  // namespace testutil
