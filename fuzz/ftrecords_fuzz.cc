// The transfer descriptions' translators over arbitrary bytes: a job, a
// transaction, a status record, a filter or one of the entry kinds (the first
// byte picks which). Whatever decodes must encode to bytes that decode again
// and encode to the same bytes; the sanitizers check that every failed read
// frees what it had read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dir/directory.h"
#include "ft/ftrecords.h"
#include "object/memcodec.h"
#include "object/registry.h"
#include "object/translatable.h"
#include "runtime/log.h"

namespace {

const int kIds[] = {kIdFt,      kIdFtTransaction, kIdFtStatus, kIdFtFilter,
                    kIdFtXactU, kIdFtXactG,       kIdFtXactM};

std::string encoded(int id, const Translatable* object) {
    std::string out;
    if (!memcodec::encodeObject(id, object, out)) __builtin_trap();
    return out;
}

// Entries free nothing themselves: their texts go with freeXacts.
void release(int id, Translatable* object) {
    if (id == kIdFtXactU || id == kIdFtXactG || id == kIdFtXactM) {
        FtTransaction::freeXacts(static_cast<FtTransaction::Xact*>(object));
    } else {
        delete object;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        // No assertion may be reachable from a peer's bytes: one ends the run.
        _vantrel_assert_enabled = true;
        Directory::init();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    int id = kIds[data[0] % (sizeof(kIds) / sizeof(kIds[0]))];
    Translatable* object = nullptr;
    if (!memcodec::decodeObject(id, reinterpret_cast<const char*>(data + 1), size - 1, &object))
        return 0;
    if (id == kIdFtTransaction) {
        auto* t = static_cast<FtTransaction*>(object);
        // Never "": an empty index name is stored as none.
        if (t->indexName != nullptr && t->indexName[0] == 0) __builtin_trap();
    }
    std::string once = encoded(id, object);
    release(id, object);
    Translatable* back = nullptr;
    if (!memcodec::decodeObject(id, once.data(), once.size(), &back)) __builtin_trap();
    if (encoded(id, back) != once) __builtin_trap();
    release(id, back);
    return 0;
}
