// A listener that runs out of descriptors: binds a connector, lowers its own
// descriptor limit and fills the table, then answers commands on standard
// input, one a line:
//   stats  prints "<accept calls> <accept pauses> <connections taken>"
//   free   closes the descriptors that fill the table
//   quit   ends
// It first prints the bound port. Taken connections are answered C_COMPLETE.
// With the argument "stream" the listener is a stream connector, whose taken
// sockets are kept open.

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "coms/streamconn.h"
#include "tests/coms/connfixture.h"

namespace {

class Taker : public ConnectorListener, public StreamConnectorListener {
  public:
    bool newConnection(Connection*, int) override {
        ++taken;
        return true;
    }
    // Kept open: closing would give a slot back.
    void newConnection(int) override { ++taken; }
    std::atomic<int> taken{0};
};

}  // namespace

int main(int argc, char** argv) {
    const auto& f = certs::get();
    Taker taker;
    bool stream = argc > 1 && strcmp(argv[1], "stream") == 0;
    connfix::Listening l;
    StreamConnector* sc = nullptr;
    std::string port;
    if (stream) {
        sc = new StreamConnector(&taker, f.leaf.cert, f.leaf.key);
        for (int i = 0; i < 5; i++) {
            port = std::to_string(connfix::freePort());
            if (sc->bind(port.c_str()) == 0) break;
        }
    } else {
        l = connfix::listenOn(&taker, f.leaf);
        if (!l.connector) return 2;
        port = l.port;
    }
    auto calls = [&] { return stream ? sc->acceptCalls() : l.connector->acceptCalls(); };
    auto pauses = [&] { return stream ? sc->acceptPauses() : l.connector->acceptPauses(); };
    // One connection first: the sanitizers check an event's handler type once
    // per type, through a pipe, which they cannot open once the table is full.
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 4;
        while (stream ? taker.taken.load() < 1 : calls() < 1) usleep(1000);
        close(fd);
        while (!stream && l.connector->pending() > 0) usleep(1000);
    }
    // A blocking accept holds a descriptor from the moment it waits: the
    // stream listen thread is sent one more peer once the table is full, so
    // that its next accept finds none.
    int poke = stream ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    // Room for what the process opens besides, then every slot taken.
    int highest = open("/dev/null", O_RDONLY);
    struct rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(highest + 16);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 3;
    std::vector<int> filler{highest};
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    if (stream) {
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(poke, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 5;
        while (taker.taken.load() < 2) usleep(1000);
    }
    const int warmupTaken = taker.taken.load();
    const int warmup = stream ? warmupTaken : calls();
    printf("%s\n", port.c_str());
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "stats", 5) == 0) {
            printf("%d %d %d\n", calls() - warmup, pauses(), taker.taken.load() - warmupTaken);
        } else if (strncmp(line, "free", 4) == 0) {
            for (int fd : filler) close(fd);
            filler.clear();
            printf("freed\n");
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
        fflush(stdout);
    }
    _exit(0);
}
