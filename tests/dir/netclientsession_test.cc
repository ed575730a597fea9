// The whole system at work between two processes' worth of code: a client
// session, made the way the host makes one, reaches the test peer (playing
// the domain server) over mutually authenticated loopback TLS through the real
// network provider, and resolves, searches and executes there.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/runtimestart.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/enumeration.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

bool eventually(const std::function<bool()>& ok, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(5000);
    }
    return true;
}

std::unique_ptr<DirName> nameOf(const char* text) {
    int status = 0;
    std::unique_ptr<DirName> name(DirName::createFromString(text, &status));
    EXPECT_NE(name, nullptr) << text << ": " << status;
    return name;
}

TEST(NetClientSessionTest, SessionResolvesSearchesAndExecutesAgainstTheDomainServer) {
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    registerNetClientFactories();

    // The domain server: the peer, signed by the domain CA like the client.
    const certs::Fixture& fx = certs::get();
    dirpeer::Peer::Options o;
    o.caCert = fx.ca.cert;
    o.caKey = fx.ca.key;
    o.serverVersion = 2;
    dirpeer::Peer server(o);
    ASSERT_NE(0, server.port());

    // The installation trusts the domain CA: the login's principal is read
    // from its verified certificate, and the server's chain is checked.
    Connection::setTrustFile(fx.caFile.c_str());
    // A client login: the session takes its certificate and key.
    X509_up_ref(fx.principal.cert);
    EVP_PKEY_up_ref(fx.principal.key);
    int status = 0;
    std::string port = std::to_string(server.port());
    Directory* session = Directory::startClientDirectoryService(
        nullptr, "127.0.0.1", port.c_str(), fx.principal.cert, fx.principal.key, &status);
    ASSERT_NE(nullptr, session) << status;
    // A search waits for the connection, then travels and comes back whole.
    std::unique_ptr<DirName> assets = nameOf("/asset:");
    DirectoryEnumeration* found = session->search(assets.get(), "*", &status);
    ASSERT_NE(nullptr, found) << status;
    EXPECT_EQ(3, found->getCount());
    delete found;

    // An execute resolves its target remotely, then runs there: progress,
    // then the result ("operation/argument count" from the peer).
    Any arg("x");
    Any* args[] = {&arg, nullptr};
    std::unique_ptr<DirName> target = nameOf("/asset:id=\"1\"");
    FutureResult* fr = session->execute(target.get(), nullptr, "doIt", args);
    ASSERT_NE(nullptr, fr);
    auto complete = [fr] {
        fr->_waitBlock.lock();
        bool c = fr->_complete;
        fr->_waitBlock.unlock();
        return c;
    };
    ASSERT_TRUE(eventually(complete));
    fr->_waitBlock.lock();
    int code = fr->_errorCode;
    std::string result = fr->_result && fr->_result->getString() ? fr->_result->getString() : "";
    fr->_waitBlock.unlock();
    EXPECT_EQ(0, code);
    EXPECT_EQ("doIt/1", result);
    FutureResult::destroy(fr);

    // The server saw both requests, each with this login's principal, none refused.
    bool sawResolve = false, sawExecute = false;
    for (const dirpeer::Seen& s : server.seen()) {
        EXPECT_FALSE(s.refused) << s.wireCode;
        sawResolve |= s.wireCode == 1;
        sawExecute |= s.wireCode == 6;
    }
    EXPECT_TRUE(sawResolve);
    EXPECT_TRUE(sawExecute);
    Directory::dispose(session);
    Connection::setTrustFile(nullptr);
    // Stops the connection and directory-provider threads as the host does.
    vantrel_close();
}

}  // namespace
