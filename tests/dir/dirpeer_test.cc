// The directory test peer, driven by a small blocking client written here and
// by the system's own Connection: the handshake, answers addressed by request
// id, the principal check, partial searches, listener pushes, identities and
// fault modes. Every wait is bounded.

#include "tests/support/dirpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/endpoint.h"
#include "dir/dirmessages.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/registry.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"

namespace {

using P = DirProtocol;
namespace DM = DirMessages;
using dirpeer::Fault;
using dirpeer::Identity;
using dirpeer::Peer;
using netfix::certificatePrincipal;

// Runs during static initialisation, so the environment is registered before RUN_ALL_TESTS.
// Googletest takes ownership and deletes it; the pointer must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env(1.0));

// Appends v in network order, highest byte first, because the loop shifts by 24, 16, 8 and 0. For
// 448 (0x1C0) it adds 00 00 01 C0.
void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}
// The reverse of put32. The caller must have checked that four bytes exist from at on. The cast to
// unsigned char matters: where char is signed, a byte such as 0xC0 would widen to a negative
// number and set the upper bits of v.
uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// What the client read next: a frame, a control byte (heartbeats skipped),
// the end of the session, or nothing in time.
struct Item {
    // Timeout is the default, so a plain Item{} already means that nothing came in time. In that
    // state type is 0 and payload is empty.
    enum Kind { Frame, Control, Eof, Error, Timeout } kind = Timeout;
    int code = 0;  // the control byte
    int type = 0;
    // The length from the frame header. It differs from payload.size() when a frame promises more
    // than has arrived, which the huge count test relies on.
    uint32_t announced = 0;
    std::string payload;
    int version = -1;  // of C_COMPLETE2
};

// A blocking TLS client that speaks the control bytes and frames by hand.
class Client {
  public:
    // SSL_free comes first but leaves the socket open, since SSL_set_fd does not hand over
    // ownership of the descriptor; it is closed separately. The checks cover an open() that
    // stopped halfway, and SSL_CTX_free accepts null.
    ~Client() {
        if (_ssl) SSL_free(_ssl);
        if (_fd >= 0) close(_fd);
        SSL_CTX_free(_ctx);
    }

