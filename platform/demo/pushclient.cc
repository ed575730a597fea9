// The demo's push: one push of a tree to the domain server's receiver, over
// the module's file transfer (the product's Java classes have no push call).
//
//   vantrel_demo_push TRUST CERT KEY HOST PORT SOURCE DESTINATION INDEX EXCLUDE TRANSCRIPT
//
// Modified files only, through the local index INDEX (the receiver's index
// on the first run), with one exclude filter; the agent's certificate CERT
// (with its principal extensions) and key KEY identify it, TRUST holds the
// trust anchors. Prints the transcript; exit status 0 when the transfer
// completed, 1 when it failed (the listener's errors on standard error), 2 for
// a bad command line or identity.

#include <openssl/pem.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/runtimestart.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"

namespace {

class Listener : public FtListener {
  public:
    void progress(const char*, const char*, const char*, long long, long long, long long,
                  long long) override {}
    void error(const char* source, const char* destination, const char* message,
               const char* detail) override {
        std::lock_guard<std::mutex> g(_m);
        ++errors;
        fprintf(stderr, "push: error: %s -> %s: %s %s\n", source ? source : "",
                destination ? destination : "", message ? message : "", detail ? detail : "");
    }
    void done(const char* source, const char*, long long, long long) override {
        std::lock_guard<std::mutex> g(_m);
        if (source == nullptr) ++finalDone;
    }
    int errors = 0;
    int finalDone = 0;

  private:
    std::mutex _m;
};

template <class T>
T* readPem(const char* path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = fopen(path, "re");
    if (!f) return nullptr;
    // An empty pass phrase: an encrypted key is refused, never prompted for.
    T* x = read(
        f, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    fclose(f);
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        fprintf(stderr,
                "usage: %s TRUST CERT KEY HOST PORT SOURCE DESTINATION INDEX EXCLUDE TRANSCRIPT\n",
                argv[0]);
        return 2;
    }
    vantrel_init();
    Directory::init();
    Connection::setTrustFile(argv[1]);
    X509* cert = readPem<X509>(argv[2], PEM_read_X509);
    EVP_PKEY* key = readPem<EVP_PKEY>(argv[3], PEM_read_PrivateKey);
    std::unique_ptr<Principal> principal(cert ? Principal::createFromCertificate(cert) : nullptr);
    if (!cert || !key || !principal) {
        fprintf(stderr, "push: %s and %s are no verified identity with a principal\n", argv[2],
                argv[3]);
        return 2;
    }

    auto ft = std::make_unique<Ft>();
    auto* t = new FtTransaction();
    t->source = strdup(argv[6]);
    t->destination = strdup(argv[7]);
    t->compressionLevel = 6;
    t->copyLinks = true;
    t->createDestination = true;
    t->modifiedOnly = true;
    t->indexName = strdup(argv[8]);
    auto* exclude = new FtTransaction::FilterEntry();
    exclude->kind = FtTransaction::FilterEntry::kExclude;
    exclude->pattern = strdup(argv[9]);
    t->filters = exclude;
    ft->add(t);

    Listener listener;
    ft->preCopy(&listener);
    ft->copyTo(principal.get(), argv[4], argv[5], cert, key, &listener, argv[10]);
    std::ifstream in(argv[10]);
    std::cout << in.rdbuf() << std::flush;
    X509_free(cert);
    EVP_PKEY_free(key);
    bool ok = listener.errors == 0 && listener.finalDone == 2;
    if (!ok) fprintf(stderr, "push: the transfer failed\n");
    return ok ? 0 : 1;
}
