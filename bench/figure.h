#pragma once
// One figure of a benchmark, as a person reads it and as bench/run's summary table reads it:
//   <name>: <median> (<min> to <max>, <n> rounds); target <target>
//   FIGURE<TAB><name><TAB><median><TAB><min><TAB><max><TAB><target>
// A figure whose rounds all failed says why instead of a number ("not measured: <why>"), so a run
// that stalled never passes for a measurement of zero.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vrlq::bench {

// The values of the rounds that could be measured, and why the others could not.
struct Rounds {
    std::vector<double> values;
    std::string failure;  // the last reason a round could not be measured

    void add(double v) { values.push_back(v); }
    void fail(std::string why) { failure = std::move(why); }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `target` as the summary compares it: "<= 1.1", ">= 0.8", or "max <= 200" (every round).
inline void print_figure(const std::string& name, const Rounds& r, const std::string& unit, const std::string& target) {
    if (r.values.empty()) {
        std::string why = "not measured: " + (r.failure.empty() ? std::string("no round ran") : r.failure);
        std::printf("%s: %s; target %s\n", name.c_str(), why.c_str(), target.c_str());
        std::printf("FIGURE\t%s\t%s\t\t\t%s\n", name.c_str(), why.c_str(), target.c_str());
    } else {
        auto [lo, hi] = std::minmax_element(r.values.begin(), r.values.end());
        double mid = median(r.values);
        std::printf("%s: %.2f%s (%.2f to %.2f, %zu rounds%s%s); target %s\n", name.c_str(), mid, unit.c_str(), *lo, *hi,
                    r.values.size(), r.failure.empty() ? "" : "; others not measured: ", r.failure.c_str(),
                    target.c_str());
        std::printf("FIGURE\t%s\t%.3f\t%.3f\t%.3f\t%s\n", name.c_str(), mid, *lo, *hi, target.c_str());
    }
    std::fflush(stdout);
}

}  // namespace vrlq::bench
