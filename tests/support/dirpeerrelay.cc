// The relay of the test peer: relayed requests forwarded to the agent of
// their asset under the relay's own ids, answers given back to the requester
// under its id.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "coms/message.h"
#include "coms/principal.h"
#include "object/enumeration.h"
#include "object/registry.h"
#include "tests/support/dirpeer.h"
#include "tests/support/dirpeerconn.h"

namespace dirpeer {

using namespace wire;

// A new port for a known asset takes effect once its present connection is done, since upstreamFor
// reuses a live one before it looks at the ports.
void Peer::addUpstream(const std::string& assetId, int port) {
    std::lock_guard<std::mutex> g(_mutex);
    _upstreamPorts[assetId] = port;
    _assets.push_back(assetId);
}

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int dialLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Returns the number of the new connection, or 0 when the dial or the wake pipe failed.
int Peer::callHome(int port) {
    int fd = dialLoopback(port);
    if (fd < 0) return 0;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->callHome = true;
    if (pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd);
        return 0;
    }
    // Moving the unique_ptr into _conns leaves the Conn where it is, so this pointer stays good
    // for the thread.
    Conn* raw = c.get();
    int number;
    {
        std::lock_guard<std::mutex> g(_mutex);
        number = raw->number = _nextConn++;
        _conns.push_back(std::move(c));
    }
    // Started only after the Conn is numbered and listed, so serve finds both in place.
    raw->thread = std::thread([this, raw] { serve(raw); });
    return number;
}

int Peer::callHomesTyped() {
    std::lock_guard<std::mutex> g(_mutex);
    int n = 0;
    for (auto& c : _conns)
        if (c->callHome && c->typed && !c->done) n++;
    return n;
}

// A null result has two meanings that configured tells apart: false when the asset has no port,
// true when dialling its agent failed. It also stays false when a live connection is reused.
Conn* Peer::upstreamFor(const std::string& asset, bool* configured) {
    int port = 0;
    *configured = false;
    {
        std::lock_guard<std::mutex> g(_mutex);
        auto it = _upstreams.find(asset);
        // A finished connection is passed over, and the new one takes its place in the map below.
        if (it != _upstreams.end() && !it->second->done) return it->second;
        auto p = _upstreamPorts.find(asset);
        if (p == _upstreamPorts.end()) return nullptr;
        *configured = true;
        port = p->second;
    }
    // Dialled without the mutex, because connect can block.
    int fd = dialLoopback(port);
    if (fd < 0) return nullptr;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->upstream = true;
    if (pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    Conn* raw = c.get();
    {
        std::lock_guard<std::mutex> g(_mutex);
        raw->number = _nextConn++;
        _conns.push_back(std::move(c));
        _upstreams[asset] = raw;
    }
    raw->thread = std::thread([this, raw] { serve(raw); });
    return raw;
}

// Replaces the requester's id by one of the relay's own, because two requesters may use the same
// id. Id 7 from one connection may go out as 101, with a Pending entry leading from 101 back to
// that connection and 7.
void Peer::forward(Conn* upstream, Request& r) {
    long long own = 0;
    if (P::sendsRequestId(r.code) && r.id != 0) {
        std::lock_guard<std::mutex> g(_mutex);
        if (r.code == P::M_SEARCH_PARTIAL_REPLY_OK) {
            // The requester acknowledges under its id; the agent knows ours.
            for (auto& [id, p] : _relayed)
                if (p.requester == r.conn && p.origId == r.id) own = id;
            // No relayed search belongs to this acknowledgement, so there is no id the agent would
            // know and the message is dropped.
            if (own == 0) return;
        } else {
            own = _nextRelayId++;
            _relayed[own] = Pending{r.conn, r.id, r.code};
        }
    }
    Message out(r.code);
    // A requester's id 0 is forwarded as 0, keeping the layout whole.
    if (P::sendsRequestId(r.code)) out.writeInt64(own);
    if (r.principal != nullptr) out.writeObject(kIdPrincipal, r.principal);
    out.appendProxy(r.message);
    std::string payload = payloadOf(&out);
    queue(upstream, frame(r.code, payload, static_cast<uint32_t>(payload.size())), 0, 0);
}

// The way back from forward: an answer under 101 goes to the requester as 7. Answers without an
// id, with an unknown id or of a code that does not fit the request are dropped silently.
void Peer::relayAnswer(Conn* upstream, int code, const std::string& payload) {
    (void)upstream;
    Message m(payload.data(), payload.size());
    long long id = 0;
    if (!P::readsRequestId(code) || m.readInt64(id) != 0 || id == 0) return;
    Pending p{};
    {
        std::lock_guard<std::mutex> g(_mutex);
        auto it = _relayed.find(id);
        if (it == _relayed.end() || !P::fits(it->second.code, code)) return;
        // Copied, because the entry may be erased below while the requester and its id are still
        // needed after the lock.
        p = it->second;
        bool ends = false;
        const P::Pairing* pairing = P::pairing(p.code);
        // The entry goes only with an answer whose role ends the request; earlier answers leave it
        // for those that follow.
        for (int i = 0; pairing && i < pairing->count; i++)
            if (pairing->answers[i].code == code) ends = pairing->answers[i].role == P::kEnds;
        if (code == P::M_SEARCH_PARTIAL_REPLY) {
            // The code alone does not tell whether a partial reply is the last one, so its flag is
            // read from a second Message, which leaves the read position of m alone for
            // appendProxy.
            Message peek(payload.data(), payload.size());
            long long skip = 0;
            DirectoryEnumeration entries;
            bool last = false;
            ends = peek.readInt64(skip) == 0 &&
                   DirMessages::readSearchPartialReply(&peek, &entries, last) == 0 && last;
        }
        if (ends) _relayed.erase(it);
    }
    Message out(code);
    out.writeInt64(p.origId);
    out.appendProxy(&m);
    std::string bytes = payloadOf(&out);
    queue(p.requester, frame(code, bytes, static_cast<uint32_t>(bytes.size())), 0, 0);
}

}  // namespace dirpeer
