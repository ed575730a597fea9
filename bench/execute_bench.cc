// A warm execute through the exec-dir thread, answered from another thread:
// the caller's Directory::execute hands the helper to the exec-dir thread,
// which sends through a network provider whose "wire" is a reactor thread of
// its own; that thread answers with a reply result (Directory::executeComplete),
// the exec-dir thread completes the caller's result and the caller, waiting on
// it, wakes. Four thread hand-offs per execute.
//
// Beside it, the floor: the same four hand-offs done with the reactor's own
// asynchronous operation targets and nothing else (caller -> stand-in of the
// exec-dir thread -> wire thread -> the stand-in -> caller waking on a
// condition block, as on a result's wait block).
//
// Two shapes: sequential executes (one outstanding, the caller waits for
// each; each iteration runs one of ours and one of the floor's, in
// alternating order), and waves of 1,000 outstanding (latency from the start
// of each to its completion). Each side's every answer is checked against the
// value its request carried. Counters: ours_p50_us, ours_p99_us,
// floor_p50_us, floor_p99_us and p50_ratio = ours / floor. For the waves the
// p50 is that of the median wave (each wave's p50, then the median over the
// 30 waves), with the median wave's whole time beside it (wave_ratio) and the
// time the caller took to start a wave (ours_start_us, floor_start_us): a
// wave's p50 is how far the hand-offs fall behind the caller's starts, which
// moves with how the threads meet, so one wave tells little and ten were not
// enough for the figure to repeat. ours_sleeps and floor_sleeps: the
// process's voluntary context switches per execute on each side, that is the
// wake-ups it took.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/execdirthread.h"
#include "dir/exechelper.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "object/any.h"
#include "object/dirname.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/thr.h"
#include "tests/support/certfixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWave = 1000;
Connection* const kWireConnection = reinterpret_cast<Connection*>(0x5000);

// What a request carries and its answer must give back.
int valueOf(long long id) {
    return static_cast<int>(id % 1000003);
}

// The process's voluntary context switches so far: each is a thread going to
// sleep, so between two reads they count the wake-ups a side needed (one of
// its threads that falls asleep just after its side ends counts for the next).
long sleepsSoFar() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// The sleeps counted while each of the two sides (0 ours, 1 the floor) runs.
struct Sleeps {
    long n[2] = {0, 0};
    template <class F>
    auto operator()(int side, F&& fn) {
        long before = sleepsSoFar();
        auto r = fn();
        n[side] += sleepsSoFar() - before;
        return r;
    }
    // Per execute of `runs`.
    void report(benchmark::State& state, double runs) const {
        if (runs <= 0) runs = 1;
        state.counters["ours_sleeps"] = static_cast<double>(n[0]) / runs;
        state.counters["floor_sleeps"] = static_cast<double>(n[1]) / runs;
    }
};

// Per wave: the time the caller took to start all of it, the time from its
// first start to its last completion, and its p50 latency.
struct WaveTimes {
    std::vector<double> submit, whole, p50;
    void add(Clock::time_point first, Clock::time_point submitted, Clock::time_point last,
             std::vector<double> latencies) {
        std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2,
                         latencies.end());
        p50.push_back(latencies[latencies.size() / 2]);
        submit.push_back(std::chrono::duration<double>(submitted - first).count());
        whole.push_back(std::chrono::duration<double>(last - first).count());
    }
};

// ---- a reactor thread with one asynchronous target

struct RunOp : DeferredOp {
    virtual void run() = 0;
};

class RunTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        static_cast<RunOp*>(op)->run();
        return 0;
    }
};

class Loop {
  public:
    Loop() {
        thread_ = std::thread([this] {
            RunTarget target;
            {
                std::lock_guard<std::mutex> g(m_);
                target_ = &target;
            }
            cv_.notify_all();
            while (!stop_.load()) Reactor::run(100);
            target.processQueue();
        });
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return target_ != nullptr; });
    }
    ~Loop() {
        stop_ = true;
        struct Nudge : RunOp {
            void run() override {}
        };
        post(new Nudge);
        thread_.join();
    }
    void post(RunOp* op) { op->execute(target_); }

  private:
    RunTarget* target_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> stop_{false};
};

// ---- ours: a network provider whose wire is a Loop

class WireProvider : public NetClientSPI {
  public:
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

    int asyncExecute(const Principal*, DirectoryObject*, const char*, Any**, long long id,
                     Connection** sentOn) override {
        if (sentOn != nullptr) *sentOn = kWireConnection;
        struct Answer : RunOp {
            long long id;
            // As the coms thread does: a decoded reply, handed to the
            // directory.
            void run() override {
                auto* reply = new FutureResult(nullptr);
                reply->_result = new Any(valueOf(id));
                reply->_complete = true;
                Directory::executeComplete(id, reply, kWireConnection);
            }
        };
        auto* op = new Answer;
        op->id = id;
        wire.post(op);
        return 0;
    }

    Loop wire;
};

