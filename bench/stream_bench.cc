// Stream connections beside raw OpenSSL doing the same work in the same run.
//
// Throughput: 1 GiB in 32 KiB frames over loopback, one thread writing and
// another reading. Ours: StreamConnection::writeBytes and read (non-blocking
// socket, session lock, poll); peer: raw OpenSSL on blocking sockets with the
// same TLS 1.2 cipher (the label names it; a mismatch stops the benchmark);
// floor: the same bytes over a plain TCP loopback socket. The reader checks
// the count and the frames' marks. VANTREL_STREAM_BENCH_MB scales the volume
// down for quick runs (the reported figure is the 1 GiB one).
//
// SmallValues: 100,000 small tagged values (int32, int64 and short strings in
// turn) written by one thread and read back by the peer's read message on
// another. Ours: the buffered write message and the stream read message;
// peer: the same bytes through a 32 KiB buffer of its own into raw OpenSSL
// writes, read back by the same decoder refilled by raw OpenSSL reads (what a
// careful writer on plain OpenSSL does); floor: encoding them into memory
// only.

#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/pair.h"
#include "coms/message.h"
#include "coms/streamconn.h"
#include "tests/coms/connfixture.h"
#include "tests/coms/streamfixture.h"

namespace {

constexpr size_t kFrame = 32768;

size_t volumeBytes() {
    const char* mb = getenv("VANTREL_STREAM_BENCH_MB");
    long n = mb ? strtol(mb, nullptr, 10) : 1024;
    if (n < 1) n = 1;
    return static_cast<size_t>(n) * 1024 * 1024;
}

// Each frame carries its index in its first 8 bytes; the reader checks them.
void markFrame(std::vector<char>& frame, uint64_t index) {
    memcpy(frame.data(), &index, 8);
}

// Counts bytes and checks the frame marks of a stream of whole frames.
struct FrameChecker {
    size_t got = 0;
    bool ok = true;
    void take(const char* p, size_t n) {
        while (n) {
            size_t off = got % kFrame;
            if (off < 8) {
                // The mark may arrive split across reads.
                size_t k = n < 8 - off ? n : 8 - off;
                memcpy(reinterpret_cast<char*>(&_mark) + off, p, k);
                if (off + k == 8 && _mark != got / kFrame) ok = false;
                got += k;
                p += k;
                n -= k;
                continue;
            }
            size_t k = n < kFrame - off ? n : kFrame - off;
            got += k;
            p += k;
            n -= k;
        }
    }
    uint64_t _mark = 0;
};

struct Streams {
    std::unique_ptr<streamfix::Server> server;
    streamfix::Pair ours;
    std::unique_ptr<connfix::RawPeer> rawClient, rawServer;
    int plainOut = -1, plainIn = -1;
    std::string ourCipher, rawCipher;
    bool ok = false;
};

Streams& streams() {
    static Streams* s = [] {
        // The raw peers write with write(); ours never raises SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        auto* s = new Streams();
        const auto& f = certs::get();
        s->server = std::make_unique<streamfix::Server>(f.leaf);
        s->ours = streamfix::connectPair(*s->server, &f.leaf);
        if (s->ours.connectResult != 0 || !s->ours.server) return s;
        char type[5];
        if (!streamfix::readExactly(*s->ours.server, type, 5)) return s;
        s->ourCipher = s->ours.client->getCipherName();
        {
            connfix::RawListener l;
            std::thread t(
                [&] { s->rawServer = connfix::RawPeer::accept(l.acceptFd(5000), f.leaf); });
            s->rawClient = connfix::RawPeer::connect(l.port(), &f.leaf);
            t.join();
        }
        if (!s->rawClient || !s->rawClient->ok() || !s->rawServer || !s->rawServer->ok()) return s;
        s->rawCipher = SSL_get_cipher_name(s->rawClient->ssl());
        // The raw peers' receive time-out must not cut a long benchmark.
        struct timeval none {
            0, 0
        };
        setsockopt(s->rawServer->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        setsockopt(s->rawClient->fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        {
            connfix::RawListener l;
            s->plainOut = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sa {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(l.port()));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s->plainOut, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return s;
            s->plainIn = l.acceptFd(5000);
            int one = 1;
            setsockopt(s->plainOut, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        s->ok = s->plainIn >= 0 && s->ourCipher == s->rawCipher;
        return s;
    }();
    return *s;
}

template <class Write, class Read>
bool transfer(size_t total, Write write, Read read) {
    FrameChecker check;
    std::thread reader([&] {
        std::vector<char> b(65536);
        while (check.got < total) {
            size_t want = total - check.got < b.size() ? total - check.got : b.size();
            long r = read(b.data(), want);
            if (r <= 0) break;
            check.take(b.data(), static_cast<size_t>(r));
        }
    });
    std::vector<char> frame(kFrame, 'f');
    bool sent = true;
    for (size_t i = 0; i * kFrame < total && sent; i++) {
        markFrame(frame, i);
        sent = write(frame.data(), kFrame);
    }
    reader.join();
    return sent && check.ok && check.got == total;
}

void BM_Stream_Throughput(benchmark::State& state) {
    Streams& s = streams();
    if (!s.ok) {
        state.SkipWithError(
            ("set-up failed or ciphers differ: " + s.ourCipher + " / " + s.rawCipher).c_str());
        return;
    }
    size_t total = volumeBytes() / kFrame * kFrame;
    benchpair::Pair pair(state, "stream, 32 KiB frames (" + s.ourCipher + ")",
                         benchpair::Unit::kMegabytesPerSecond, static_cast<double>(total));
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                return transfer(
                    total,
                    [&](const char* p, size_t n) {
                        return s.ours.client->writeBytes(p, static_cast<int>(n)) == 0;
                    },
                    [&](char* p, size_t n) {
                        return static_cast<long>(s.ours.server->read(p, static_cast<int>(n)));
                    });
            },
            [&] {
                return transfer(
                    total,
                    [&](const char* p, size_t n) {
                        return SSL_write(s.rawClient->ssl(), p, static_cast<int>(n)) ==
                               static_cast<int>(n);
                    },
                    [&](char* p, size_t n) {
                        return static_cast<long>(
                            SSL_read(s.rawServer->ssl(), p, static_cast<int>(n)));
                    });
            },
            [&] {
                return transfer(
                    total,
                    [&](const char* p, size_t n) {
                        while (n) {
                            ssize_t r = ::send(s.plainOut, p, n, MSG_NOSIGNAL);
                            if (r <= 0) return false;
                            p += r;
                            n -= static_cast<size_t>(r);
                        }
                        return true;
                    },
                    [&](char* p, size_t n) {
                        return static_cast<long>(::recv(s.plainIn, p, n, 0));
                    });
            });
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_Stream_Throughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kValues = 100000;

void writeValues(MessageBase& m) {
    for (int i = 0; i < kValues; i++) {
        switch (i % 3) {
            case 0:
                m.writeInt32(i);
                break;
            case 1:
                m.writeInt64(static_cast<long long>(i) << 20);
                break;
            default:
                m.writeString("value");
                break;
        }
    }
}

bool readValues(MessageBase& m) {
    for (int i = 0; i < kValues; i++) {
        switch (i % 3) {
            case 0: {
                int v = 0;
                if (m.readInt32(v) || v != i) return false;
                break;
            }
            case 1: {
                long long v = 0;
                if (m.readInt64(v) || v != static_cast<long long>(i) << 20) return false;
                break;
            }
            default: {
                char* t = nullptr;
                bool same = m.readString(t) == 0 && t && strcmp(t, "value") == 0;
                MessageBase::freeString(t);
                if (!same) return false;
                break;
            }
        }
    }
    return true;
}

// The peer's writer: a 32 KiB buffer that goes out as one raw TLS write when
// full and on flush, as ours does.
class RawBufferedMessage : public MessageBase {
  public:
    explicit RawBufferedMessage(SSL* ssl) : _ssl(ssl) { init(1); }
    size_t appendBytes(const void* data, size_t n) override {
        const char* p = static_cast<const char*>(data);
        size_t left = n;
        while (left > 0 && _ok) {
            size_t take = std::min(left, sizeof _buffer - _used);
            memcpy(_buffer + _used, p, take);
            _used += take;
            p += take;
            left -= take;
            if (_used == sizeof _buffer) flush();
        }
        return _ok ? n : 0;
    }
    int readLocBytes(_BufferLocation*, void*, size_t) override { return -1; }
    int returnByte(unsigned char) override { return 0; }
    bool flush() {
        if (_used > 0 && _ok) _ok = SSL_write(_ssl, _buffer, static_cast<int>(_used)) == int(_used);
        _used = 0;
        return _ok;
    }

  private:
    SSL* _ssl;
    bool _ok = true;
    size_t _used = 0;
    char _buffer[32768];
};

// The peer's reader: the stream decoder refilled by raw TLS reads.
class RawReadMessage : public RefillMessage {
  public:
    explicit RawReadMessage(SSL* ssl) : RefillMessage(2), _ssl(ssl) {}
    size_t appendBytes(const void*, size_t) override { return 0; }

  protected:
    long readSource(void* destination, size_t n) override {
        return SSL_read(_ssl, destination, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    }

  private:
    SSL* _ssl;
};

template <class Write>
bool sendValues(Streams& s, Write write) {
    bool read = false;
    std::thread reader([&] { read = readValues(*s.ours.server->getReadMessage()); });
    bool written = write();
    reader.join();
    return written && read;
}

void BM_Stream_SmallValues(benchmark::State& state) {
    Streams& s = streams();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    size_t encoded = 0;
    {
        Message m(0);
        writeValues(m);
        for (auto* b = m._firstBuffer; b; b = b->_next) encoded += b->_used;
    }
    benchpair::Pair pair(state, "stream, 100,000 small values", benchpair::Unit::kMicroseconds, 1);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                return sendValues(s, [&] {
                    StreamMessage* out = s.ours.client->getWriteMessage();
                    writeValues(*out);
                    return out->flush() == 0;
                });
            },
            [&] {
                bool read = false;
                std::thread reader([&] {
                    RawReadMessage in(s.rawServer->ssl());
                    read = readValues(in);
                });
                RawBufferedMessage out(s.rawClient->ssl());
                writeValues(out);
                bool written = out.getError() == 0 && out.flush();
                reader.join();
                return written && read;
            },
            [&] {
                Message m(0);
                writeValues(m);
                size_t n = 0;
                for (auto* b = m._firstBuffer; b; b = b->_next) n += b->_used;
                return n == encoded;
            });
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_Stream_SmallValues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