    // To be called once per client. A null cert or key is left out, so the client then offers
    // none. OpenSSL takes its own references, so the caller keeps its cert and key. After a false
    // return the destructor releases whatever was set up.
    bool open(int port, X509* cert, EVP_PKEY* key) {
        _ctx = SSL_CTX_new(TLS_client_method());
        // Minimum and maximum are both TLS 1.2. In that version the server checks the client
        // certificate before it sends its Finished message, so a refusal can make SSL_connect
        // fail. Under TLS 1.3 the client could finish its side first and learn of the refusal only
        // on a later read.
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(_ctx, TLS1_2_VERSION);
        if (cert) SSL_CTX_use_certificate(_ctx, cert);
        if (key) SSL_CTX_use_PrivateKey(_ctx, key);
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        // Three seconds bound each blocking socket operation, including those inside SSL_connect.
        // next() polls first, but a record that arrives only in part can still hold its SSL_read
        // for this long, beyond the wait the caller asked for.
        struct timeval tv {3, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
        if (SSL_connect(_ssl) != 1) return false;
        // TLS 1.2 refuses a client certificate after the handshake: one read
        // attempt shows it.
        return true;
    }

    // Without partial write mode SSL_write either takes the whole buffer or fails, so comparing
    // with the full size is enough and no loop is needed.
    bool raw(const std::string& bytes) {
        return SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }

    // C_TYPE2 (or C_TYPE for version 0) and C_ENABLE_TIMING.
    bool sendType(int type, int version) {
        // The byte layout is the code, four bytes of type, a zero byte, then the version if there
        // is one, and last the timing byte 7. sendType(448, 2) gives 0C 00 00 01 C0 00 00 00 00 02
        // 07; with version 0 it is 02 00 00 01 C0 00 07.
        std::string b;
        b += static_cast<char>(version > 0 ? 12 : 2);
        put32(b, static_cast<uint32_t>(type));
        b += '\0';
        if (version > 0) put32(b, static_cast<uint32_t>(version));
        b += '\x07';
        return raw(b);
    }

    // The full handshake; true once the type was accepted and timing echoed.
    bool handshake() {
        if (!sendType(448, 2)) return false;
        // The two declarators are evaluated from left to right, so a is the first answer and b the
        // second. Both must be consumed here, or the timing echo would turn up as the first item
        // of the test that follows.
        Item a = next(3000), b = next(3000);
        return a.kind == Item::Control && a.code == 9 && b.kind == Item::Control && b.code == 7;
    }

    // Takes ownership of m even when the write fails, so callers can pass a freshly built request
    // straight in and must not use it afterwards.
    bool send(Message* m) {
        std::unique_ptr<Message> owned(m);
        std::string payload;
        bool first = true;
        for (auto* b = m->_firstBuffer; b; b = b->_next) {
            // The first buffer begins with nine bytes that are not part of the payload; they are
            // dropped and the nine header bytes built below take their place. The first buffer
            // must hold at least nine used bytes, since the subtraction is unsigned.
            size_t skip = first ? 9 : 0;
            first = false;
            payload.append(b->_data + skip, b->_used - skip);
        }
        // The frame header is byte 3, the payload length and the message type, both in put32
        // order. The length excludes the header itself; parse() reads the same layout.
        std::string f(1, '\x03');
        put32(f, static_cast<uint32_t>(payload.size()));
        put32(f, static_cast<uint32_t>(m->getType()));
        return raw(f + payload);
    }

    // Waits up to ms for one item. The deadline is fixed at the start, so heartbeats that arrive
    // meanwhile do not extend it. Buffered bytes are parsed before the clock is looked at, so
    // several items from one read are handed out without touching the socket.
    Item next(int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Item it;
            if (parse(it)) return it;
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return Item{};
            // Bytes that OpenSSL has already decrypted are invisible to poll. Without this check
            // the loop could wait on a quiet socket while data lies ready, and report a timeout. A
            // failing poll is reported as Timeout as well.
            if (SSL_pending(_ssl) == 0) {
                struct pollfd p {_fd, POLLIN, 0};
                if (poll(&p, 1, left) <= 0) return Item{};
            }
            // 16384 bytes is the largest plaintext of one TLS record, so a single read can empty a
            // full record.
            char buffer[16384];
            int n = SSL_read(_ssl, buffer, sizeof buffer);
            if (n > 0) {
                _in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            int err = SSL_get_error(_ssl, n);
            // No application data was complete yet, for instance because only part of a record
            // came or the socket timeout ran out. Going round again checks the deadline.
            if (err == SSL_ERROR_WANT_READ) continue;
            Item end;
            // ZERO_RETURN means the peer closed the TLS session properly; anything else, such as a
            // reset or a bare end of the TCP stream, becomes Error.
            end.kind = err == SSL_ERROR_ZERO_RETURN ? Item::Eof : Item::Error;
            // Copied at once, before another library call can overwrite errno. The reset case
            // compares it with ECONNRESET.
            _lastErrno = errno;
            return end;
        }
    }

    // The next frame, skipping control bytes.
    Item nextFrame(int ms) {
        // The wait starts anew after a skipped control byte, so ms bounds one item and not the
        // whole call. Eof, Error and Timeout are returned too, and callers that compare only the
        // type see 0 for them.
        for (;;) {
            Item it = next(ms);
            if (it.kind != Item::Control) return it;
        }
    }

    // Has meaning after next() returned Eof or Error; other results leave it unchanged.
    int lastErrno() const { return _lastErrno; }

  private:
    // Takes at most one item from the front of _in. False means more bytes are needed: an
    // incomplete item stays in the buffer for the next attempt. Some fields of it may have been
    // filled by then, so next() starts each attempt with a fresh Item.
    bool parse(Item& it) {
        while (!_in.empty()) {
            unsigned char c = static_cast<unsigned char>(_in[0]);
            if (c == 1) {
                _in.erase(0, 1);
                continue;
            }
            // This control code is followed by four bytes of version, so it has to wait for five
            // bytes in total. 09 00 00 00 01 yields version 1.
            if (c == 9) {
                if (_in.size() < 5) return false;
                it.kind = Item::Control;
                it.code = 9;
                it.version = static_cast<int>(get32(_in, 1));
                _in.erase(0, 5);
                return true;
            }
            if (c == 3) {
                if (_in.size() < 9) return false;
                it.announced = get32(_in, 1);
                it.type = static_cast<int>(get32(_in, 5));
                // Payload bytes that have arrived so far. They may include the start of the
                // following item, or fall short of the announced length.
                size_t have = _in.size() - 9;
                // A frame that announces more than ever comes is handed on as
                // it stands once the bytes stop.
                if (have < it.announced && it.announced < (1u << 20)) return false;
                // Lengths from 1 MiB (1 << 20) up are not waited for: the frame is handed on as
                // soon as one payload byte is there, with whatever has arrived. Later bytes of
                // such a frame would be parsed as new items, so the stream is of no further use
                // after it.
                if (it.announced >= (1u << 20)) {
                    if (have == 0) return false;
                }
                // With 30 bytes after the header and 20 announced, 20 are taken and 10 stay for
                // the next call. With a huge announced length, what is there is taken.
                size_t take = std::min<size_t>(have, it.announced);
                it.kind = Item::Frame;
                it.payload = _in.substr(9, take);
                _in.erase(0, 9 + take);
                return true;
            }
            // Whatever is not a heartbeat, a versioned completion or a frame counts as a one-byte
            // control. The tests meet 4, 5, 6 and 7 this way.
            it.kind = Item::Control;
            it.code = c;
            _in.erase(0, 1);
            return true;
        }
        return false;
    }

    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
    // Decrypted bytes not yet parsed. They are kept between calls of next(), so a frame split over
    // several reads is put together here.
    std::string _in;
    int _lastErrno = 0;
};

// This peer speaks the first server version.
Peer::Options options(Identity identity = Identity::KeyOnFile) {
    return netfix::peerOptions(identity, 1);
}

// A client connected with the fixture's principal certificate, past the
// control handshake.
std::unique_ptr<Client> connected(Peer& peer) {
    auto c = std::make_unique<Client>();
    const certs::Fixture& fx = certs::get();
    // The handshake runs only if open() succeeded. Null stands for a failure in either, so callers
    // assert on the pointer before using it.
    if (!c->open(peer.port(), fx.principal.cert, fx.principal.key) || !c->handshake())
        return nullptr;
    return c;
}

// Reads a frame's leading request id; the message is left after it.
long long idOf(Message& m) {
    // Has to be the first read on a message, since reads move forward. On failure it returns -1
    // and records a non-fatal failure, and the test goes on.
    long long id = -1;
    EXPECT_EQ(0, m.readInt64(id));
    return id;
}

// The caller owns the message; Client::send takes it over. A relay name selects the relayed form.
// The component's class name "asset" comes back in the default answer as the object's name and
// inside its id "peer:asset".
Message* resolveRequest(long long id, const Principal* principal, const char* relay = nullptr) {
    DirectoryObject parent("root", nullptr);
    DirNameEntry component("asset");
    return DM::resolve(relay, id, principal, &parent, &component, nullptr);
}

Message* executeRequest(long long id, const Principal* principal, const char* op) {
    DirectoryObject target("target", nullptr);
    return DM::execute(nullptr, id, principal, &target, op, 0, nullptr);
}

TEST(DirPeerTest, HandshakeAnswersByTypeAndVersion) {
    Peer peer(options());
    ASSERT_NE(0, peer.port());
    struct Case {
        int type;
        int version;
        int answer;
    } cases[] = {
        {448, 2, 9},  // C_COMPLETE2 carrying the server version
        {448, 0, 5},  // C_COMPLETE for a client without type version
        {333, 2, 6},  // another connection type: C_AUTHFAIL
    };
    for (const Case& k : cases) {
        // The trace number tells the rows apart: type 448 with version 2 shows as 4482, version 0
        // as 4480.
        SCOPED_TRACE(k.type * 10 + k.version);
        Client c;
        ASSERT_TRUE(c.open(peer.port(), certs::get().principal.cert, certs::get().principal.key));
        ASSERT_TRUE(c.sendType(k.type, k.version));
        Item a = c.next(3000);
        ASSERT_EQ(Item::Control, a.kind);
        EXPECT_EQ(k.answer, a.code);
        if (k.answer == 9) {
            // The version set in options().
            EXPECT_EQ(1, a.version);
        }
        Item b = c.next(3000);
        if (k.answer == 6) {
            // Refused: the session ends instead of echoing the timing.
            EXPECT_TRUE(b.kind == Item::Eof || b.kind == Item::Error);
        } else {
            EXPECT_EQ(Item::Control, b.kind);
            EXPECT_EQ(7, b.code);
        }
    }
}

TEST(DirPeerTest, AnswersCarryTheRequestId) {
    Peer peer(options());
    peer.addAsset("a1");
    auto c = connected(peer);
    ASSERT_TRUE(c);
    std::unique_ptr<Principal> me(certificatePrincipal());
    // The middle row names the asset registered above and is answered like the direct request. The
    // last names an unregistered one and gets an error with status 29, still under its own id.
    struct Case {
        const char* relay;
        long long id;
        int code;
        const char* value;  // of the resolved object, or null for an error
        int status;
    } cases[] = {
        {nullptr, 77, P::M_RESOLVE_REPLY, "peer:asset", 0},
        {"a1", 78, P::M_RESOLVE_REPLY, "peer:asset", 0},
        {"a2", 79, P::M_ERROR_REPLY, nullptr, 29},  // an asset the relay does not serve
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        ASSERT_TRUE(c->send(resolveRequest(k.id, me.get(), k.relay)));
        Item it = c->nextFrame(3000);
        ASSERT_EQ(Item::Frame, it.kind);
        ASSERT_EQ(k.code, it.type);
        // The payload starts after the frame header, so the request id is the first thing to read.
        // The rest depends on the answer's type: an object, or a status number.
        Message m(it.payload.data(), it.payload.size());
        EXPECT_EQ(k.id, idOf(m));
        if (k.value) {
            Translatable* t = nullptr;
            ASSERT_EQ(0, m.readObject(kIdDirectoryObject, &t));
            // The object read belongs to the caller, so it goes into a unique_ptr before the first
            // assertion that could leave the scope. The cast matches the object id asked for in
            // readObject.
            std::unique_ptr<DirectoryObject> o(static_cast<DirectoryObject*>(t));
            ASSERT_TRUE(o && o->id);
            EXPECT_STREQ("asset", o->name);
            EXPECT_STREQ(k.value, o->id->getString());
        } else {
            int status = 0;
            ASSERT_EQ(0, m.readInt32(status));
            EXPECT_EQ(k.status, status);
        }
    }
    std::vector<dirpeer::Seen> seen = peer.seen();
    // The peer records requests in order of arrival, including the one it answered with an error.
    // The relayed entry keeps the code as sent, offset by kRelayOffset, with the asset name stored
    // beside it.
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(P::kRelayOffset + P::M_RESOLVE, seen[1].wireCode);
    EXPECT_EQ("a1", seen[1].asset);
    EXPECT_EQ(78, seen[1].id);
}

TEST(DirPeerTest, ExecuteSendsProgressThenResult) {
    Peer peer(options());
    auto c = connected(peer);
    ASSERT_TRUE(c);
    std::unique_ptr<Principal> me(certificatePrincipal());
    ASSERT_TRUE(c->send(executeRequest(5, me.get(), "ping")));

    // Two frames answer one request, and both carry id 5. The update must come first, since the
    // result is what ends the exchange.
    Item update = c->nextFrame(3000);
    ASSERT_EQ(P::M_EXECUTE_UPDATE, update.type);
    Message u(update.payload.data(), update.payload.size());
    EXPECT_EQ(5, idOf(u));
    Translatable* t = nullptr;
    ASSERT_EQ(0, u.readObject(kIdExecuteUpdate, &t));
    std::unique_ptr<ExecuteUpdate> eu(static_cast<ExecuteUpdate*>(t));
    ASSERT_TRUE(eu);
    EXPECT_STREQ("working", eu->text);

    Item result = c->nextFrame(3000);
    ASSERT_EQ(P::M_EXECUTE_REPLY, result.type);
    Message r(result.payload.data(), result.payload.size());
    EXPECT_EQ(5, idOf(r));
    t = nullptr;
    ASSERT_EQ(0, r.readObject(kIdFutureResult, &t));
    auto* fr = static_cast<FutureResult*>(t);
    ASSERT_TRUE(fr && fr->_result);
    EXPECT_STREQ("ping/0", fr->_result->getString());
    // A FutureResult is released through its own destroy function, unlike the objects held in
    // unique_ptr.
    FutureResult::destroy(fr);

    // An error answer replaces the result when a test says so.
    peer.setHandler(P::M_EXECUTE, [](Peer& p, dirpeer::Request& r) {
        // The handler replaces the default answer entirely: no progress update precedes the error,
        // so the next frame read is already the reply. Execute has an error code of its own,
        // separate from M_ERROR_REPLY.
        p.reply(r, Peer::execError(r.id, 21));
    });
    ASSERT_TRUE(c->send(executeRequest(6, me.get(), "fail")));
    Item error = c->nextFrame(3000);
    ASSERT_EQ(P::M_EXEC_ERROR_REPLY, error.type);
    Message e(error.payload.data(), error.payload.size());
    EXPECT_EQ(6, idOf(e));
    int status = 0;
    ASSERT_EQ(0, e.readInt32(status));
    EXPECT_EQ(21, status);
}

// The default answers of the object requests, decoded as a client reads them.
TEST(DirPeerTest, DefaultAnswersOfObjectRequests) {
    Peer peer(options());
    auto c = connected(peer);
    ASSERT_TRUE(c);
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject object("root", nullptr);
    // The access list answer reuses the code of its request, so a client cannot tell the two apart
    // by code alone. Writing a remote file has no object answer by default and yields an error.
    struct Case {
        int request;
        int answer;
        int objectId;  // of the answer's object, 0 for none
    } cases[] = {
        {P::M_GET_ATTRIBUTES, P::M_GET_ATTRIBUTES_REPLY, kIdAttributes},
        {P::M_GET_ACL, P::M_GET_ACL, kIdAcl},
        {P::M_LIST, P::M_LIST_REPLY, kIdClassEnumeration},
        {P::M_WRITE_REMOTE_FILE, P::M_ERROR_REPLY, 0},
    };
    // Ids run from 200 to 203, one per row, so a late answer to an earlier request would not pass
    // for the current one.
    long long id = 200;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(c->send(DM::objectRequest(k.request, nullptr, id, me.get(), &object)));
        Item it = c->nextFrame(3000);
        ASSERT_EQ(k.answer, it.type);
        Message m(it.payload.data(), it.payload.size());
        EXPECT_EQ(id, idOf(m));
        // readObjectReply continues where idOf stopped. In the domain attributes check further
        // down it reads from the very start, because that answer carries no id.
        if (k.objectId != 0) {
            Translatable* t = nullptr;
            ASSERT_EQ(0, DM::readObjectReply(&m, k.objectId, &t));
            EXPECT_NE(nullptr, t);
            delete t;
        }
        id++;
    }
    // Domain attributes come back without an id; an alert sync is its two marks.
    ASSERT_TRUE(c->send(DM::domainAttributesRequest()));
    Item attrs = c->nextFrame(3000);
    ASSERT_EQ(P::M_DOMAIN_ATTRIBUTES, attrs.type);
    Message a(attrs.payload.data(), attrs.payload.size());
    Translatable* t = nullptr;
    ASSERT_EQ(0, DM::readObjectReply(&a, kIdAttributes, &t));
    std::unique_ptr<Attributes> domain(static_cast<Attributes*>(t));
    ASSERT_TRUE(domain && domain->getAttribute("ftPort"));
    EXPECT_STREQ("14001", domain->getAttribute("ftPort")->getString());
    ASSERT_TRUE(c->send(DM::alertServerSync(nullptr, "d", "a1")));
    EXPECT_EQ(P::M_MARK_START_ALERT_SYNC, c->nextFrame(3000).type);
    EXPECT_EQ(P::M_MARK_END_ALERT_SYNC, c->nextFrame(3000).type);
}