// Records when each of a wave's results completes, and wakes the caller once
// the last has.
struct WaveListener : FutureResultListener {
    void onComplete(FutureResult* fr) override {
        auto now = Clock::now();
        std::lock_guard<std::mutex> g(m);
        done[fr->_id] = now;
        // Under the lock: the caller frees the listener once it sees 0.
        if (--left == 0) cv.notify_all();
    }
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    void wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return left == 0; });
    }
    std::unordered_map<long long, Clock::time_point> done;
    int left = 0;
    std::mutex m;
    std::condition_variable cv;
};

class Ours {
  public:
    Ours() {
        _makeServerPrincipal = [] {
            return new Principal("1,`server,t`server@prod,t`", "d", "s", 0);
        };
        X509* cert = certs::get().leaf.cert;
        EVP_PKEY* key = certs::get().leaf.key;
        X509_up_ref(cert);
        EVP_PKEY_up_ref(key);
        int status = 0;
        session_ = Directory::startServerDirectoryService(&provider_, cert, key, "bench", &status);
    }
    ~Ours() {
        Directory::dispose(session_);
        // Retired helpers are freed on the exec-dir thread a little later,
        // and their resolutions still hold the provider.
        while (ExecHelper::_execHelpers.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool ok() const { return session_ != nullptr; }

    // One execute, waited for; its latency in seconds, or -1 for a wrong
    // answer.
    double one() {
        auto t0 = Clock::now();
        FutureResult* fr = session_->execute(&name_, nullptr, "op", nullptr);
        fr->_waitBlock.lock();
        while (!fr->_complete) fr->_waitBlock.wait();
        bool right = !fr->_isError && fr->_result != nullptr &&
                     fr->_result->getType() == Any::kInt32 &&
                     fr->_result->getInt32() == valueOf(fr->_id);
        fr->_waitBlock.unlock();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        FutureResult::destroy(fr);
        return right ? s : -1;
    }

    // A wave of kWave outstanding executes; appends each latency; false on a
    // wrong answer.
    bool wave(std::vector<double>& out, WaveTimes& times) {
        WaveListener listener;
        listener.left = kWave;
        listener.done.reserve(kWave);
        std::vector<FutureResult*> results(kWave);
        std::vector<Clock::time_point> started(kWave);
        for (int i = 0; i < kWave; i++) {
            started[i] = Clock::now();
            results[i] = session_->execute(&name_, &listener, "op", nullptr);
        }
        auto submitted = Clock::now();
        listener.wait();
        Clock::time_point last = started[0];
        std::vector<double> latencies;
        latencies.reserve(kWave);
        bool right = true;
        for (int i = 0; i < kWave; i++) {
            FutureResult* fr = results[i];
            fr->_waitBlock.lock();
            right = right && !fr->_isError && fr->_result != nullptr &&
                    fr->_result->getType() == Any::kInt32 &&
                    fr->_result->getInt32() == valueOf(fr->_id);
            fr->_waitBlock.unlock();
            auto it = listener.done.find(fr->_id);
            right = right && it != listener.done.end();
            if (it != listener.done.end()) {
                latencies.push_back(std::chrono::duration<double>(it->second - started[i]).count());
                last = std::max(last, it->second);
            }
            FutureResult::destroy(fr);
        }
        out.insert(out.end(), latencies.begin(), latencies.end());
        if (!right) return false;
        times.add(started[0], submitted, last, std::move(latencies));
        return right;
    }

  private:
    WireProvider provider_;
    Directory* session_ = nullptr;
    DirName name_;  // relative, no component: nothing to resolve
};

// ---- the floor: the same hand-offs with operation targets alone

class Floor {
  public:
    // A wave's count of answers still to come, and its caller's wake-up.
    struct WaveCount {
        int left = 0;
        std::mutex m;
        std::condition_variable cv;
    };
    struct Request {
        long long value = 0;
        long long answer = -1;
        Clock::time_point done;
        CondBlock* wake = nullptr;  // the caller waits on it (sequential)
        bool complete = false;
        WaveCount* wave = nullptr;
    };

    // caller -> exec stand-in -> wire -> exec stand-in -> caller.
    void send(Request* r) {
        struct Back : RunOp {
            Request* r;
            long long answer;
            void run() override {
                r->done = Clock::now();
                r->answer = answer;
                if (r->wake != nullptr) {
                    r->wake->lock();
                    r->complete = true;
                    r->wake->broadcast();
                    r->wake->unlock();
                } else {
                    std::lock_guard<std::mutex> g(r->wave->m);
                    if (--r->wave->left == 0) r->wave->cv.notify_all();
                }
            }
        };
        struct Wire : RunOp {
            Floor* f;
            Request* r;
            void run() override {
                auto* back = new Back;
                back->r = r;
                back->answer = r->value;
                f->exec_.post(back);
            }
        };
        struct Exec : RunOp {
            Floor* f;
            Request* r;
            void run() override {
                auto* w = new Wire;
                w->f = f;
                w->r = r;
                f->wire_.post(w);
            }
        };
        auto* e = new Exec;
        e->f = this;
        e->r = r;
        exec_.post(e);
    }

    double one(long long value) {
        CondBlock wake;
        Request r;
        r.value = value;
        r.wake = &wake;
        auto t0 = Clock::now();
        send(&r);
        wake.lock();
        while (!r.complete) wake.wait();
        wake.unlock();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        return r.answer == value ? s : -1;
    }

    bool wave(std::vector<double>& out, WaveTimes& times, long long base) {
        std::vector<Request> requests(kWave);
        std::vector<Clock::time_point> started(kWave);
        WaveCount count;
        count.left = kWave;
        for (int i = 0; i < kWave; i++) {
            requests[i].value = base + i;
            requests[i].wave = &count;
            started[i] = Clock::now();
            send(&requests[i]);
        }
        auto submitted = Clock::now();
        {
            std::unique_lock<std::mutex> g(count.m);
            count.cv.wait(g, [&] { return count.left == 0; });
        }
        bool right = true;
        Clock::time_point last = started[0];
        std::vector<double> latencies;
        latencies.reserve(kWave);
        for (int i = 0; i < kWave; i++) {
            right = right && requests[i].answer == base + i;
            latencies.push_back(std::chrono::duration<double>(requests[i].done - started[i]).count());
            last = std::max(last, requests[i].done);
        }
        out.insert(out.end(), latencies.begin(), latencies.end());
        times.add(started[0], submitted, last, std::move(latencies));
        return right;
    }

  private:
    Loop exec_;
    Loop wire_;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i] * 1e6;
}

void report(benchmark::State& state, std::vector<double>& ours, std::vector<double>& floor) {
    double o50 = percentile(ours, 0.50), f50 = percentile(floor, 0.50);
    state.counters["ours_p50_us"] = o50;
    state.counters["ours_p99_us"] = percentile(ours, 0.99);
    state.counters["floor_p50_us"] = f50;
    state.counters["floor_p99_us"] = percentile(floor, 0.99);
    state.counters["p50_ratio"] = f50 > 0 ? o50 / f50 : 0;
}

void BM_ExecuteSequential(benchmark::State& state) {
    Ours ours;
    Floor floor;
    if (!ours.ok()) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<double> o, f;
    o.reserve(static_cast<size_t>(state.max_iterations));
    f.reserve(static_cast<size_t>(state.max_iterations));
    // Warm: the thread, the provider and the allocator.
    for (int i = 0; i < 100; i++) {
        ours.one();
        floor.one(i);
    }
    long long n = 0;
    Sleeps counted;
    for (auto _ : state) {
        double a, b;
        if (n % 2 == 0) {
            a = counted(0, [&] { return ours.one(); });
            b = counted(1, [&] { return floor.one(n); });
        } else {
            b = counted(1, [&] { return floor.one(n); });
            a = counted(0, [&] { return ours.one(); });
        }
        n++;
        if (a < 0 || b < 0) {
            state.SkipWithError(a < 0 ? "ours gave a wrong answer" : "floor gave a wrong answer");
            break;
        }
        o.push_back(a);
        f.push_back(b);
    }
    report(state, o, f);
    counted.report(state, static_cast<double>(n));
}
BENCHMARK(BM_ExecuteSequential)->Iterations(10000)->UseRealTime();

void BM_ExecuteOutstanding(benchmark::State& state) {
    Ours ours;
    Floor floor;
    if (!ours.ok()) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<double> o, f, warm;
    WaveTimes ot, ft, wt;
    ours.wave(warm, wt);
    floor.wave(warm, wt, 0);
    long long n = 0;
    Sleeps counted;
    for (auto _ : state) {
        bool a, b;
        if (n % 2 == 0) {
            a = counted(0, [&] { return ours.wave(o, ot); });
            b = counted(1, [&] { return floor.wave(f, ft, n * kWave); });
        } else {
            b = counted(1, [&] { return floor.wave(f, ft, n * kWave); });
            a = counted(0, [&] { return ours.wave(o, ot); });
        }
        n++;
        if (!a || !b) {
            state.SkipWithError(!a ? "ours gave a wrong answer" : "floor gave a wrong answer");
            break;
        }
    }
    report(state, o, f);
    // The row's figures: the median over waves of each wave's p50 and of its
    // whole time (first start to last completion), each side alike. The p50 of
    // all waves' latencies pooled, above, moved with the few slow waves that a
    // shared machine gives.
    double op = percentile(ot.p50, 0.5), fp = percentile(ft.p50, 0.5);
    state.counters["ours_p50_us"] = op;
    state.counters["floor_p50_us"] = fp;
    state.counters["p50_ratio"] = fp > 0 ? op / fp : 0;
    double ow = percentile(ot.whole, 0.5), fw = percentile(ft.whole, 0.5);
    state.counters["ours_wave_us"] = ow;
    state.counters["floor_wave_us"] = fw;
    state.counters["wave_ratio"] = fw > 0 ? ow / fw : 0;
    // What the caller's starts of a wave take: the floor's are posts alone.
    state.counters["ours_start_us"] = percentile(ot.submit, 0.5);
    state.counters["floor_start_us"] = percentile(ft.submit, 0.5);
    counted.report(state, static_cast<double>(n) * kWave);
}
BENCHMARK(BM_ExecuteOutstanding)->Iterations(30)->UseRealTime();

}  // namespace
