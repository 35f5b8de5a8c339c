// The shared library as its host's loader sees it: the two entry points and the settings hook,
// and nothing of the UVC layer, the looper or the standard library's instantiations.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(SharedLibrary, ExportsOnlyTheEntryPointsAndTheSettingsHook) {
  std::string symbols;
  FILE* nm = popen("nm -D --defined-only '" LENSPORT_LIBRARY "' 2>&1", "r");
  ASSERT_NE(nm, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, nm)) > 0) symbols.append(buf, n);
  ASSERT_EQ(pclose(nm), 0) << symbols;

  std::set<std::string> exported;
  std::istringstream lines(symbols);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) exported.insert(name);
  EXPECT_EQ(exported,
            (std::set<std::string>{"UvcxuExtInitializer", "UvcxuExtFinalizer", "LensportApplySettings"}))
      << symbols;
}

}  // namespace
