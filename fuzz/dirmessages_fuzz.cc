// The directory protocol's readers over the payload of a received frame of
// every code this side reads. Whatever a reader refuses hands nothing out;
// whatever it accepts is freed whole (leaks are caught by the sanitizer), and
// a listener update that decodes reads back the same after being built again.
// Input: one byte choosing the code, then the payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "coms/message.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "object/acl.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/memcodec.h"
#include "object/registry.h"
#include "runtime/log.h"

namespace {

using P = DirProtocol;
namespace DM = DirMessages;

// New codes go at the end: the seeds' first bytes index this list.
constexpr int kCodes[] = {3,  4,  5,  7,  9,  23, 25,  28, 29, 35, 40,
                          43, 45, 47, 50, 60, 62, 225, 11, 12, 36, 48};

// Gives the object id that readCode's default case passes to readObjectReply and then to
// freeReply. Codes with a case of their own in readCode get 0 here, so a code added to kCodes
// needs either such a case or an entry in this switch.
int objectIdOf(int code) {
    switch (code) {
        case 4: return kIdDirectoryObject;
        case 7: return kIdFutureResult;
        case 9:
        case 40: return kIdAttributes;
        case 23: return kIdAcl;
        case 28: return kIdClassEnumeration;
        case 35: return kIdAlert;
        case 45: return kIdVelEvent;
        case 47: return kIdExecuteUpdate;
        case 50: return kIdCiUpdate;
        default: return 0;
    }
}

// Takes ownership of m: its buffers are joined in chain order and the message is deleted. The
// first 9 bytes are dropped, so the result starts where readRequestId expects to read; a message
// shorter than that would make substr throw.
std::string payloadOf(Message* m) {
    std::string all;
    for (MessageBase::_Buffer* b = m->_firstBuffer; b != nullptr; b = b->_next)
        all.append(b->_data, b->_used);
    delete m;
    return all.substr(9);
}

// A null object gives the empty string, so checkChange can compare optional parts without testing
// them first. An object that was decoded but cannot be encoded again traps.
std::string encodedOr(int id, const Translatable* t) {
    std::string out;
    if (t != nullptr && !memcodec::encodeObject(id, t, out)) __builtin_trap();
    return out;
}

// A change that decoded is built again and must read back to the same bytes.
void checkChange(int listenerId, int kind, DirNameEntry* e, Attributes* a, Acl* l) {
    std::string bytes = payloadOf(DM::listenerUpdate(listenerId, kind, e, a, l));
    Message m(bytes.data(), bytes.size());
    long long id = -1;
    int id2 = 0, kind2 = 0;
    DirNameEntry* e2 = nullptr;
    Attributes* a2 = nullptr;
    Acl* l2 = nullptr;
    // The request id stands ahead of the update in the payload and has to be read first. Starting
    // id at -1 shows up a reader that reports success without storing the 0.
    if (DM::readRequestId(&m, id) != 0 || id != 0) __builtin_trap();
    if (DM::readListenerUpdate(&m, id2, kind2, &e2, &a2, &l2) != 0) __builtin_trap();
    if (id2 != listenerId || kind2 != kind) __builtin_trap();
    // The parts are compared by their encodings, since the second decoding makes new objects with
    // other addresses.
    if (encodedOr(kIdDirNameEntry, e) != encodedOr(kIdDirNameEntry, e2) ||
        encodedOr(kIdAttributes, a) != encodedOr(kIdAttributes, a2) ||
        encodedOr(kIdAcl, l) != encodedOr(kIdAcl, l2))
        __builtin_trap();
    // Only the second decoding is freed here; e, a and l stay with readCode, which deletes them
    // after this call.
    delete e2;
    delete a2;
    delete l2;
}

// The id must be the one the object was read with, because the cast relies on it. A FutureResult
// goes through its own destroy instead of a plain delete.
void freeReply(int id, Translatable* t) {
    if (t == nullptr) return;
    if (id == kIdFutureResult) FutureResult::destroy(static_cast<FutureResult*>(t));
    else delete t;
}

void readCode(int code, Message* m) {
    // For these codes the id comes before the body, so it must be consumed before the switch; a
    // payload too short for it ends the input here.
    if (P::readsRequestId(code)) {
        long long id;
        if (DM::readRequestId(m, id) != 0) return;
    }
    switch (code) {
        case 3: {
            DirectoryEnumeration e;
            DM::readSearchReply(m, &e);
            break;
        }
        case 43: {
            DirectoryEnumeration e;
            bool last;
            DM::readSearchPartialReply(m, &e, last);
            break;
        }
        case 5:
        case 29: {
            int status;
            DM::readStatus(m, status);
            break;
        }
        case 25: {
            int id, kind;
            DirNameEntry* e = nullptr;
            Attributes* a = nullptr;
            Acl* l = nullptr;
            if (DM::readListenerUpdate(m, id, kind, &e, &a, &l) != 0) {
                // The pointers start out null, so one that is set after a refusal is an object
                // that nobody would free.
                if (e != nullptr || a != nullptr || l != nullptr) __builtin_trap();
                break;
            }
            checkChange(id, kind, e, a, l);
            delete e;
            delete a;
            delete l;
            break;
        }
        case 225: {
            int id, kind, count;
            // A count of zero or less reads no change. With a count of 1000 and two good changes,
            // the third readChange fails and the loop ends at i = 2.
            if (DM::readListenerUpdate2(m, id, kind, count) != 0) break;
            // The count is the peer's: reading stops at the first change
            // that does not decode.
            for (int i = 0; i < count; i++) {
                DirNameEntry* e = nullptr;
                Attributes* a = nullptr;
                Acl* l = nullptr;
                if (DM::readChange(m, &e, &a, &l) != 0) {
                    if (e != nullptr || a != nullptr || l != nullptr) __builtin_trap();
                    break;
                }
                delete e;
                delete a;
                delete l;
            }
            break;
        }
        case 60: {
            int kind;
            char* a = nullptr;
            char* b = nullptr;
            if (DM::readSecurityObjectRequest(m, kind, &a, &b) == 0) {
                MessageBase::freeString(a);
                MessageBase::freeString(b);
            } else if (a != nullptr || b != nullptr) {
                __builtin_trap();
            }
            break;
        }
        case 11: {
            long long size;
            DM::readFileSize(m, size);
            break;
        }
        case 12: {
            long long size;
            size_t n;
            char* data = nullptr;
            // File data is released with freeBytes, while the names and ids in the other cases go
            // through freeString; the two must not be swapped.
            if (DM::readFileData(m, size, n, &data) == 0) MessageBase::freeBytes(data);
            else if (data != nullptr) __builtin_trap();
            break;
        }
        case 36: {
            char* id = nullptr;
            if (DM::readAlertClear(m, &id) == 0) MessageBase::freeString(id);
            else if (id != nullptr) __builtin_trap();
            break;
        }
        case 48: {
            char* a = nullptr;
            char* b = nullptr;
            Translatable* t = nullptr;
            if (DM::readStatsUpload(m, &a, &b, &t) == 0) {
                MessageBase::freeString(a);
                MessageBase::freeString(b);
                delete t;
            } else if (a != nullptr || b != nullptr || t != nullptr) {
                __builtin_trap();
            }
            break;
        }
        case 62: {
            size_t n;
            char* pem = nullptr;
            if (DM::readVerifyCert(m, n, &pem) == 0) MessageBase::freeBytes(pem);
            else if (pem != nullptr) __builtin_trap();
            break;
        }
        default: {
            int id = objectIdOf(code);
            Translatable* t = nullptr;
            if (DM::readObjectReply(m, id, &t) == 0) freeReply(id, t);
            else if (t != nullptr) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        // No assertion may be reachable from a peer's bytes.
        _vantrel_assert_enabled = true;
        Directory::init();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    // The list holds 22 codes, so byte 6 and byte 28 both choose code 25, and byte 17 chooses 225.
    int code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
    {
        // The inner block destroys the message before the count of futures is checked below. An
        // input of one byte still reaches the reader, with an empty payload.
        Message m(reinterpret_cast<const char*>(data + 1), size - 1);
        readCode(code, &m);
    }
    // The count is global and outlives the input, so a future left over here would also trip the
    // check on later inputs.
    if (FutureResult::_futureResults.load() != 0) __builtin_trap();
    return 0;
}
