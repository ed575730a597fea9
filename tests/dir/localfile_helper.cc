// Opens a file of a local provider for read and for write inside a network
// namespace of its own, where the test receiver listens on the fixed port a
// local provider's files are fetched from. Nothing else on the machine can
// hold that port or answer on it here.
// Usage: localfile_helper <root> <name> <payload> <copy>
//   root     the receiver's folder
//   name     the name opened, read first, then written
//   payload  the bytes written
//   copy     where the bytes read are stored
// Prints "skip <reason>" when the namespace cannot be made; otherwise one
// "<key> <value>" line per thing the test checks, then "done".

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "ft/filecopy.h"
#include "ft/input.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "tests/dir/spifixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"

namespace {

// A provider of this host's own directory: every component resolves to an
// object named after its class.
class LocalSPI : public spifix::TestSPI {
  public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry* component,
                DirectoryObject*& result) override {
        result = new DirectoryObject(component ? component->getClassName() : "", nullptr);
        return 0;
    }
};

bool writeFile(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    if (!f) return false;
    bool ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok;
}

// A user namespace (so that no privilege is needed) owning a network
// namespace whose loopback is up. Empty on success, else why not.
std::string enterNamespace() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + strerror(errno);
    char map[64];
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    if (!writeFile("/proc/self/uid_map", map)) return "uid_map: " + std::string(strerror(errno));
    writeFile("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    if (!writeFile("/proc/self/gid_map", map)) return "gid_map: " + std::string(strerror(errno));
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    struct ifreq r {};
    strncpy(r.ifr_name, "lo", sizeof r.ifr_name - 1);
    std::string why;
    if (ioctl(s, SIOCGIFFLAGS, &r) != 0) {
        why = std::string("loopback flags: ") + strerror(errno);
    } else {
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &r) != 0) why = std::string("loopback up: ") + strerror(errno);
    }
    close(s);
    return why;
}

void put(const char* key, const std::string& value) {
    printf("%s %s\n", key, value.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    // Before any thread exists: a user namespace needs a single thread.
    std::string why = enterNamespace();
    if (!why.empty()) {
        printf("skip %s\n", why.c_str());
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    Connection::setTrustFile(certs::get().caFile.c_str());

    ftrecv::Options o;
    o.root = argv[1];
    o.record = false;
    o.port = 14001;
    int rc = 0;
    {
        ftrecv::Receiver receiver(o);
        put("receiver", std::to_string(receiver.start()));
        fflush(stdout);

        LocalSPI local;
        const certs::Fixture& fx = certs::get();
        auto* dir = new Directory();
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        dir->_cert = fx.principal.cert;
        dir->_key = fx.principal.key;
        // The receiver takes only the principal the certificate carries.
        int serial = static_cast<int>(ASN1_INTEGER_get(X509_get0_serialNumber(fx.principal.cert)));
        dir->_principal = new Principal(fx.principalText.c_str(), "Test Domain CA",
                                        fx.domainText.c_str(), serial);
        dir->_provider = &local;
        int status = 0;
        std::unique_ptr<DirName> name(DirName::createFromString(argv[2], &status));
        if (!name) {
            put("name-status", std::to_string(status));
            rc = 3;
        } else {
            status = -1;
            std::unique_ptr<Input> in(dir->openForRead(name.get(), nullptr, &status));
            put("read-status", std::to_string(status));
            if (in && in->fileCopy != nullptr) {
                put("read-host", in->fileCopy->host);
                put("read-port", in->fileCopy->port);
                put("read-name", in->fileCopy->fileName);
                std::string got;
                unsigned char b[4096];
                int n;
                while ((n = in->read(b, sizeof b)) > 0) got.append(reinterpret_cast<char*>(b), n);
                put("read-end", std::to_string(n));
                std::ofstream(argv[4], std::ios::binary) << got;
            }
            in.reset();
            status = -1;
            std::unique_ptr<Output> out(dir->openForWrite(name.get(), 0644, &status));
            put("write-status", std::to_string(status));
            if (out && out->writer != nullptr) {
                put("write-host", out->writer->host);
                put("write-port", out->writer->port);
                std::string payload = argv[3];
                put("write-count",
                    std::to_string(out->write(reinterpret_cast<unsigned char*>(payload.data()),
                                              static_cast<int>(payload.size()))));
                put("write-close", std::to_string(out->close()));
            }
            out.reset();
            // Both ended on the receiver's side before its folder is looked at.
            put("sessions-ended", receiver.waitSessionsEnded(2) ? "2" : "no");
            put("sessions", std::to_string(receiver.sessionCount()));
        }
        dir->_provider = nullptr;
        Directory::dispose(dir);
    }
    put("done", "");
    fflush(stdout);
    return rc;
}
