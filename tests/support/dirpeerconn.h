#pragma once

// The test peer's own pieces, shared by its source files (the peer, its relay
// and its answers); tests use dirpeer.h alone.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "coms/message.h"
#include "dir/dirmessages.h"
#include "tests/support/dirpeer.h"

namespace dirpeer {

namespace wire {

using P = DirProtocol;

inline constexpr int kPollMs = 100;
// The handshake and every blocking write give up after this long.
inline constexpr int kIoTimeoutMs = 3000;
// Frames larger than this end the connection: the peer never allocates what
// a client merely announces.
inline constexpr uint32_t kMaxFrame = 16u << 20;
inline constexpr int kPermissionDenied = 23;
inline constexpr int kProtocolError = 14;
inline constexpr int kNoSuchAsset = 29;
inline constexpr int kNotImplemented = 21;
inline constexpr int kNotConnected = 11;

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void put32(std::string& s, uint32_t v) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}

inline uint32_t get32(const std::string& s, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The payload of an outgoing message: every buffer after the 9 header bytes
// the first one starts with.
inline std::string payloadOf(Message* m) {
    std::string out;
    bool first = true;
    for (auto* b = m->_firstBuffer; b != nullptr; b = b->_next) {
        size_t skip = first ? 9 : 0;
        first = false;
        if (b->_used > skip) out.append(b->_data + skip, b->_used - skip);
    }
    return out;
}

inline std::string frame(int type, const std::string& payload, uint32_t announced) {
    std::string f;
    f += static_cast<char>(3);
    put32(f, announced);
    put32(f, static_cast<uint32_t>(type));
    f += payload;
    return f;
}

inline bool hasPrincipal(int code) {
    switch (code) {
        case P::M_RESOLVE:
        case P::M_SEARCH:
        case P::M_EXECUTE:
        case P::M_GET_ATTRIBUTES:
        case P::M_WRITE_REMOTE_FILE:
        case P::M_GET_ACL:
        case P::M_OPEN_LISTENER:
        case P::M_LIST:
        case P::M_INITIATE_ALERT_VIEWER_SYNC:
        case P::M_RESOLVE_ENDPOINT:
        case P::M_SEARCH_ENDPOINT:
        case P::M_SEARCH_NO_PARTIAL:
        case P::M_OPEN_LISTENER2:
            return true;
        default:
            return false;
    }
}

// Requests whose requester waits for 5 on failure; execute waits for 29.
inline bool answersWithError(int code) {
    switch (code) {
        case P::M_RESOLVE:
        case P::M_SEARCH:
        case P::M_GET_ATTRIBUTES:
        case P::M_WRITE_REMOTE_FILE:
        case P::M_GET_ACL:
        case P::M_LIST:
        case P::M_RESOLVE_ENDPOINT:
        case P::M_SEARCH_ENDPOINT:
        case P::M_SEARCH_NO_PARTIAL:
            return true;
        default:
            return false;
    }
}

inline std::string text(const char* s) { return s ? s : ""; }


}  // namespace wire

struct Conn {
    int number = 0;
    int fd = -1;
    // A connection the relay dialled to an agent: the peer is its client.
    bool upstream = false;
    // A call-home the peer dialled as an agent: the peer is its client.
    bool callHome = false;
    // A client whose verified certificate has no principal, taken for a
    // relay (Options::trustRelays).
    bool relayClient = false;
    SSL* ssl = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    int wake[2] = {-1, -1};

    // Queued by any thread, written by the connection's own.
    struct Out {
        int64_t dueMs;
        std::string bytes;
        int after;  // 0 nothing, 1 close the session, 2 reset
    };
    std::mutex outMutex;
    std::deque<Out> out;

    // The connection thread's own state.
    std::string in;
    std::atomic<bool> typed{false};  // read by other connections' threads
    bool login = false;              // announced Options::loginType
    int clientKeyBits = 0;
    bool endAfterWrite = false;
    int lostMs = 20000;
    int heartbeatMs = 4500;
    bool hasPrincipal = false;
    CertPrincipal principal;
    // Partial searches waiting for their acknowledgement: next entry, parts left.
    struct Search {
        int next;
        int perPart;
        int partsLeft;
    };
    std::map<long long, Search> searches;
    // Listener ids opened on this connection and whether with batches.
    std::mutex listenMutex;
    std::map<int, bool> listeners;
};

}  // namespace dirpeer
