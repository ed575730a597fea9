// Feeds the connection control protocol on both sides with arbitrary bytes.
//
// A client and an accepted connection complete a real TLS handshake over a
// memory BIO pair (no sockets, no coms thread: the fuzzing thread stands in for
// it). The first input's handshake is a full one; later ones resume its
// session, so an input costs no key exchange or signature (the full
// handshake was nine tenths of an input's time). They resume by session id
// from the server's cache, not by ticket: a ticket is decoded anew each time,
// peer certificate and key included, and that decode was two fifths of an
// input's time. The input is then a list of
// operations: inject bytes into one side's TLS stream as if its peer had sent
// them, send a framed message, or fire a heartbeat, after each of which both
// sides read what they were sent. Both parse the other's answers as well as
// the injected bytes. Run with -max_len=4096 (fuzz/conn_control_fuzz.options):
// an operation carries at most 255 bytes, so that is a dozen or more of them.
//
// Input: repeated [op][len][len bytes]. op & 3: 0 inject towards the server,
// 1 towards the client, 2 the client sends a message of the bytes, 3 both
// heartbeats tick. The first byte sets the client's type version and flags.

#include <openssl/ssl.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "coms/comsthread.h"
#include "coms/connection.h"
#include "coms/connector.h"
#include "coms/tlsutil.h"
#include "runtime/log.h"
#include "tests/support/certfixture.h"

struct ConnectionFuzzAccess {
    static void wire(Connection* c, SSL* ssl, int mode) {
        c->_ssl = ssl;
        c->_mode = mode;
        SSL_set_info_callback(ssl, _state_callback);
        SSL_set_app_data(ssl, c);
        c->createEvents();
    }
    static void makeServer(Connection* c, Connector* connector) {
        c->_connector = connector;
        snprintf(c->_name, sizeof c->_name, "S-fuzz");
    }
    static void pump(Connection* c) {
        if (c->_deleted || c->_cleanupCalled) return;
        c->runMode(false);
        if (!c->_cleanupCalled && c->_writeHead) c->processWriteQueue();
    }
    // What the coms thread's poll would wake the connection for: bytes to
    // read, decrypted or held ones waiting, or queued output with room to go.
    static bool ready(Connection* c) {
        if (c->_deleted || c->_cleanupCalled || !c->_ssl) return false;
        if (c->_writeHead && BIO_ctrl_get_write_guarantee(SSL_get_wbio(c->_ssl)) > 0) return true;
        if (c->_readHeld) return false;
        return c->_heldEnd > c->_heldPos || SSL_pending(c->_ssl) > 0 ||
               BIO_ctrl_pending(SSL_get_rbio(c->_ssl)) > 0;
    }
    static void heartbeat(Connection* c) {
        if (!c->_cleanupCalled) c->onHeartbeat();
    }
    static SSL* ssl(Connection* c) { return c->_ssl; }
    static bool done(Connection* c) { return c->_cleanupCalled; }
    static void send(Connection* c, Message* m) {
        c->addLock();
        c->doSend(m);
    }
    static void teardown(Connection* c) {
        for (int i = 0; i < 2 && !c->_deleteQueued; i++) {
            c->addLock();
            c->doDestroy();
        }
    }
};

