/*
 * Formats the fraction with the stream's default formatting and writes it as a single output line.
 */
#include "progress_filter.h"

#include <sstream>

#include "outputline.h"

namespace ksv {

void WriteProgressLine(double fraction) {
  std::ostringstream line;
  line << "info;progress;" << fraction;
  writeOutputLine(line.str());
}

}  // namespace ksv
