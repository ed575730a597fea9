/*
 * Turns the times a pair benchmark gathered into counters and a label, then prints one closing
 * table from them. finish() and TableReporter share no object: figures travel through the run's
 * counters, path and unit through its label, so the counter names and the "path [unit]" form must
 * match on both sides. ReportRuns() collects figures by path as runs are reported, and Finalize()
 * reduces each column to its median.
 */
#include "bench/pair.h"

#include <algorithm>
#include <cstdio>

namespace benchpair {

namespace {

const char* unitName(Unit unit) {
    switch (unit) {
        case Unit::kNanoseconds:
            return "ns";
        case Unit::kMicroseconds:
            return "us";
        case Unit::kMegabytesPerSecond:
            return "MB/s";
        case Unit::kItemsPerSecond:
            return "items/s";
    }
    return "";
}

// Seconds per item in the path's unit.
double shown(Unit unit, double seconds, double bytesPerItem) {
    switch (unit) {
        case Unit::kNanoseconds:
            return seconds * 1e9;
        case Unit::kMicroseconds:
            return seconds * 1e6;
        case Unit::kMegabytesPerSecond:
            // Megabytes are decimal: 1e-8 seconds per item at 1 byte per item gives 1 / 1e-8 / 1e6
            // = 100 MB/s.
            return seconds > 0 ? bytesPerItem / seconds / 1e6 : 0;
        case Unit::kItemsPerSecond:
            return seconds > 0 ? 1 / seconds : 0;
    }
    return 0;
}

// Works on a copy, so sorting leaves the caller's order alone. An even count averages the middle
// two: {9, 1, 5, 3} sorts to 1, 3, 5, 9 and gives 4.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0 : it->second.value;
}

}  // namespace

void Pair::finish() {
    double runs = static_cast<double>(state_.iterations()) * items_;
    if (runs <= 0) return;
    double seconds[3];
    // The total covers every iteration, so it is divided by iterations times items; each_ holds
    // single batch times, so their median is divided by the items alone. A side that never ran
    // comes out as 0.
    for (int side = 0; side < 3; ++side)
        seconds[side] = medians_ ? median(each_[side]) / items_
                                 : std::chrono::duration<double>(total_[side]).count() / runs;
    state_.counters["ours"] = shown(unit_, seconds[kOurs], bytes_);
    if (present_[kPeer]) {
        state_.counters["peer"] = shown(unit_, seconds[kPeer], bytes_);
        // Taken from seconds, not from the shown figures, so it keeps its direction for rate
        // units, where a bigger figure is better.
        state_.counters["ratio"] = seconds[kPeer] > 0 ? seconds[kOurs] / seconds[kPeer] : 0;
    }
    if (present_[kFloor]) {
        state_.counters["floor"] = shown(unit_, seconds[kFloor], bytes_);
        state_.counters["vs_floor"] = seconds[kFloor] > 0 ? seconds[kOurs] / seconds[kFloor] : 0;
    }
    state_.SetLabel(path_ + " [" + unitName(unit_) + "]");
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred || run.counters.find("ours") == run.counters.end()) continue;
        const std::string& label = run.report_label;
        size_t open = label.rfind(" [");
        if (open == std::string::npos) continue;
        std::string path = label.substr(0, open);
        // For "p [ns]", open is 1 and the size 6, so this takes 6 - 1 - 3 = 2 characters from
        // index 3.
        std::string unit = label.substr(open + 2, label.size() - open - 3);
        // Single runs where there are any; the median aggregate when only
        // aggregates are reported.
        bool aggregate = run.run_type == Run::RT_Aggregate;
        if (aggregate && run.aggregate_name != "median") continue;
        auto& list = aggregate ? medians_ : paths_;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& entry) { return entry.first == path; });
        if (it == list.end()) {
            list.push_back({path, Figures{unit, 0, {}, {}, {}, {}}});
            // The push may move the list's storage, so the iterator is taken afresh.
            it = list.end() - 1;
        }
        it->second.runs += aggregate ? static_cast<size_t>(run.repetitions) : 1;
        it->second.ours.push_back(counter(run, "ours"));
        it->second.peer.push_back(counter(run, "peer"));
        it->second.floor.push_back(counter(run, "floor"));
        it->second.ratio.push_back(counter(run, "ratio"));
    }
}

void TableReporter::Finalize() {
    ConsoleReporter::Finalize();
    // Single runs win: a median aggregate joins only when its path has none, so no repetition
    // counts twice.
    std::vector<std::pair<std::string, Figures>> table = paths_;
    for (const auto& entry : medians_) {
        bool seen = std::any_of(table.begin(), table.end(),
                                [&](const auto& e) { return e.first == entry.first; });
        if (!seen) table.push_back(entry);
    }
    if (table.empty()) return;
    std::printf("\n%-44s %-8s %12s %12s %12s %7s %5s\n", "path (median of runs)", "unit", "ours",
                "peer", "floor", "ratio", "runs");
    for (const auto& [path, f] : table) {
        auto cell = [](double v) {
            char text[32];
            if (v == 0)
                std::snprintf(text, sizeof text, "-");
            else
                std::snprintf(text, sizeof text, v >= 1e5 ? "%.4g" : "%.1f", v);
            return std::string(text);
        };
        // The median of the runs' own ratios, which can differ from the ratio of the printed
        // medians: ours 1, 2, 9 against peer 2, 1, 3 gives 0.5, 2, 3 and so 2.00, though both
        // medians are 2.
        double ratio = median(f.ratio);
        char ratioText[16] = "-";
        if (ratio > 0) std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
        std::printf("%-44s %-8s %12s %12s %12s %7s %5zu\n", path.c_str(), f.unit.c_str(),
                    cell(median(f.ours)).c_str(), cell(median(f.peer)).c_str(),
                    cell(median(f.floor)).c_str(), ratioText, f.runs);
    }
    std::printf("ratio: ours over the peer's for the same work, time or, in KiB rows, memory "
                "(below 1: ours is faster or smaller)\n");
    std::fflush(stdout);
}

}  // namespace benchpair
