#pragma once

// Shared pieces of the expression-language benchmarks: the benchmark scripts
// and their expected output, read at run time from the folder the build names
// (VANTREL_XPL_BENCH_DIR), and the interleaving of several engines over the
// same work in one benchmark.
//
// The folder holds the scripts (*.js) and a README whose table gives each
// script's expected lines ("| fib.js | 317811 |", several lines separated by
// ", "). Single-threaded: each benchmark owns what it builds.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifndef VANTREL_XPL_BENCH_DIR
#define VANTREL_XPL_BENCH_DIR ""
#endif

namespace xplbench {

struct Script {
    std::string name;  // file name, "fib.js"
    std::string text;
    std::vector<std::string> expected;  // the lines it prints, in order
};

inline bool readFile(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

inline std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The rows "| name | line, line |" of the README's table.
inline std::vector<std::pair<std::string, std::vector<std::string>>> expectedTable(
    const std::string& readme) {
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    size_t pos = 0;
    while (pos < readme.size()) {
        size_t end = readme.find('\n', pos);
        if (end == std::string::npos) end = readme.size();
        std::string line = trim(readme.substr(pos, end - pos));
        pos = end + 1;
        if (line.size() < 2 || line.front() != '|' || line.back() != '|') continue;
        size_t bar = line.find('|', 1);
        if (bar == line.size() - 1) continue;
        std::string name = trim(line.substr(1, bar - 1));
        std::string cells = trim(line.substr(bar + 1, line.size() - bar - 2));
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".js") != 0) continue;
        std::vector<std::string> lines;
        size_t at = 0;
        while (at <= cells.size()) {
            size_t comma = cells.find(',', at);
            if (comma == std::string::npos) comma = cells.size();
            std::string cell = trim(cells.substr(at, comma - at));
            if (!cell.empty()) lines.push_back(cell);
            at = comma + 1;
        }
        rows.emplace_back(name, lines);
    }
    return rows;
}

// The folder's scripts in name order, each with its expected lines (none when
// the README has no row for it). Empty with `error` set when the folder or its
// README cannot be read.
inline std::vector<Script> loadScripts(std::string* error) {
    std::vector<Script> scripts;
    const std::string dir = VANTREL_XPL_BENCH_DIR;
    std::string readme;
    if (dir.empty() || !readFile(dir + "/README.md", &readme)) {
        *error = "benchmark scripts not found (VANTREL_XPL_BENCH_DIR: \"" + dir + "\")";
        return scripts;
    }
    auto table = expectedTable(readme);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        *error = "cannot list " + dir;
        return scripts;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".js") != 0) continue;
        Script s;
        s.name = name;
        if (!readFile(dir + "/" + name, &s.text)) continue;
        for (auto& row : table) {
            if (row.first == name) s.expected = row.second;
        }
        scripts.push_back(std::move(s));
    }
    closedir(d);
    std::sort(scripts.begin(), scripts.end(),
              [](const Script& a, const Script& b) { return a.name < b.name; });
    if (scripts.empty()) *error = "no scripts in " + dir;
    return scripts;
}

// The scripts, read once for the program.
inline const std::vector<Script>& scripts(std::string* error = nullptr) {
    static std::string loadError;
    static const std::vector<Script> all = loadScripts(&loadError);
    if (error != nullptr) *error = loadError;
    return all;
}

// Lines of printed output ("a\nb\n" is {"a", "b"}).
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : ", ") + l;
    return out;
}

// Times N sides over the same work: each iteration runs every side once, in an
// order that rotates from one iteration to the next, so that noise, caches and
// frequency steps fall on all sides alike. A side returns false when its
// result is wrong; the iteration then stops and names the side.
template <size_t N>
class Sides {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Sides(std::array<const char*, N> names) : names_(names) {}

    // Runs one iteration; false (with `failed()` naming the side) when a side
    // gave a wrong result.
    template <class... Fn>
    bool iteration(Fn&&... fns) {
        static_assert(sizeof...(Fn) == N);
        auto sides = std::forward_as_tuple(fns...);
        size_t first = round_++ % N;
        for (size_t k = 0; k < N; ++k) {
            size_t side = (first + k) % N;
            auto t0 = Clock::now();
            bool ok = run(sides, side, std::make_index_sequence<N>());
            total_[side] += Clock::now() - t0;
            if (!ok) {
                failed_ = side;
                return false;
            }
        }
        return true;
    }

    std::string failed() const { return std::string(names_[failed_]) + " gave a wrong result"; }
    // Seconds spent in side `i` over all iterations.
    double seconds(size_t i) const { return std::chrono::duration<double>(total_[i]).count(); }

  private:
    template <class Tuple, size_t... I>
    static bool run(Tuple& sides, size_t side, std::index_sequence<I...>) {
        bool ok = true;
        ((side == I ? (ok = std::get<I>(sides)(), 0) : 0), ...);
        return ok;
    }

    std::array<const char*, N> names_;
    std::array<Clock::duration, N> total_{};
    unsigned long round_ = 0;
    size_t failed_ = 0;
};

}  // namespace xplbench
