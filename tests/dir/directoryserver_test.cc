// The server's own session over a provider of the host's. Its own binary:
// the server start leaves the exec-dir thread persistent for the process.

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/execdirthread.h"
#include "object/mesg.h"
#include "runtime/log.h"
#include "tests/support/certfixture.h"

namespace {

// A provider of the host's: local, never in the provider list.
class HostProvider : public DirectorySPI {
  public:
    // Like the operations below, this returns 21 and touches no output argument; the tests need
    // only the provider's address and lifetime.
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*&) override {
        return 21;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char*, DirectoryEnumeration*) override {
        return 21;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override {
        return 21;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 21; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 21; }
};

// Each call makes a new heap object; the first test installs this function as the hook and reads
// the string back through findPrincipal().
Principal* serverPrincipal() {
    return new Principal("1,`server,t`server@prod,t`", "d", "s", 0);
}

int registrations() {
    int n = 0;
    for (auto* e = MessageBase::_xlators; e; e = e->_next) ++n;
    return n;
}

// The session owns one reference of each.
X509* certRef() {
    // The fixture keeps its own reference, so the end of a session does not free the certificate
    // for later starts. Each start therefore needs a new call of certRef() and keyRef().
    X509* x = certs::get().leaf.cert;
    X509_up_ref(x);
    return x;
}
EVP_PKEY* keyRef() {
    EVP_PKEY* k = certs::get().leaf.key;
    EVP_PKEY_up_ref(k);
    return k;
}

TEST(ServerSessionTest, TheServerSessionUsesTheHostsProviderAndKeepsTheThread) {
    Directory::init();
    // Counted after init(), so a start that registered translators again would show as a larger
    // number.
    int before = registrations();
    // The start takes the session's principal from this hook, so it has to be set first.
    _makeServerPrincipal = serverPrincipal;
    HostProvider provider;
    int status = -1;
    Directory* s = Directory::startServerDirectoryService(&provider, certRef(), keyRef(),
                                                          "srv.domain", &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(s->_provider, &provider);
    EXPECT_STREQ(s->_domain, "srv.domain");
    EXPECT_STREQ(s->_root->name, "Dsrv.domain");
    EXPECT_EQ(s->_root->id, nullptr);
    ASSERT_NE(s->findPrincipal(), nullptr);
    EXPECT_STREQ(s->findPrincipal()->getPrincipalString(), "1,`server,t`server@prod,t`");
    EXPECT_EQ(Directory::_providerList, nullptr) << "no list entry for the host's provider";
    EXPECT_EQ(registrations(), before);
    ExecDirThread* t = _execDirThread.load();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->isPersistent());

    // Its end is no missing list entry (an assertion would end the process)
    // and leaves the thread running.
    _vantrel_assert_enabled = true;
    Directory::dispose(s);
    _vantrel_assert_enabled = false;
    EXPECT_EQ(_execDirThread.load(), t);

    // The provider is used again here: disposing of the first session left it with the host. A
    // null domain leaves the root without a name, and a null status pointer is accepted.
    Directory* bare =
        Directory::startServerDirectoryService(&provider, certRef(), keyRef(), nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->_domain, nullptr);
    EXPECT_EQ(bare->_root->name, nullptr);
    Directory::dispose(bare);
    _makeServerPrincipal = nullptr;
}

TEST(ServerSessionTest, AServerStartWithoutProviderOrWithAnOverlongDomainIsRefused) {
    HostProvider provider;
    int status = 0;
    EXPECT_EQ(Directory::startServerDirectoryService(nullptr, certRef(), keyRef(), "d", &status),
              nullptr);
    EXPECT_EQ(status, 9);
    // The key is "D", the domain and the terminating zero: kKeySize - 2 characters fill kKeySize
    // bytes exactly, and the one added in `over` no longer fits.
    std::string fits(Directory::kKeySize - 2, 'd');
    Directory* s = Directory::startServerDirectoryService(&provider, certRef(), keyRef(),
                                                          fits.c_str(), &status);
    ASSERT_NE(s, nullptr);
    Directory::dispose(s);
    std::string over = fits + "d";
    // A successful start leaves the status alone, so it still holds the 9 from the first refusal.
    // The reset makes sure that the 24 comes from this call.
    status = 0;
    EXPECT_EQ(Directory::startServerDirectoryService(&provider, certRef(), keyRef(), over.c_str(),
                                                     &status),
              nullptr);
    EXPECT_EQ(status, 24);
}

}  // namespace
