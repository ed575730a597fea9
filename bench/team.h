// A fixed team of threads that run one job together, for benchmarks that time
// many threads doing the same work: the caller starts a job, every member runs
// it with its own index, and the call returns when all are done.
#pragma once

#include <barrier>
#include <functional>
#include <thread>
#include <vector>

namespace benchpair {

class Team {
  public:
    explicit Team(int size) : start_(size + 1), done_(size + 1) {
        for (int i = 0; i < size; ++i)
            threads_.emplace_back([this, i] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stop_) return;
                    job_(i);
                    done_.arrive_and_wait();
                }
            });
    }
    ~Team() {
        stop_ = true;
        start_.arrive_and_wait();
        for (std::thread& t : threads_) t.join();
    }
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // Runs job(index) on every member at once; returns when all have finished.
    void run(std::function<void(int)> job) {
        job_ = std::move(job);
        start_.arrive_and_wait();
        done_.arrive_and_wait();
    }

  private:
    std::barrier<> start_;
    std::barrier<> done_;
    std::function<void(int)> job_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace benchpair