TEST(DirPeerTest, RequestWithAnotherPrincipalIsRefused) {
    Peer peer(options());
    std::atomic<int> handled{0};
    // These handlers only count and send no reply. Replacing the default answers this way makes it
    // visible whether a request got past the principal check.
    for (int code : {P::M_RESOLVE, P::M_EXECUTE})
        peer.setHandler(code, [&handled](Peer&, dirpeer::Request&) { handled++; });
    auto c = connected(peer);
    ASSERT_TRUE(c);
    const certs::Fixture& fx = certs::get();
    std::unique_ptr<Principal> me(certificatePrincipal());
    // The certificate's string with the sessions of another, and another
    // string in the certificate's session.
    Principal otherSession(fx.principalText.c_str(), "Test Domain CA", fx.domainText.c_str(),
                           me->getSesn() + 1);
    // Same session number as the certificate's principal but a different string, the mirror image
    // of otherSession, where just the session number differs. The two show that both parts are
    // compared.
    Principal otherString("1,`mallory,tok,g1`mallory@prod,tok,Administrators`", "Test Domain CA",
                          fx.domainText.c_str(), me->getSesn());
    // The rows expect status 23 throughout. The execute row shows that a refusal uses the error
    // code belonging to the request, and the null row that a missing principal is refused too.
    struct Case {
        const Principal* principal;
        bool execute;
        int answer;
    } cases[] = {
        {&otherSession, false, P::M_ERROR_REPLY},
        {&otherString, false, P::M_ERROR_REPLY},
        {&otherString, true, P::M_EXEC_ERROR_REPLY},
        {nullptr, false, P::M_ERROR_REPLY},
    };
    long long id = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(c->send(k.execute ? executeRequest(id, k.principal, "x")
                                      : resolveRequest(id, k.principal)));
        Item it = c->nextFrame(3000);
        ASSERT_EQ(k.answer, it.type);
        Message m(it.payload.data(), it.payload.size());
        EXPECT_EQ(id, idOf(m));
        int status = 0;
        ASSERT_EQ(0, m.readInt32(status));
        EXPECT_EQ(23, status);
        id++;
    }
    // By now the four refusals have been read, so a handler that ran for one of them instead of
    // the check would have shown as a missing answer or a count above 0.
    EXPECT_EQ(0, handled.load());
    // The certificate's own principal reaches the handler.
    ASSERT_TRUE(c->send(resolveRequest(id, me.get())));
    // No answer will come to wait for, because the handler sends none, so the test watches the
    // peer instead. Five is the four refused requests plus this one.
    ASSERT_TRUE(peer.waitSeen(5, 10000));
    // Being recorded and being handled are separate moments, so the count is polled too, for up to
    // 1000 times 10 ms, that is ten seconds.
    for (int i = 0; i < 1000 && handled == 0; i++) usleep(10000);
    EXPECT_EQ(1, handled.load());
    // id is 104 here, the accepted request; 100 to 103 must be marked as refused.
    for (const dirpeer::Seen& s : peer.seen()) EXPECT_EQ(s.id != id, s.refused);
}

