// Random thinning of matched point pairs before the calibration search; not part of the public
// interface, kept here so it can be checked on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace ksv::detail {

// Keeps min(floor(2n / 3), 30) random pairs of each view, n being the pairs of the view (the
// shorter of its two lists); pairs stay paired. Views past the shorter outer list are emptied.
template <typename Point, typename Engine>
void thinMatches(std::vector<std::vector<Point>>& a, std::vector<std::vector<Point>>& b, Engine& rng) {
  const size_t views = std::min(a.size(), b.size());
  a.resize(views);
  b.resize(views);
  for (size_t i = 0; i < views; ++i) {
    std::vector<Point>& va = a[i];
    std::vector<Point>& vb = b[i];
    const size_t n = std::min(va.size(), vb.size());
    va.resize(n);
    vb.resize(n);
    const size_t keep = std::min<size_t>(2 * n / 3, 30);
    while (va.size() > keep) {
      const size_t k = std::uniform_int_distribution<size_t>(0, va.size() - 1)(rng);
      std::swap(va[k], va.back());
      std::swap(vb[k], vb.back());
      va.pop_back();
      vb.pop_back();
    }
  }
}

}  // namespace ksv::detail
