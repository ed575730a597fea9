// Fair pairs: ours, a peer library and, where there is one, a minimal loop of
// the same work (the floor), measured in the same benchmark run and interleaved.
//
// Each iteration of a pair benchmark runs one batch of every side, in an order
// that rotates from iteration to iteration (ours, peer, floor; peer, floor,
// ours; ...), so that machine noise, caches and frequency steps fall on all
// sides alike and no ratio ever divides by another run's figure. Each side's
// result is checked by the benchmark and consumed, so nothing is optimised away.
//
// A run sets the counters ours, peer and floor (seconds per item, shown in the
// unit the path names) and ratio = ours / peer (below 1: ours is faster), and
// records the figures under the path's name. After all benchmarks, main prints
// a short table of every path: the median over the repetitions of each column.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace benchpair {

enum Side { kOurs = 0, kPeer = 1, kFloor = 2 };

// How the table shows a path's figures: time per item, or a rate.
enum class Unit { kNanoseconds, kMicroseconds, kMegabytesPerSecond, kItemsPerSecond };

// The console output, followed by the table of every pair path: the median
// of each column over the runs (repetitions) of that path.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

  private:
    struct Figures {
        std::string unit;
        size_t runs;  // the runs the figures stand for
        std::vector<double> ours, peer, floor, ratio;
    };
    // In the order the paths first appear.
    std::vector<std::pair<std::string, Figures>> paths_;
    std::vector<std::pair<std::string, Figures>> medians_;
};

// Times the sides of one pair benchmark. `items` is the number of items (lines,
// bytes, timers...) one batch handles; `bytesPerItem` matters only for the MB/s unit.
class Pair {
  public:
    using Clock = std::chrono::steady_clock;

    Pair(benchmark::State& state, std::string path, Unit unit, double items,
         double bytesPerItem = 1)
        : state_(state), path_(std::move(path)), unit_(unit), items_(items), bytes_(bytesPerItem) {}

    // Runs one iteration: each present side once, in the rotating order. Each
    // callable returns false when its result is wrong; the run then stops with
    // an error naming the side.
    template <class O, class P, class F>
    bool iteration(O&& ours, P&& peer, F&& floor) {
        int first = static_cast<int>(round_++ % 3);
        for (int k = 0; k < 3; ++k) {
            int side = (first + k) % 3;
            bool ok = true;
            if (side == kOurs) ok = timed(kOurs, ours);
            if (side == kPeer) ok = timed(kPeer, peer);
            if (side == kFloor) ok = timed(kFloor, floor);
            if (!ok) {
                static const char* const names[] = {"ours", "peer", "floor"};
                state_.SkipWithError((std::string(names[side]) + " gave a wrong result").c_str());
                return false;
            }
        }
        return true;
    }

    // Sets the counters and the label that the table reads. Call once after
    // the loop.
    void finish();

    // Runs `fn` inside a side without counting its time (a sleep until timers
    // are due, a reset of the side's state).
    template <class Fn>
    void untimed(Fn&& fn) {
        state_.PauseTiming();
        auto t0 = Clock::now();
        fn();
        excluded_ += Clock::now() - t0;
        state_.ResumeTiming();
    }

    // Inside a side: adds `d` to its time, for work of the side that another
    // thread of it did while the side waited untimed (that thread's CPU time).
    void charge(Clock::duration d) { excluded_ -= d; }

    // Each side's figure becomes the median of its iterations instead of their
    // mean: for short batches (a wave of requests over several threads) that
    // one stall of the shared machine would otherwise move. Every side alike.
    void useMedians() { medians_ = true; }

    // A side left out of a pair: takes no time and counts as absent.
    struct None {
        bool operator()() const { return true; }
    };

  private:
    template <class Fn>
    bool timed(Side side, Fn& fn) {
        if constexpr (std::is_same_v<std::decay_t<Fn>, None>) {
            return true;
        } else {
            present_[side] = true;
            excluded_ = {};
            auto t0 = Clock::now();
            bool ok = fn();
            Clock::duration d = Clock::now() - t0 - excluded_;
            total_[side] += d;
            if (medians_) each_[side].push_back(std::chrono::duration<double>(d).count());
            return ok;
        }
    }

    benchmark::State& state_;
    std::string path_;
    Unit unit_;
    double items_;
    double bytes_;
    unsigned long round_ = 0;
    Clock::duration total_[3] = {};
    Clock::duration excluded_ = {};
    bool present_[3] = {};
    bool medians_ = false;
    std::vector<double> each_[3];  // seconds per iteration, with useMedians
};

}  // namespace benchpair