TEST(DirPeerTest, PartialSearchWaitsForEachAcknowledgement) {
    Peer peer(options());
    // Seven entries, delivered to this client in three parts.
    peer.setSearch(7, 3);
    auto c = connected(peer);
    ASSERT_TRUE(c);
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject parent("root", nullptr);
    DirNameEntry component("asset");
    ASSERT_TRUE(c->send(DM::search(nullptr, 9, me.get(), &parent, &component, "*", nullptr)));

    // Collects across the parts: readSearchPartialReply adds to it on each pass, and the names are
    // compared after the loop, which also fixes their order.
    DirectoryEnumeration all;
    int parts = 0;
    bool last = false;
    while (!last) {
        Item it = c->nextFrame(3000);
        ASSERT_EQ(P::M_SEARCH_PARTIAL_REPLY, it.type);
        parts++;
        Message m(it.payload.data(), it.payload.size());
        EXPECT_EQ(9, idOf(m));
        ASSERT_EQ(0, DM::readSearchPartialReply(&m, &all, last));
        // No further part comes before the acknowledgement.
        if (!last) {
            // 200 ms of silence show that the peer is holding the next part back. The
            // acknowledgement then carries the id of the search, 9, so the peer can tell which one
            // to continue.
            EXPECT_EQ(Item::Timeout, c->nextFrame(200).kind);
            ASSERT_TRUE(c->send(DM::partialReplyOk(nullptr, 9)));
        }
        // Ends the loop if the peer keeps sending parts without marking one as the last.
        ASSERT_LE(parts, 3);
    }
    EXPECT_EQ(3, parts);
    std::vector<std::string> names;
    while (all.next()) names.push_back(all.getName()->getStringAttributeValue("id"));
    EXPECT_EQ((std::vector<std::string>{"entry0", "entry1", "entry2", "entry3", "entry4",
                                        "entry5", "entry6"}),
              names);

    // The relayed no-partial form gets one whole reply.
    ASSERT_TRUE(c->send(DM::search("a1", 10, me.get(), &parent, &component, "*", nullptr)));
    Item whole = c->nextFrame(3000);
    ASSERT_EQ(P::M_SEARCH_REPLY, whole.type);
    Message w(whole.payload.data(), whole.payload.size());
    EXPECT_EQ(10, idOf(w));
    DirectoryEnumeration one;
    ASSERT_EQ(0, DM::readSearchReply(&w, &one));
    EXPECT_EQ(7, one.getCount());
}

TEST(DirPeerTest, ListenerPushFollowsTheOpenReply) {
    Peer peer(options());
    auto c = connected(peer);
    ASSERT_TRUE(c);
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject object("root", nullptr);
    DirNameEntry entry("asset");
    // Both rounds share one connection, and listener 11 is still open when 12 is added. A push
    // meant for 12 must therefore reach one listener and not both.
    for (bool batches : {false, true}) {
        SCOPED_TRACE(batches);
        int listener = batches ? 12 : 11;
        ASSERT_TRUE(c->send(DM::openListener(nullptr, listener, me.get(), &object, &entry, batches)));
        Item open = c->nextFrame(3000);
        ASSERT_EQ(P::M_OPEN_LISTENER_REPLY, open.type);
        Message o(open.payload.data(), open.payload.size());
        EXPECT_EQ(listener, idOf(o));

        // The return value is the number of listeners reached. It is 1 here, 0 for the unopened id
        // 99 at the end, and one per client in the stress test.
        EXPECT_EQ(1, peer.pushChange(listener, P::kModified, "asset"));
        Item push = c->nextFrame(3000);
        ASSERT_EQ(batches ? P::M_LISTENER_UPDATE2 : P::M_LISTENER_UPDATE, push.type);
        Message m(push.payload.data(), push.payload.size());
        // A push answers no request, so its id field is 0. The listener it belongs to is named in
        // the body.
        EXPECT_EQ(0, idOf(m));
        // count starts at 1 because the single form carries no count, which lets the check below
        // serve both forms. kind starts at -1 so that a value never written would be noticed.
        int id = 0, kind = -1, count = 1;
        DirNameEntry* e = nullptr;
        Attributes* a = nullptr;
        Acl* l = nullptr;
        if (batches) {
            // The batch form is read in two steps: a header with listener, kind and count, then
            // one readChange per change. Here there is a single change.
            ASSERT_EQ(0, DM::readListenerUpdate2(&m, id, kind, count));
            ASSERT_EQ(0, DM::readChange(&m, &e, &a, &l));
        } else {
            ASSERT_EQ(0, DM::readListenerUpdate(&m, id, kind, &e, &a, &l));
        }
        EXPECT_EQ(listener, id);
        EXPECT_EQ(P::kModified, kind);
        EXPECT_EQ(1, count);
        ASSERT_TRUE(e);
        EXPECT_STREQ("asset", e->getClassName());
        // The three objects belong to the caller after reading. A part that was not sent is still
        // null, which delete accepts.
        delete e;
        delete a;
        delete l;
    }
    EXPECT_EQ(0, peer.pushChange(99, P::kAdded, "asset"));
}

