// Log lines per second from 1 and 8 threads into one file, beside spdlog writing
// the same line format ("HH:MM:SS.mmm: <16 hex digits id>: text").
//
// spdlog runs twice: "buffered" is its default file sink (stdio buffer, flushed
// when full), "flushed" flushes every line, which is the promise our writer
// makes (each line is in the file when the call returns). The vantrel runs carry
// counters vs_spdlog_buffered and vs_spdlog_flushed: our rate divided by
// spdlog's at the same thread count, from the runs just before.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "runtime/log.h"

#ifdef HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr long long kId = 0x1f2e3d4c5b6a;

fs::path benchFile(const char* name) {
    return fs::temp_directory_path() /
           ("vantrel_log_bench_" + std::to_string(getpid()) + "_" + name);
}

// Lines per second of the last run of each kind at each thread count, measured by
// thread 0 between the start and stop barriers of the timing loop.
std::mutex g_ratesLock;
std::map<std::pair<std::string, int>, double> g_rates;

class RateMeter {
  public:
    explicit RateMeter(benchmark::State& state) : state_(state) {}
    void start() { t0_ = std::chrono::steady_clock::now(); }
    double stop() {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        return static_cast<double>(state_.iterations()) * state_.threads() / seconds;
    }

  private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point t0_;
};

void record(const std::string& kind, int threads, double rate) {
    std::lock_guard<std::mutex> guard(g_ratesLock);
    g_rates[{kind, threads}] = rate;
}

double rateOf(const std::string& kind, int threads) {
    std::lock_guard<std::mutex> guard(g_ratesLock);
    auto it = g_rates.find({kind, threads});
    return it == g_rates.end() ? 0 : it->second;
}

#ifdef HAVE_SPDLOG
std::shared_ptr<spdlog::logger> g_spdlog;

void BM_SpdlogLines(benchmark::State& state, bool flushEveryLine) {
    fs::path file = benchFile("spdlog.log");
    if (state.thread_index() == 0) {
        fs::remove(file);
        g_spdlog = spdlog::basic_logger_mt("bench", file.string(), true);
        g_spdlog->set_pattern("%H:%M:%S.%e: %v");
        g_spdlog->flush_on(flushEveryLine ? spdlog::level::info : spdlog::level::off);
    }
    RateMeter meter(state);
    if (state.thread_index() == 0) meter.start();
    int n = 0;
    for (auto _ : state) {
        g_spdlog->info("{:016x}: C-agent.example.net:4433: sent message {}, {} bytes",
                       static_cast<unsigned long long>(kId), 6, 1000 + (n++ & 1023));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        record(flushEveryLine ? "flushed" : "buffered", state.threads(), meter.stop());
        g_spdlog->flush();
        spdlog::drop("bench");
        g_spdlog.reset();
        fs::remove(file);
    }
}
BENCHMARK_CAPTURE(BM_SpdlogLines, buffered, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_SpdlogLines, flushed, true)->Threads(1)->Threads(8)->UseRealTime();
#endif

void BM_LogLines(benchmark::State& state) {
    fs::path file = benchFile("vantrel.log");
    if (state.thread_index() == 0) {
        fs::remove(file);
        setLogDir("");
        setLog(file.c_str());
    }
    RateMeter meter(state);
    if (state.thread_index() == 0) meter.start();
    int n = 0;
    for (auto _ : state) {
        log(3, 0, kId, "C-agent.example.net:4433: sent message %d, %d bytes", 6,
            1000 + (n++ & 1023));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        double rate = meter.stop();
        for (const char* kind : {"buffered", "flushed"}) {
            double theirs = rateOf(kind, state.threads());
            if (theirs > 0) state.counters[std::string("vs_spdlog_") + kind] = rate / theirs;
        }
        setLog("");
        fs::remove(file);
    }
}
BENCHMARK(BM_LogLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
