#include "progress_filter.h"

#include <cstdio>

namespace ksv {

void WriteProgressLine(double fraction) {
  std::ostringstream line;
  line << "info;progress;" << fraction << '\n';
  // One write per line, so that log lines from other threads cannot land inside it.
  std::cout << line.str() << std::flush;
}

}  // namespace ksv