TEST(DirPeerTest, ClientCertificateIsRequiredAndVerified) {
    Peer peer(options());
    const certs::Fixture& fx = certs::get();
    // No certificate, one issued by another authority, and a self-signed one.
    const certs::Pair* pairs[] = {nullptr, &fx.otherCaLeaf, &fx.selfSigned};
    int failures = 0;
    for (const certs::Pair* pair : pairs) {
        Client c;
        // TLS 1.2: the server's refusal ends the client's handshake.
        bool open = c.open(peer.port(), pair ? pair->cert : nullptr, pair ? pair->key : nullptr);
        // If the client got through its handshake after all, it must at least receive no frame.
        if (open) {
            EXPECT_NE(Item::Frame, c.next(1000).kind);
        }
        failures++;
    }
    // The peer counts a failure on its own side, possibly after the client has given up, so the
    // test polls for up to 1000 times 20 ms, or 20 seconds. The exact comparison afterwards also
    // catches counting too many.
    for (int i = 0; i < 1000 && peer.handshakeFailures() < failures; i++) usleep(20000);
    EXPECT_EQ(failures, peer.handshakeFailures());
    EXPECT_EQ(0, peer.accepted());
}

TEST(DirPeerTest, IdentityChoosesThePresentedKey) {
    // Given a null pointer, EVP_PKEY_get_bn_param allocates the number and the caller must free
    // it, hence the deleter. If the lookup fails the pointer stays null, which BN_free accepts.
    auto bn = [](EVP_PKEY* k, const char* name) {
        BIGNUM* v = nullptr;
        EVP_PKEY_get_bn_param(k, name, &v);
        return std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>(v, BN_free);
    };
    Peer onFile(options(Identity::KeyOnFile));
    // Borrowed from the certificate and not to be freed; it remains valid while onFile exists.
    EVP_PKEY* fileKey = X509_get0_pubkey(onFile.certificate());
    Peer other(options(Identity::OtherExponent));
    EVP_PKEY* otherKey = X509_get0_pubkey(other.certificate());
    // Both peers share the process's key on file.
    EXPECT_EQ(onFile.keyOnFilePem(), other.keyOnFilePem());
    // The moduli are equal and the exponents differ, so a client comparing only the modulus could
    // not tell the presented key from the one on file.
    EXPECT_EQ(0, BN_cmp(bn(fileKey, OSSL_PKEY_PARAM_RSA_N).get(),
                        bn(otherKey, OSSL_PKEY_PARAM_RSA_N).get()));
    EXPECT_NE(0, BN_cmp(bn(fileKey, OSSL_PKEY_PARAM_RSA_E).get(),
                        bn(otherKey, OSSL_PKEY_PARAM_RSA_E).get()));
    // The other exponent's key still works: a client completes the handshake.
    EXPECT_TRUE(connected(other));

    Peer ec(options(Identity::Ec));
    EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(X509_get0_pubkey(ec.certificate())));
    EXPECT_TRUE(connected(ec));

    Peer none(options(Identity::None));
    EXPECT_EQ(nullptr, none.certificate());
    // An ordinary client offers no anonymous suite.
    Client c;
    EXPECT_FALSE(c.open(none.port(), certs::get().principal.cert, certs::get().principal.key));
}

TEST(DirPeerTest, FaultsEndTheExchangeAsTheySay) {
    std::unique_ptr<Principal> me(certificatePrincipal());
    struct Case {
        const char* name;
        Fault fault;
        int delayMs;
    } cases[] = {
        {"silent", Fault::Silent, 0},     {"close", Fault::Close, 0},
        {"reset", Fault::Reset, 0},       {"late", Fault::Late, 300},
        {"undecodable", Fault::Undecodable, 0}, {"huge", Fault::HugeCount, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new peer for each row, so faults and recorded requests of one case do not carry over
        // into the next.
        Peer peer(options());
        // The fault is tied to the resolve request, so the handshake in connected() still goes
        // through normally.
        peer.setFault(P::M_RESOLVE, k.fault, k.delayMs);
        auto c = connected(peer);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(resolveRequest(40, me.get())));
        // next() and not nextFrame(), because closing is announced by a control byte that
        // nextFrame() would skip. The silent case has to sit out its whole wait, so it gets a
        // shorter one; 3000 ms leaves room for the 300 ms delay of the late case.
        Item it = c->next(k.fault == Fault::Silent ? 500 : 3000);
        switch (k.fault) {
            case Fault::Silent:
                EXPECT_EQ(Item::Timeout, it.kind);
                // The request did reach the peer, so the silence was its doing and not a lost
                // message.
                EXPECT_TRUE(peer.waitSeen(1, 10000));
                break;
            case Fault::Close:
                ASSERT_EQ(Item::Control, it.kind);
                // Byte 4 comes first, and then the session ends.
                EXPECT_EQ(4, it.code);
                it = c->next(3000);
                EXPECT_TRUE(it.kind == Item::Eof || it.kind == Item::Error);
                break;
            case Fault::Reset:
                EXPECT_EQ(Item::Error, it.kind);
                // A TCP reset gives no TLS close message, so it shows as Error with this errno.
                EXPECT_EQ(ECONNRESET, c->lastErrno());
                break;
            case Fault::Late:
            case Fault::Undecodable: {
                // Both faults deliver a frame with the right type and the right id. They differ in
                // the object alone, which decodes for the late answer and fails for the
                // undecodable one.
                ASSERT_EQ(Item::Frame, it.kind);
                ASSERT_EQ(P::M_RESOLVE_REPLY, it.type);
                Message m(it.payload.data(), it.payload.size());
                EXPECT_EQ(40, idOf(m));
                Translatable* t = nullptr;
                int rc = m.readObject(kIdDirectoryObject, &t);
                delete t;
                if (k.fault == Fault::Late) {
                    EXPECT_EQ(0, rc);
                } else {
                    EXPECT_NE(0, rc);
                }
                break;
            }
            case Fault::HugeCount:
                ASSERT_EQ(Item::Frame, it.kind);
                // Far above the 1 MiB limit in parse(), so the frame is handed on without its
                // announced payload.
                EXPECT_EQ(0x4FFFFFFFu, it.announced);
                break;
            default:
                break;
        }
    }
}

