// Logins per second against the stand-in login server (in-process, over
// loopback TLS 1.2): Directory::authenticate with the password form, from the
// key generation through the request, the issued certificate and its checks
// to the started session, which is disposed again. Sessions share their
// domain's provider, so after the first login no login dials the directory
// service anew; each still makes its own connection of type 333.
//
// Beside it, interleaved in the same run, the floor: a bare RSA 2048 key
// generation loop, the part of a login no implementation avoids. The table's
// "floor" over "ours" is the share of a login's time spent making its key.
// Each login's session and each key are checked.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>

#include <string>

#include "bench/pair.h"
#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "tests/support/certfixture.h"
#include "tests/support/loginserver.h"

namespace {

bool login(loginsrv::LoginServer& server, const std::string& domain) {
    int status = 0;
    Directory* session = Directory::authenticate(domain.c_str(), "127.0.0.1",
                                                 server.portText().c_str(), "alice", "alice-pw",
                                                 nullptr, &status);
    if (session == nullptr) return false;
    bool ok = session->_cert != nullptr && X509_check_private_key(session->_cert, session->_key) == 1;
    Directory::dispose(session);
    return ok;
}

bool generateKey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
    ok = ok && EVP_PKEY_get_bits(key) == 2048;
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

void BM_Login(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    registerNetClientFactories();
    Connection::setTrustFile(certs::get().caFile.c_str());
    loginsrv::LoginServer server;
    std::string domain = "bench" + server.portText() + ".test";
    benchpair::Pair pair(state, "login/password", benchpair::Unit::kItemsPerSecond, 1);
    for (auto _ : state) {
        if (!pair.iteration([&] { return login(server, domain); }, benchpair::Pair::None{},
                            [&] { return generateKey(); }))
            break;
    }
    pair.finish();
    Connection::setTrustFile(nullptr);
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);

}  // namespace
