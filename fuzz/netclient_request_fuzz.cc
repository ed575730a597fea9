// Answers of a directory peer to requests that are outstanding: the requester
// thread sends one request through the network provider (a resolve, search,
// attribute, access-list or class-list read, a remote-write open, or a
// relayed request of another peer's, with or without the requester's
// connection to hand parts on to), and the fuzzing thread, standing in for
// the coms thread, hands the provider fuzzed answers addressed to it.
//
// The provider's connection is a real Connection made complete but with its
// output closed: what the provider sends (requests, acknowledgements, the
// parts it relays) goes through send and the coms thread and is dropped at
// the write, as the bytes of a peer that reads nothing would be.
//
// Input: one byte choosing the request, one choosing the relayed code (bit 7:
// a requester connection is given), then answers [selector][length: 2 bytes]
// [payload]. The selector's low four bits choose the code, the next two the
// address: the request's id, the id the payload starts with, a stale id, or
// the request's id on another connection. After the answers an error answer
// is sent for the request, so every request ends, within its (scaled) wait at
// the latest, with nothing left tracked or routed.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "runtime/log.h"

struct ConnectionFuzzAccess {
    // Complete, so that send queues, with its output already shut, so that
    // the coms thread drops what is queued.
    static void makeSink(Connection* c) {
        c->_complete = true;
        c->_cleanupCalled = true;
    }
};

struct NetClientSPITestAccess {
    // The id of a request in flight, 0 when none is.
    static long long pendingId(NetClientSPI* spi) {
        std::lock_guard<std::mutex> g(spi->_trackLock);
        return spi->_sent.empty() ? 0 : spi->_sent.begin()->first;
    }
    static size_t routes(NetClientSPI* spi) {
        std::lock_guard<std::mutex> g(spi->_relayLock);
        return spi->_relays.size();
    }
};

namespace {

using P = DirProtocol;

constexpr int kAnswers[] = {3, 4, 5, 9, 23, 28, 43, 11, 12, 7, 29, 47, 26, 21, 44, 61};
constexpr int kRelayed[] = {1, 2, 6, 8, 10, 20, 23, 27, 80, 81, 82, 31, 32, 41, 44, 46};
constexpr long long kOrigId = 4242;
constexpr int kRequestKinds = 7;

struct World {
    NetClientSPI* spi;
    Connection* other;
    Connection* requester;
    Principal* principal;
};

Connection* sink() {
    Connection* c = Connection::create("127.0.0.1", "1", nullptr, nullptr, 448);
    if (c == nullptr) abort();
    ConnectionFuzzAccess::makeSink(c);
    return c;
}

World* setUp() {
    setLog("/dev/null");
    Directory::init();
    // A request nothing ends would wait 40 s; scaled it is 0.2 s.
    setDirTimeScale(0.005);
    auto* w = new World();
    w->spi = new NetClientSPI();
    w->spi->_c = sink();
    w->spi->connected = true;
    w->other = sink();
    w->requester = sink();
    w->principal = new Principal("0`u,x,U`vu,x,G`", "corp", "PV", 1);
    return w;
}

// The encoded form of an int64, as answers begin with the request id.
std::string encodedId(long long id) {
    Message m(0);
    m.writeInt64(id);
    std::string bytes;
    for (auto* b = m._firstBuffer; b != nullptr; b = b->_next) bytes.append(b->_data, b->_used);
    return bytes.size() > 9 ? bytes.substr(9) : std::string();
}

// Runs one request on the calling thread; its result is freed here.
int runRequest(World* w, int kind, int relayed, bool withRequester) {
    NetClientSPI* spi = w->spi;
    Any id("o1");
    DirectoryObject object("host", &id);
    switch (kind) {
        case 0: {
            DirNameEntry component("computer", "name", "a");
            DirectoryObject* result = nullptr;
            int rc = spi->resolve(nullptr, w->principal, &object, &component, result);
            delete result;
            return rc;
        }
        case 1: {
            DirNameEntry last("computer");
            DirectoryEnumeration result;
            return spi->search(nullptr, w->principal, nullptr, &object, &last, "name,os", &result);
        }
        case 2: {
            Attributes* result = nullptr;
            int rc = spi->getAttributes(w->principal, &object, result);
            delete result;
            return rc;
        }
        case 3: {
            Acl* result = nullptr;
            int rc = spi->getAcl(w->principal, &object, result);
            delete result;
            return rc;
        }
        case 4: {
            ClassEnumeration result;
            return spi->list(w->principal, &object, &result);
        }
        case 5:
            return spi->openForWrite(w->principal, &object, nullptr);
        default: {
            Message* out = nullptr;
            int rc =
                spi->proxy(relayed, kOrigId, nullptr, &out, withRequester ? w->requester : nullptr);
            delete out;
            return rc;
        }
    }
}

// The requesting thread, one for the whole run (a thread per input would
// cost more than the input): it takes one request at a time.
class Requester {
  public:
    explicit Requester(World* w) : _w(w), _thread([this] { loop(); }) {}

