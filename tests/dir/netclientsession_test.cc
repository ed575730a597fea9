// The whole system at work between two processes' worth of code: a client
// session, made the way the host makes one, reaches the test peer (playing
// the domain server) over mutually authenticated loopback TLS through the real
// network provider, and resolves, searches and executes there. The same
// with the peer as programs of their own, a relay included, is
// netclientprocess_test.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/runtimestart.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/enumeration.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

TEST(NetClientSessionTest, SessionResolvesSearchesAndExecutesAgainstTheDomainServer) {
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    registerNetClientFactories();

    // The domain server: the peer, its certificate signed by the domain CA
    // like the client's.
    const certs::Fixture& fx = certs::get();
    Peer server(peerOptions());
    ASSERT_NE(0, server.port());

    // The installation trusts the domain CA: the server's chain must verify,
    // and the server reads this login's principal from its certificate.
    Connection::setTrustFile(fx.caFile.c_str());

    // A client login: the session takes the login's certificate and key, and
    // the network provider dials the domain server.
    X509_up_ref(fx.principal.cert);
    EVP_PKEY_up_ref(fx.principal.key);
    int status = 0;
    std::string port = std::to_string(server.port());
    Directory* session = Directory::startClientDirectoryService(
        nullptr, "127.0.0.1", port.c_str(), fx.principal.cert, fx.principal.key, &status);
    ASSERT_NE(nullptr, session) << status;

    // Search: waits for the connection, then the entries come back whole.
    DirectoryEnumeration* found = session->search(nameOf("/asset:").get(), "*", &status);
    ASSERT_NE(nullptr, found) << status;
    EXPECT_EQ(3, found->getCount());
    delete found;

    // Resolve: the name is resolved at the server, then its attributes are
    // fetched there.
    Attributes* attributes = session->getAttributes(nameOf("/asset:id=\"1\"").get(), &status);
    ASSERT_NE(nullptr, attributes) << status;
    EXPECT_STREQ("dirpeer", attributes->getStringAttribute("peer"));
    delete attributes;

    // Execute: runs at the server, reports progress, then its result
    // ("operation/argument count" from the peer) completes the future.
    Any arg("x");
    Any* args[] = {&arg, nullptr};
    FutureResult* fr = session->execute(nameOf("/asset:id=\"1\"").get(), nullptr, "doIt", args);
    ASSERT_NE(nullptr, fr);
    ASSERT_TRUE(completes(fr));
    fr->_waitBlock.lock();
    int code = fr->_errorCode;
    std::string result = fr->_result && fr->_result->getString() ? fr->_result->getString() : "";
    fr->_waitBlock.unlock();
    EXPECT_EQ(0, code);
    EXPECT_EQ("doIt/1", result);
    FutureResult::destroy(fr);

    // The server saw each kind of request carry this login's principal.
    std::set<int> codes;
    for (const dirpeer::Seen& s : server.seen()) {
        EXPECT_FALSE(s.refused) << s.wireCode;
        codes.insert(s.wireCode);
    }
    for (int code : {P::M_SEARCH, P::M_RESOLVE, P::M_GET_ATTRIBUTES, P::M_EXECUTE})
        EXPECT_EQ(1u, codes.count(code)) << code;

    Directory::dispose(session);
    Connection::setTrustFile(nullptr);
    // Stops the connection and directory-provider threads as the host does.
    vantrel_close();
}

}  // namespace
