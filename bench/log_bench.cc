// Log lines into one file from 1 and 8 threads: ours, spdlog flushing every
// line (the promise our writer makes: each line is in the file when the call
// returns) and, as the floor, formatting the same line and appending it with
// one write(2) on an O_APPEND descriptor, which is the least such a promise
// costs. All three write the same line format ("HH:MM:SS.mmm: <16 hex digits
// id>: text") into files of their own, in turn within each iteration. At the
// end every file must hold every line, whole: all lines have one length, so
// the size and the count of newlines tell.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/pair.h"
#include "bench/team.h"
#include "runtime/log.h"

#ifdef HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr long long kId = 0x1f2e3d4c5b6a;
constexpr int kBatch = 256;  // lines per side per iteration, per thread

fs::path benchFile(const char* name) {
    return fs::temp_directory_path() /
           ("vantrel_log_bench_" + std::to_string(getpid()) + "_" + name);
}

// The floor: the line formatted with one vsnprintf and one write(2). The
// clock fields are formatted once per second and thread, as ours and spdlog
// do, so the floor pays no localtime_r per line either.
__attribute__((format(printf, 3, 4))) void floorLine(int fd, long long id, const char* format,
                                                     ...) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    thread_local time_t cachedSecond = -1;
    thread_local char clock[16];
    if (now.tv_sec != cachedSecond) {
        time_t secs = now.tv_sec;
        struct tm t;
        localtime_r(&secs, &t);
        snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
        cachedSecond = now.tv_sec;
    }
    char line[512];
    int n = snprintf(line, sizeof line, "%s.%03d: %016llx: ", clock,
                     static_cast<int>(now.tv_usec / 1000), static_cast<unsigned long long>(id));
    va_list args;
    va_start(args, format);
    n += vsnprintf(line + n, sizeof line - n - 1, format, args);
    va_end(args);
    line[n++] = '\n';
    if (write(fd, line, static_cast<size_t>(n)) != n) abort();
}

// True when `file` holds exactly `lines` newline-ended lines of one length.
bool wholeLines(const fs::path& file, long long lines) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (lines == 0) return text.empty();
    size_t first = text.find('\n');
    if (first == std::string::npos) return false;
    size_t length = first + 1;
    if (text.size() != length * static_cast<size_t>(lines)) return false;
    for (size_t at = first; at < text.size(); at += length)
        if (text[at] != '\n') return false;
    return true;
}

struct Files {
    fs::path ours = benchFile("vantrel.log");
    fs::path peer = benchFile("spdlog.log");
    fs::path floor = benchFile("floor.log");
    int floorFd = -1;
    Files() {
        fs::remove(ours);
        fs::remove(peer);
        fs::remove(floor);
        setLogDir("");
        setLog(ours.c_str());
        floorFd = open(floor.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    ~Files() {
        setLog("");
        close(floorFd);
        fs::remove(ours);
        fs::remove(peer);
        fs::remove(floor);
    }
};

void BM_LogLines(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Files files;
#ifdef HAVE_SPDLOG
    auto spd = spdlog::basic_logger_mt("bench", files.peer.string(), true);
    spd->set_pattern("%H:%M:%S.%e: %v");
    spd->flush_on(spdlog::level::info);
#endif
    std::unique_ptr<benchpair::Team> team;
    if (threads > 1) team = std::make_unique<benchpair::Team>(threads);
    auto onAll = [&](auto&& lines) {
        if (team)
            team->run([&](int) { lines(); });
        else
            lines();
        return true;
    };
    benchpair::Pair pair(
        state, threads == 1 ? "log line, 1 thread" : "log lines, 8 threads",
        threads == 1 ? benchpair::Unit::kNanoseconds : benchpair::Unit::kItemsPerSecond,
        static_cast<double>(kBatch) * threads);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                return onAll([] {
                    for (int n = 0; n < kBatch; ++n)
                        log(3, 0, kId, "C-agent.example.net:4433: sent message %d, %d bytes", 6,
                            1000 + (n & 1023));
                });
            },
#ifdef HAVE_SPDLOG
            [&] {
                return onAll([&] {
                    for (int n = 0; n < kBatch; ++n)
                        spd->info("{:016x}: C-agent.example.net:4433: sent message {}, {} bytes",
                                  static_cast<unsigned long long>(kId), 6, 1000 + (n & 1023));
                });
            },
#else
            benchpair::Pair::None{},
#endif
            [&] {
                return onAll([&] {
                    for (int n = 0; n < kBatch; ++n)
                        floorLine(files.floorFd, kId,
                                  "C-agent.example.net:4433: sent message %d, %d bytes", 6,
                                  1000 + (n & 1023));
                });
            });
        if (!ok) break;
    }
    long long lines = static_cast<long long>(state.iterations()) * kBatch * threads;
#ifdef HAVE_SPDLOG
    spd->flush();
    spdlog::drop("bench");
    if (!wholeLines(files.peer, lines)) state.SkipWithError("spdlog lost or cut lines");
#endif
    if (!wholeLines(files.ours, lines)) state.SkipWithError("our log lost or cut lines");
    if (!wholeLines(files.floor, lines)) state.SkipWithError("the floor lost or cut lines");
    pair.finish();
}
BENCHMARK(BM_LogLines)->Arg(1)->Arg(8)->ArgName("threads")->UseRealTime();

}  // namespace
