// The test receiver as a process of its own, for end-to-end runs and
// benchmarks:
//
//   ft_ftreceiver_helper CA_CERT_PEM CA_KEY_PEM ROOT [FAULT STEP [DELAY_MS]]
//
// It signs a certificate of its own with the given CA, verifies clients
// against that CA, writes what it receives under ROOT, prints "port N" on
// standard output and serves until its standard input ends (the parent closed
// it or died), so it never outlives the test that started it. FAULT is one of
// error, fail, close, damage, unknown, slow, stall, refuse; STEP is a step
// number, or for stall and refuse the name of the entry that triggers it. A
// stall prints "stalled" on standard output when it begins.

#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"

namespace {

template <typename T>
T* readPem(const char* path, T* (*reader)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) return nullptr;
    T* value = reader(f, nullptr, nullptr, nullptr);
    fclose(f);
    return value;
}

bool parseFault(const char* name, ftrecv::FaultKind& kind) {
    static const struct {
        const char* name;
        ftrecv::FaultKind kind;
    } kinds[] = {{"error", ftrecv::FaultKind::Error},   {"fail", ftrecv::FaultKind::Fail},
                 {"close", ftrecv::FaultKind::Close},   {"damage", ftrecv::FaultKind::Damage},
                 {"unknown", ftrecv::FaultKind::UnknownReply}, {"slow", ftrecv::FaultKind::Slow},
                 {"stall", ftrecv::FaultKind::Stall},   {"refuse", ftrecv::FaultKind::RefuseFile}};
    for (const auto& k : kinds) {
        if (strcmp(k.name, name) == 0) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s CA_CERT CA_KEY ROOT [FAULT STEP [DELAY_MS]]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    X509* ca = readPem<X509>(argv[1], PEM_read_X509);
    EVP_PKEY* caKey = readPem<EVP_PKEY>(argv[2], PEM_read_PrivateKey);
    if (ca == nullptr || caKey == nullptr) {
        fprintf(stderr, "cannot read the CA\n");
        return 2;
    }
    EVP_PKEY* key = certs::makeEcKey();
    certs::Options co;
    co.cn = "receiver.test";
    co.key = key;
    co.issuer = ca;
    co.issuerKey = caKey;
    X509* cert = certs::makeCert(co);
    if (cert == nullptr) {
        fprintf(stderr, "cannot make the certificate\n");
        return 2;
    }
    ftrecv::Options o;
    o.root = argv[3];
    o.cert = cert;
    o.key = key;
    o.ca = ca;
    // A long-running peer keeps no record of what it was sent.
    o.record = false;
    if (argc >= 6) {
        if (!parseFault(argv[4], o.fault.kind)) {
            fprintf(stderr, "unknown fault %s\n", argv[4]);
            return 2;
        }
        if (argv[5][0] >= '0' && argv[5][0] <= '9')
            o.fault.step = atoi(argv[5]);
        else
            o.fault.name = argv[5];
        o.onStall = [] {
            printf("stalled\n");
            fflush(stdout);
        };
        if (argc >= 7) o.fault.delayMs = atoi(argv[6]);
    }
    int port;
    {
        ftrecv::Receiver receiver(o);
        port = receiver.start();
        if (port < 0) {
            fprintf(stderr, "cannot listen\n");
            return 1;
        }
        printf("port %d\n", port);
        fflush(stdout);
        char buffer[256];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return 0;
}