TEST(DirPeerTest, ForeignIdsArriveOnAnotherConnection) {
    Peer peer(options());
    peer.setFault(P::M_RESOLVE, Fault::ForeignIds);
    auto a = connected(peer);
    // The second connection has to exist before the request goes out, since the answer is diverted
    // to it.
    auto b = connected(peer);
    ASSERT_TRUE(a && b);
    std::unique_ptr<Principal> me(certificatePrincipal());
    ASSERT_TRUE(a->send(resolveRequest(61, me.get())));
    Item onB = b->nextFrame(3000);
    ASSERT_EQ(P::M_RESOLVE_REPLY, onB.type);
    Message m(onB.payload.data(), onB.payload.size());
    // The id is the one a sent, though b never asked for anything.
    EXPECT_EQ(61, idOf(m));
    EXPECT_EQ(Item::Timeout, a->nextFrame(200).kind);
}

TEST(DirPeerTest, HugeListenerBatchCount) {
    Peer peer(options());
    // This fault is tied to a push and not to a request, so opening the listener still gets its
    // normal reply.
    peer.setFault(P::M_LISTENER_UPDATE2, Fault::HugeCount);
    auto c = connected(peer);
    ASSERT_TRUE(c);
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject object("root", nullptr);
    DirNameEntry entry("asset");
    ASSERT_TRUE(c->send(DM::openListener(nullptr, 3, me.get(), &object, &entry, true)));
    ASSERT_EQ(P::M_OPEN_LISTENER_REPLY, c->nextFrame(3000).type);
    ASSERT_EQ(1, peer.pushChange(3, P::kAdded, "asset"));
    Item push = c->nextFrame(3000);
    ASSERT_EQ(P::M_LISTENER_UPDATE2, push.type);
    Message m(push.payload.data(), push.payload.size());
    EXPECT_EQ(0, idOf(m));
    int id = 0, kind = 0, count = 0;
    ASSERT_EQ(0, DM::readListenerUpdate2(&m, id, kind, count));
    // One change was pushed, yet the header claims 0x7FFFFFFF, the largest signed 32-bit value.
    // Only the header is read here, since the changes it promises are not there.
    EXPECT_EQ(0x7FFFFFFF, count);
}

// A relay checks the requester, forwards under an id of its own and gives the
// requester's id back in every answer; the agent sees only the relay's ids.
TEST(DirPeerTest, RelaySubstitutesAndRestoresTheRequestId) {
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted);
        Peer::Options ao = options();
        ao.role = dirpeer::Role::Agent;
        ao.trustRelays = trusted;
        // The agent is created before the relay, which needs its port, and so it is also destroyed
        // after it.
        Peer agent(ao);
        Peer::Options ro = options();
        ro.role = dirpeer::Role::Relay;
        Peer relay(ro);
        relay.addUpstream("a1", agent.port());
        auto c = connected(relay);
        ASSERT_TRUE(c);
        std::unique_ptr<Principal> me(certificatePrincipal());
        ASSERT_TRUE(c->send(resolveRequest(501, me.get(), "a1")));
        Item it = c->nextFrame(5000);
        Message m(it.payload.data(), it.payload.size());
        if (!trusted) {
            // An agent that takes nobody's word compares the principal with the
            // relay's certificate and refuses; the refusal still finds the
            // requester.
            ASSERT_EQ(P::M_ERROR_REPLY, it.type);
            EXPECT_EQ(501, idOf(m));
            int status = 0;
            ASSERT_EQ(0, m.readInt32(status));
            EXPECT_EQ(23, status);
            // The remaining steps need an agent that accepts the relay's word for the requester.
            continue;
        }
        ASSERT_EQ(P::M_RESOLVE_REPLY, it.type);
        EXPECT_EQ(501, idOf(m));

        DirectoryObject target("target", nullptr);
        ASSERT_TRUE(c->send(DM::execute("a1", 502, me.get(), &target, "op", 0, nullptr)));
        Item update = c->nextFrame(5000);
        Item result = c->nextFrame(5000);
        ASSERT_EQ(P::M_EXECUTE_UPDATE, update.type);
        ASSERT_EQ(P::M_EXECUTE_REPLY, result.type);
        Message u(update.payload.data(), update.payload.size());
        Message r(result.payload.data(), result.payload.size());
        EXPECT_EQ(502, idOf(u));
        EXPECT_EQ(502, idOf(r));

        // A partial search with an endpoint (10081): the parts come back under the
        // requester's id and its acknowledgement (10044) reaches the agent under
        // the relay's.
        agent.setSearch(4, 2);
        Endpoint endpoint;
        DirectoryObject parent("root", nullptr);
        DirNameEntry component("asset");
        ASSERT_TRUE(
            c->send(DM::search("a1", 504, me.get(), &parent, &component, "*", &endpoint)));
        DirectoryEnumeration entries;
        bool last = false;
        // Both parts come through the relay. The first must not be marked as last and is
        // acknowledged under the requester's own id 504; the second must be.
        for (int part = 0; part < 2; part++) {
            Item it2 = c->nextFrame(5000);
            ASSERT_EQ(P::M_SEARCH_PARTIAL_REPLY, it2.type);
            Message pm(it2.payload.data(), it2.payload.size());
            EXPECT_EQ(504, idOf(pm));
            ASSERT_EQ(0, DM::readSearchPartialReply(&pm, &entries, last));
            EXPECT_EQ(part == 1, last);
            if (!last) {
                ASSERT_TRUE(c->send(DM::partialReplyOk("a1", 504)));
            }
        }
        EXPECT_EQ(4, entries.getCount());

        // Another principal stops at the relay.
        Principal other("1,`mallory,t`m,t`", "Test Domain CA", "PV", me->getSesn());
        // The relay's own check refuses this one, so it must not appear in the agent's record
        // below.
        ASSERT_TRUE(c->send(resolveRequest(503, &other, "a1")));
        Item refused = c->nextFrame(5000);
        ASSERT_EQ(P::M_ERROR_REPLY, refused.type);

        std::vector<dirpeer::Seen> seen = agent.seen();
        // Resolve, execute, search and the acknowledgement; request 503 is missing because it
        // stopped at the relay. The codes lack kRelayOffset, so the agent receives the direct
        // forms.
        ASSERT_EQ(4u, seen.size());
        EXPECT_EQ(P::M_RESOLVE, seen[0].wireCode);
        EXPECT_EQ(P::M_EXECUTE, seen[1].wireCode);
        EXPECT_EQ(P::M_SEARCH_ENDPOINT, seen[2].wireCode);
        EXPECT_EQ(P::M_SEARCH_PARTIAL_REPLY_OK, seen[3].wireCode);
        // The relay must use the same substituted id for the acknowledgement as for the search, or
        // the agent could not match them.
        EXPECT_EQ(seen[2].id, seen[3].id);
        for (const dirpeer::Seen& s : seen) {
            EXPECT_FALSE(s.refused);
            // The requester used ids from 501 to 504, so a value above 1000 cannot be one of them.
            EXPECT_GT(s.id, 1000);  // the relay's ids, never the requester's
        }
    }

    // An agent that cannot be reached: the relay answers 11, not for it.
    int gone = 0;
    {
        // A peer is started just to obtain a port and destroyed at the end of the block, so that
        // nothing of it listens there when the relay tries to connect.
        Peer closed(options());
        gone = closed.port();
    }
    Peer::Options ro = options();
    ro.role = dirpeer::Role::Relay;
    Peer relay(ro);
    relay.addUpstream("a1", gone);
    auto c = connected(relay);
    ASSERT_TRUE(c);
    std::unique_ptr<Principal> me(certificatePrincipal());
    ASSERT_TRUE(c->send(resolveRequest(505, me.get(), "a1")));
    Item it = c->nextFrame(5000);
    ASSERT_EQ(P::M_ERROR_REPLY, it.type);
    Message m(it.payload.data(), it.payload.size());
    EXPECT_EQ(505, idOf(m));
    int status = 0;
    ASSERT_EQ(0, m.readInt32(status));
    EXPECT_EQ(11, status);
}

