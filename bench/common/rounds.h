// Alternated rounds for the C++ benchmarks, as rounds.py does for the scripts: every way of a
// comparison runs once per round, the order turned around every other round (so that neither
// side always runs first, on the warmer or the cooler machine), and each figure is reported as
// its median and range beside the machine's 1-minute load sampled at every round.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "M (A–B)": the median, then the least and the greatest figure.
inline std::string spread(const std::vector<double>& v, const char* fmt = "%.1f") {
  if (v.empty()) return "-";
  char a[48], b[48], c[48];
  std::snprintf(a, sizeof a, fmt, median(v));
  std::snprintf(b, sizeof b, fmt, *std::min_element(v.begin(), v.end()));
  std::snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()));
  return std::string(a) + " (" + b + "\u2013" + c + ")";
}

inline double load_now() {
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  return load[0];
}

inline std::string load_text() {
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  char out[96];
  std::snprintf(out, sizeof out, "load %.1f / %.1f / %.1f (1 / 5 / 15 min) on %ld cores", load[0], load[1], load[2],
                ::sysconf(_SC_NPROCESSORS_ONLN));
  return out;
}

// Named ways, each a callable returning one figure per call.
class Rounds {
 public:
  using Way = std::pair<std::string, std::function<double()>>;

  // A name given twice would file two figures a round under it, and every ratio to it would
  // pair figures of different rounds: refused.
  explicit Rounds(std::vector<Way> ways) : ways_(std::move(ways)) {
    for (std::size_t i = 0; i < ways_.size(); ++i)
      for (std::size_t j = i + 1; j < ways_.size(); ++j)
        if (ways_[i].first == ways_[j].first) {
          std::fprintf(stderr, "a way is named twice: %s\n", ways_[i].first.c_str());
          std::abort();
        }
  }

  // Runs `rounds` more rounds; the alternation goes on from the rounds run before, so that
  // rounds of two comparisons can be interleaved one by one.
  Rounds& run(int rounds) {
    for (int r = 0; r < rounds; ++r, ++done_) {
      loads.push_back(load_now());
      if (done_ % 2 == 0) {
        for (auto& [name, way] : ways_) figures[name].push_back(way());
      } else {
        for (auto it = ways_.rbegin(); it != ways_.rend(); ++it) figures[it->first].push_back(it->second());
      }
    }
    return *this;
  }

  // Same-round ratios a / b.
  std::vector<double> ratios(const std::string& a, const std::string& b) const {
    std::vector<double> out;
    const auto& x = figures.at(a);
    const auto& y = figures.at(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) out.push_back(x[i] / y[i]);
    return out;
  }

  std::string load_line() const { return "load at each round " + spread(loads) + "; now " + load_text().substr(5); }

  std::map<std::string, std::vector<double>> figures;
  std::vector<double> loads;

 private:
  std::vector<Way> ways_;
  int done_ = 0;
};

}  // namespace bench
