// Comparison of two remap tables that should describe the same directions.
#pragma once

#include <gtest/gtest.h>

struct TableComparison {
  int withSource = 0;  // pairs of `want` that have a source
  int differ = 0;      // pairs with a source in one table only
};

// Pairs with a source in both tables agree within tol; (0, 0) marks a pair without source.
inline TableComparison compareTables(const float* got, const float* want, int count, double tol) {
  TableComparison r;
  for (int k = 0; k < count; ++k) {
    const bool a = got[2 * k] != 0 || got[2 * k + 1] != 0;
    const bool b = want[2 * k] != 0 || want[2 * k + 1] != 0;
    r.withSource += b;
    if (a != b) {
      ++r.differ;
      continue;
    }
    EXPECT_NEAR(got[2 * k], want[2 * k], tol) << k;
    EXPECT_NEAR(got[2 * k + 1], want[2 * k + 1], tol) << k;
  }
  return r;
}