// What the peer asks of the client goes out on the named connection, and the
// client's answers are recorded with their ids.
TEST(DirPeerTest, PeerSentRequestsAndTheirAnswers) {
    Peer peer(options());
    auto c = connected(peer);
    ASSERT_TRUE(c);
    // Connections are numbered from 1 in this test: with one client, sending to number 2 reports
    // false and sending to 1 succeeds.
    EXPECT_FALSE(peer.send(2, Peer::alertClear("x")));
    ASSERT_TRUE(peer.send(1, Peer::verifyCert(8, certs::certPem(certs::get().leaf.cert))));
    Item it = c->nextFrame(3000);
    ASSERT_EQ(P::M_VERIFY_CERT, it.type);
    Message m(it.payload.data(), it.payload.size());
    EXPECT_EQ(8, idOf(m));
    size_t length = 0;
    char* pem = nullptr;
    ASSERT_EQ(0, DM::readVerifyCert(&m, length, &pem));
    // rfind with position 0 can match only at the beginning, so 0 means that the text starts with
    // this line. The length is passed along so the string does not depend on a terminating zero.
    EXPECT_EQ(0, std::string(pem, length).rfind("-----BEGIN CERTIFICATE-----", 0));
    // The buffer was allocated by the message code and is released by its counterpart, not by
    // delete or free.
    MessageBase::freeBytes(pem);

    ASSERT_TRUE(c->send(DM::verifyCertReply(8, true)));
    ASSERT_TRUE(c->send(DM::ciAck("d", "c", "a")));
    ASSERT_TRUE(peer.waitSeen(2, 10000));
    std::vector<dirpeer::Seen> seen = peer.seen();
    EXPECT_EQ(P::M_VERIFY_CERT_REPLY, seen[0].wireCode);
    EXPECT_EQ(8, seen[0].id);
    EXPECT_EQ(P::M_CI_ACK, seen[1].wireCode);
    // The acknowledgement carries no request id and is recorded with 0.
    EXPECT_EQ(0, seen[1].id);
}

// An agent's call-home: the peer dials, announces its type, and answers the
// requests the server sends on that connection, whatever principal they
// carry (the server speaks for its requesters). A server that refuses the
// type leaves no typed call-home.
TEST(DirPeerTest, CallHomeAnswersTheServersRequests) {
    Peer peer(options());
    const certs::Fixture& fx = certs::get();
    // The same peer serves both rounds. The second expects a count of 0 after the first saw 1, so
    // the count must drop again once the taken connection is gone.
    for (bool take : {true, false}) {
        SCOPED_TRACE(take ? "taken" : "refused");
        connfix::RawListener l;
        ASSERT_NE(0, peer.callHome(l.port()));
        int fd = l.acceptFd(3000);
        ASSERT_GE(fd, 0);
        // The test plays the TLS server here although the peer normally does, since this time the
        // peer is the one that dials.
        auto server = connfix::RawPeer::accept(fd, fx.leaf);
        ASSERT_TRUE(server->ok());
        // Ten bytes are the announcement that sendType() would build without its timing byte: code
        // 12, four bytes of type, a zero byte and four bytes of version.
        std::string hello = server->read(10, 3000);
        ASSERT_EQ(10u, hello.size());
        EXPECT_EQ(12, hello[0]);
        EXPECT_EQ(448u, get32(hello, 1));
        if (!take) {
            // Byte 6 is the refusal that the peer itself sends to an unknown connection type.
            ASSERT_TRUE(server->write(std::string(1, '\x06')));
            EXPECT_TRUE(server->closedWithin(3000));
            EXPECT_EQ(0, peer.callHomesTyped());
            continue;
        }
        // The length 5 is needed because the literal contains zero bytes; without it the string
        // would end after the first byte and the version would be missing.
        ASSERT_TRUE(server->write(std::string("\x09\0\0\0\x02", 5)));
        // Not the peer's own certificate's principal.
        Principal requester("1,`someone,t`someone@prod,t`", "d", "s", 0);
        // The frame is put together by hand as in Client::send, since this end of the connection
        // is a RawPeer. The message remains owned here because its type is still needed for the
        // header.
        std::unique_ptr<Message> m(executeRequest(41, &requester, "ping"));
        std::string payload;
        bool first = true;
        for (auto* b = m->_firstBuffer; b; b = b->_next) {
            size_t skip = first ? 9 : 0;
            first = false;
            payload.append(b->_data + skip, b->_used - skip);
        }
        std::string f(1, '\x03');
        put32(f, static_cast<uint32_t>(payload.size()));
        put32(f, static_cast<uint32_t>(m->getType()));
        ASSERT_TRUE(server->write(f + payload));
        // Frames up to the result; heartbeats and the timing echo skipped.
        std::vector<int> types;
        std::string in;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((types.empty() || types.back() != P::M_EXECUTE_REPLY) &&
               std::chrono::steady_clock::now() < until) {
            in += server->read(1, 200);
            while (!in.empty() && in[0] != 3) in.erase(0, 1);
            // Goes on reading until header and payload are complete. A frame of 20 payload bytes
            // needs 29 bytes in the buffer. Whole frames are removed at once below, so the search
            // for byte 3 starts at an item boundary and not inside a payload.
            if (in.size() < 9 || in.size() < 9 + get32(in, 1)) continue;
            size_t n = get32(in, 1);
            types.push_back(static_cast<int>(get32(in, 5)));
            Message reply(in.data() + 9, n);
            EXPECT_EQ(41, idOf(reply));
            in.erase(0, 9 + n);
        }
        // Comparing the whole list checks the order too, and that no other frame came between.
        EXPECT_EQ((std::vector<int>{P::M_EXECUTE_UPDATE, P::M_EXECUTE_REPLY}), types);
        EXPECT_EQ(1, peer.callHomesTyped());
        std::vector<dirpeer::Seen> seen = peer.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_FALSE(seen.back().refused);
    }
}