namespace {

class Listener : public ConnectionListener {
  public:
    int onReceive(Connection*, Message* m) override {
        int v;
        m->readInt32(v);
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}
};

class Accepting : public ConnectorListener {
  public:
    bool newConnection(Connection* c, int type) override {
        c->_listener = &listener;
        return type != 13;
    }
    Listener listener;
};

struct World {
    SSL_CTX* serverCtx;
    SSL_CTX* clientCtx;
    Connector* connector;
    Accepting accepting;
    Listener clientListener;
    // The first full handshake's session as each side saw it, never used by
    // a connection, and the copies in use: an input that ends a connection
    // without a shutdown marks its session not resumable (and the server's
    // is then dropped from its cache), so a fresh copy stands in for it.
    SSL_SESSION* clientSession = nullptr;
    SSL_SESSION* serverSession = nullptr;
    SSL_SESSION* clientLive = nullptr;
    SSL_SESSION* serverLive = nullptr;
};

// Whether *live is still resumable; if not, it is replaced by a copy of pristine.
bool refresh(SSL_SESSION** live, SSL_SESSION* pristine) {
    if (*live && SSL_SESSION_is_resumable(*live)) return false;
    SSL_SESSION_free(*live);
    *live = SSL_SESSION_dup(pristine);
    // The copy keeps the first handshake's time: once the cache's timeout had
    // passed, the server would find it expired and every later input would
    // handshake in full.
    SSL_SESSION_set_time(*live, time(nullptr));
    return true;
}

// Wakes each side while it has something to do, as the coms thread would; a
// side with nothing to read is not called (that was most of the calls).
void settle(Connection* first, Connection* second) {
    for (int i = 0; i < 64; i++) {
        bool any = false;
        for (Connection* c : {first, second}) {
            if (!ConnectionFuzzAccess::ready(c)) continue;
            ConnectionFuzzAccess::pump(c);
            any = true;
        }
        if (!any) return;
    }
}

World* setUp() {
    _debug_coms = 6;
    s_comsAdoptCurrentThread();
    _comsThread = new MainDaemonThread();
    auto* w = new World();
    EVP_PKEY* key = certs::makeEcKey();
    certs::Options o;
    o.cn = "fuzz";
    o.key = key;
    X509* cert = certs::makeCert(o);
    w->serverCtx = SSL_CTX_new(TLS_server_method());
    s_setupTLSContext(w->serverCtx);
    SSL_CTX_set_verify(w->serverCtx, SSL_VERIFY_PEER, verify_callback);
    // Resumption with a verified peer needs a session context.
    static const unsigned char kContext[] = "conn_control_fuzz";
    SSL_CTX_set_session_id_context(w->serverCtx, kContext, sizeof kContext - 1);
    SSL_CTX_set_options(w->serverCtx, SSL_OP_NO_TICKET);
    SSL_CTX_use_certificate(w->serverCtx, cert);
    SSL_CTX_use_PrivateKey(w->serverCtx, key);
    w->clientCtx = SSL_CTX_new(TLS_client_method());
    s_setupTLSContext(w->clientCtx);
    SSL_CTX_set_options(w->clientCtx, SSL_OP_NO_TICKET);
    SSL_CTX_use_certificate(w->clientCtx, cert);
    SSL_CTX_use_PrivateKey(w->clientCtx, key);
    w->connector = new Connector(&w->accepting, nullptr, nullptr, Connector::kNoTLS);
    w->connector->_ctx = w->serverCtx;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* w = setUp();
    if (size < 1) return 0;
    uint8_t setup = data[0];
    data++;
    size--;

    auto* client =
        new Connection("fuzz", "1", nullptr, nullptr, (setup & 0x10) ? 13 : 448, setup & 0x20);
    client->_typeVer = setup & 3;
    client->_typeV2 = (setup & 4) != 0;
    client->_latencyEnabled = (setup & 8) != 0;
    client->_listener = &w->clientListener;
    if (setup & 0x40) client->setTiming(30000, 1000);
    auto* server = new Connection("fuzz", "2", nullptr, nullptr, 0, false);
    ConnectionFuzzAccess::makeServer(server, w->connector);

    SSL* cs = SSL_new(w->clientCtx);
    SSL* ss = SSL_new(w->serverCtx);
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(cs, cb, cb);
    SSL_set_bio(ss, sb, sb);
    SSL_set_connect_state(cs);
    if (w->clientSession) {
        if (refresh(&w->serverLive, w->serverSession)) SSL_CTX_add_session(w->serverCtx, w->serverLive);
        refresh(&w->clientLive, w->clientSession);
        SSL_set_session(cs, w->clientLive);
    }
    SSL_set_accept_state(ss);
    ConnectionFuzzAccess::wire(client, cs, 4);
    ConnectionFuzzAccess::wire(server, ss, 3);
    // The client speaks first; from then on each side answers what it reads.
    ConnectionFuzzAccess::pump(client);
    settle(server, client);
    // Either side may have ended, and freed its SSL, by now.
    if (!w->clientSession && !ConnectionFuzzAccess::done(client) &&
        !ConnectionFuzzAccess::done(server) && SSL_is_init_finished(cs) && SSL_is_init_finished(ss)) {
        w->clientSession = SSL_SESSION_dup(SSL_get0_session(cs));
        w->serverSession = SSL_SESSION_dup(SSL_get0_session(ss));
    }

    size_t at = 0;
    while (at + 2 <= size) {
        int op = data[at] & 3;
        size_t len = data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        const uint8_t* bytes = data + at;
        at += len;
        Connection* from = op == 0 ? client : server;
        switch (op) {
            case 0:
            case 1:
                // Bytes a peer could send: written straight into its TLS stream.
                if (!ConnectionFuzzAccess::done(from) && len)
                    SSL_write(ConnectionFuzzAccess::ssl(from), bytes, static_cast<int>(len));
                break;
            case 2: {
                auto* m = new Message(static_cast<int>(len));
                m->writeBytes(len, reinterpret_cast<const char*>(bytes));
                ConnectionFuzzAccess::send(client, m);
                break;
            }
            case 3:
                ConnectionFuzzAccess::heartbeat(client);
                ConnectionFuzzAccess::heartbeat(server);
                break;
        }
        settle(server, client);
    }
    ConnectionFuzzAccess::teardown(client);
    ConnectionFuzzAccess::teardown(server);
    _comsThread.load()->processLaterList();
    return 0;
}
