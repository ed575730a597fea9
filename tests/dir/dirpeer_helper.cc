// The directory test peer as a process of its own, for end-to-end runs:
//
//   dir_dirpeer_helper CA_CERT_PEM CA_KEY_PEM ROLE IDENTITY KEY_OUT [ASSET=PORT...]
//       [search=ENTRIES/PARTS] [progress=UPDATES/GAP_MS] [late=CODE/MS]
//
// ROLE is domain, agent or relay; IDENTITY is key, exponent, ec or none; a
// relay forwards the requests for each ASSET to the agent on PORT, and an
// agent takes a relay's word for its requesters. search= and progress= set
// the default answers (Peer::setSearch, Peer::setExecuteProgress), late=
// delays the answers to requests of CODE (Fault::Late). The
// peer signs its certificate with the given CA and verifies clients against
// it, writes the public key on file as PEM to KEY_OUT, prints "port N" on
// standard output and serves until its standard input ends (the parent closed
// it or died), so it never outlives the test that started it.
//
// From the environment: DIRPEER_PORT, the loopback port to listen on (a peer
// started again where a killed one served); DIRPEER_EXECLOG, a file to which
// each execute's request id and operation are appended ("ID OP" lines) before
// it is answered, so that a test counts what reached the peer across its
// restarts. With it, an execute of "hold" is recorded and never answered, and
// every other one is answered at once with its operation as the result text.

#include <fcntl.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "coms/message.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "object/translatable.h"
#include "tests/support/childpeer.h"
#include "tests/support/dirpeer.h"

namespace {

template <typename T>
T* readPem(const char* path, T* (*reader)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) return nullptr;
    T* value = reader(f, nullptr, nullptr, nullptr);
    fclose(f);
    return value;
}

// Records each execute in the file `fd` appends to, then answers it (or,
// for "hold", leaves it unanswered).
void logExecutes(dirpeer::Peer::Options& o, int fd) {
    o.handlers[DirProtocol::M_EXECUTE] = [fd](dirpeer::Peer& p, dirpeer::Request& r) {
        std::string op = dirpeer::Peer::executeOperation(r);
        std::string line = std::to_string(r.id) + " " + op + "\n";
        // One write of the whole line: lines of a killed peer are whole or absent.
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        if (op != "hold") p.reply(r, dirpeer::Peer::executeResult(r.id, op.c_str()));
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s CA_CERT CA_KEY ROLE IDENTITY KEY_OUT [ASSET=PORT...]\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    X509* ca = readPem<X509>(argv[1], PEM_read_X509);
    EVP_PKEY* caKey = readPem<EVP_PKEY>(argv[2], PEM_read_PrivateKey);
    if (ca == nullptr || caKey == nullptr) {
        fprintf(stderr, "cannot read the CA\n");
        return 2;
    }
    dirpeer::Peer::Options o;
    o.caCert = ca;
    o.caKey = caKey;
    std::string role = argv[3], identity = argv[4];
    o.role = role == "agent"   ? dirpeer::Role::Agent
             : role == "relay" ? dirpeer::Role::Relay
                               : dirpeer::Role::DomainServer;
    // An agent program stands behind a relay program in the end-to-end runs.
    o.trustRelays = o.role == dirpeer::Role::Agent;
    o.identity = identity == "exponent" ? dirpeer::Identity::OtherExponent
                 : identity == "ec"     ? dirpeer::Identity::Ec
                 : identity == "none"   ? dirpeer::Identity::None
                                        : dirpeer::Identity::KeyOnFile;
    if (const char* port = getenv("DIRPEER_PORT")) o.port = atoi(port);
    int logFd = -1;
    if (const char* path = getenv("DIRPEER_EXECLOG")) {
        logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (logFd < 0) {
            fprintf(stderr, "cannot open %s\n", path);
            return 2;
        }
    }
    // In place before the first connection: a client redialling the port is
    // served at once.
    if (logFd >= 0) logExecutes(o, logFd);
    int rc = 0;
    {
        dirpeer::Peer peer(o);
        if (peer.port() == 0) {
            fprintf(stderr, "the peer did not start\n");
            rc = 1;
        } else {
            for (int i = 6; i < argc; i++) {
                std::string pair = argv[i];
                size_t eq = pair.find('=');
                int first = 0, second = 0;
                if (sscanf(argv[i], "search=%d/%d", &first, &second) == 2)
                    peer.setSearch(first, second);
                else if (sscanf(argv[i], "progress=%d/%d", &first, &second) == 2)
                    peer.setExecuteProgress(first, second);
                else if (sscanf(argv[i], "late=%d/%d", &first, &second) == 2)
                    peer.setFault(first, dirpeer::Fault::Late, second);
                else if (eq != std::string::npos)
                    peer.addUpstream(pair.substr(0, eq), atoi(pair.c_str() + eq + 1));
            }
            std::ofstream(argv[5]) << peer.keyOnFilePem();
            childpeer::announcePortAndWait(peer.port());
        }
    }
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return rc;
}