// The system's own client connection completes against the peer and gets the
// domain attributes answer: both ends agree on the control bytes and frames
// though neither shares the other's code for them.
TEST(DirPeerTest, SystemConnectionTalksToThePeer) {
    Peer peer(options());
    connfix::RecordingListener listener;
    const certs::Fixture& fx = certs::get();
    std::string port = std::to_string(peer.port());
    Connection* c = Connection::create("127.0.0.1", port.c_str(), fx.principal.cert,
                                       fx.principal.key, 448);
    ASSERT_NE(nullptr, c);
    // Listener and type version are set before connect(), as the connection announces them and
    // reports its events from then on. 448 and 2 are the values that Client::handshake uses.
    c->_listener = &listener;
    c->_typeVer = 2;
    c->_typeV2 = true;
    ASSERT_EQ(0, c->connect());
    // connect() returning 0 does not mean that the handshake is over, so the test waits for the
    // event before it sends.
    ASSERT_TRUE(listener.waitEvent("complete", 5000));
    ASSERT_EQ(0, c->send(DM::domainAttributesRequest()));
    ASSERT_TRUE(listener.waitPrefix("recv:40:", 5000));
    EXPECT_TRUE(peer.waitCode(P::M_DOMAIN_ATTRIBUTES, 10000));
    // Destroyed explicitly while listener and peer still exist, because the connection holds a
    // pointer to the listener.
    Connection::destroy(c);
}

// The peer as a process of its own, as the end-to-end runs start it.
TEST(DirPeerTest, HelperProgramServesAsAPeer) {
    const certs::Fixture& fx = certs::get();
    std::string caCert = certs::writePemFile(fx.ca.cert);
    std::string keyPath = certs::heldFile(certs::keyPem(fx.ca.key));
    ASSERT_FALSE(keyPath.empty());
    // The program writes its public key here; gone however the test ends.
    std::string scratch = (std::filesystem::temp_directory_path() / "dirpeer.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so scratch holds the real directory name from
    // here on.
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    // The unique_ptr serves as a scope guard: it points to the local string, and its deleter
    // removes the directory instead of freeing memory. It must be declared after scratch, so that
    // it runs while the string still exists.
    std::unique_ptr<std::string, void (*)(std::string*)> removeScratch(
        &scratch, [](std::string* dir) { std::filesystem::remove_all(*dir); });
    std::string keyOut = scratch + "/key.pub";

    int toChild[2], fromChild[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(fromChild));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        // The child must drop its copy of the write end. Otherwise its own copy would keep the
        // pipe open, and it would not see the end of its input when the parent closes the other
        // one.
        close(toChild[1]);
        close(fromChild[0]);
        execl(VANTREL_HELPER_DIRPEER, VANTREL_HELPER_DIRPEER, caCert.c_str(), keyPath.c_str(),
              "agent", "key", keyOut.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit skips the exit handlers and buffers copied from
        // the parent, and 127 makes the final status check fail.
        _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy closed, the pipe ends when the child does, so a program that dies
    // early gives an end of file and not an endless read.
    close(fromChild[1]);
    std::string line = netfix::readLine(fromChild[0]);
    int port = 0;
    // Expects a line such as "port 40123" and takes 40123 from it. The line itself is printed if
    // the format does not match.
    ASSERT_EQ(1, sscanf(line.c_str(), "port %d", &port)) << line;

    Client c;
    ASSERT_TRUE(c.open(port, fx.principal.cert, fx.principal.key));
    ASSERT_TRUE(c.handshake());
    std::unique_ptr<Principal> me(certificatePrincipal());
    ASSERT_TRUE(c.send(resolveRequest(3, me.get())));
    Item it = c.nextFrame(5000);
    EXPECT_EQ(P::M_RESOLVE_REPLY, it.type);
    std::ifstream keyFile(keyOut);
    std::string firstLine;
    std::getline(keyFile, firstLine);
    EXPECT_EQ("-----BEGIN PUBLIC KEY-----", firstLine);

    // Closing its input ends it.
    close(toChild[1]);
    int status = 0;
    // Polls up to 200 times at 50 ms, or ten seconds. When the child has ended, waitpid returns
    // its pid, collects it and stores the status, and the loop stops.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(50000);
    // If the loop already collected the child, this call returns -1 and leaves status as it was,
    // so the else branch judges the stored value. 0 means that the child is still running.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        // Collects the killed child so that no zombie is left behind.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the peer program did not end";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(fromChild[0]);
}

}  // namespace

namespace {

// Several clients at once, pushes and sends from the test's thread, and the
// peer destroyed while connections are still open: no request is lost or
// answered on the wrong connection, and shutdown joins every thread.
TEST(DirPeerStressTest, ConcurrentClientsPushesAndShutdown) {
    auto peer = std::make_unique<Peer>(options());
    constexpr int kClients = 4;
    constexpr int kRounds = 15;
    std::vector<std::unique_ptr<Client>> clients;
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject object("root", nullptr);
    DirNameEntry entry("asset");
    for (int i = 0; i < kClients; i++) {
        clients.push_back(connected(*peer));
        ASSERT_TRUE(clients.back());
        // The four clients use the same listener id, 1, on separate connections. That is why one
        // push addressed to id 1 reaches all of them.
        ASSERT_TRUE(clients.back()->send(
            DM::openListener(nullptr, 1, me.get(), &object, &entry, false)));
        ASSERT_EQ(P::M_OPEN_LISTENER_REPLY, clients.back()->nextFrame(3000).type);
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
        // i is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go away.
        threads.emplace_back([&, i] {
            // A principal of its own for each thread, hiding the outer one, so the threads do not
            // share it.
            std::unique_ptr<Principal> me(certificatePrincipal());
            Client& c = *clients[i];
            for (int r = 0; r < kRounds; r++) {
                // Ids differ between clients as well as rounds: client 2 in round 3 uses 2004. An
                // answer delivered on the wrong connection therefore cannot match.
                long long id = i * 1000 + r + 1;
                bool execute = r % 2 == 1;
                if (!c.send(execute ? executeRequest(id, me.get(), "x") : resolveRequest(id, me.get())))
                    return;
                // Listener pushes may come in between; the answer ends the round.
                for (;;) {
                    Item it = c.nextFrame(5000);
                    // Leaves the thread without a failure of its own; the missing answers show in
                    // the final count.
                    if (it.kind != Item::Frame) return;
                    if (it.type == P::M_LISTENER_UPDATE || it.type == P::M_EXECUTE_UPDATE) continue;
                    Message m(it.payload.data(), it.payload.size());
                    long long got = -1;
                    if (m.readInt64(got) == 0 && got == id) answered++;
                    break;
                }
            }
        });
    }
    for (int i = 0; i < 20; i++) {
        // The count must stay at four while requests are being answered on the same connections.
        EXPECT_EQ(kClients, peer->pushChange(1, P::kAdded, "asset"));
        // The result is dropped; the call is there to read the peer's record while its connections
        // are adding to it.
        peer->seen();
        usleep(2000);
    }
    for (auto& t : threads) t.join();
    // Four clients with 15 rounds make 60 answers: per client eight resolves and seven executes,
    // as the odd rounds execute.
    EXPECT_EQ(kClients * kRounds, answered.load());
    // The clients are still connected at this point, since their vector is destroyed only when the
    // test returns.
    peer.reset();
}

}  // namespace