    void start(int kind, int relayed, bool withRequester) {
        std::lock_guard<std::mutex> g(_lock);
        _kind = kind;
        _relayed = relayed;
        _withRequester = withRequester;
        done = false;
        _pending = true;
        _wake.notify_one();
    }

    // True once the request returned, false after `limit`.
    bool waitDone(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(_lock);
        return _ended.wait_for(g, limit, [this] { return done.load(); });
    }

    std::atomic<bool> done{true};

  private:
    void loop() {
        for (;;) {
            std::unique_lock<std::mutex> g(_lock);
            _wake.wait(g, [this] { return _pending; });
            _pending = false;
            int kind = _kind, relayed = _relayed;
            bool withRequester = _withRequester;
            g.unlock();
            runRequest(_w, kind, relayed, withRequester);
            g.lock();
            done = true;
            _ended.notify_all();
        }
    }

    World* _w;
    std::mutex _lock;
    std::condition_variable _wake;
    std::condition_variable _ended;
    bool _pending = false;
    int _kind = 0;
    int _relayed = 0;
    bool _withRequester = false;
    std::thread _thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* w = setUp();
    static Requester* requester = new Requester(w);
    if (size < 2 || size > 1 << 16) return 0;
    int kind = data[0] % kRequestKinds;
    int relayed = kRelayed[data[1] % (sizeof kRelayed / sizeof kRelayed[0])];
    bool withRequester = (data[1] & 0x80) != 0;

    requester->start(kind, relayed, withRequester);
    std::atomic<bool>& done = requester->done;
    // The request is in flight once it is tracked; a relayed code that has
    // no answer never is.
    long long id = 0;
    while (!done && (id = NetClientSPITestAccess::pendingId(w->spi)) == 0) sched_yield();

    if (id != 0) {
        size_t at = 2;
        for (int n = 0; n < 32 && at + 3 <= size; n++) {
            int selector = data[at];
            size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
            at += 3;
            if (length > size - at) length = size - at;
            std::string payload(reinterpret_cast<const char*>(data + at), length);
            at += length;
            int address = (selector >> 4) & 3;
            std::string bytes = address == 1   ? payload
                                : address == 2 ? encodedId(id + 1) + payload
                                               : encodedId(id) + payload;
            Message m(bytes.data(), bytes.size());
            m._type = kAnswers[selector & 15];
            w->spi->onReceive(address == 3 ? w->other : w->spi->_c, &m);
        }
        // An error answer ends whatever is still waiting (an execute's is 29,
        // a relayed file read's only answer 11).
        for (int code : {5, 29, 11}) {
            std::string bytes = encodedId(id);
            Message end(0);
            if (code == 11)
                end.writeInt64(0);
            else
                end.writeInt32(1);
            for (auto* b = end._firstBuffer; b != nullptr; b = b->_next)
                bytes.append(b == end._firstBuffer ? b->_data + 9 : b->_data,
                             b == end._firstBuffer ? b->_used - 9 : b->_used);
            Message m(bytes.data(), bytes.size());
            m._type = code;
            w->spi->onReceive(w->spi->_c, &m);
        }
    }
    // Answered, a request returns at once; far less than its own wait.
    if (!requester->waitDone(std::chrono::seconds(5))) abort();
    if (w->spi->trackedRequests() != 0 || NetClientSPITestAccess::routes(w->spi) != 0) abort();
    return 0;
}
