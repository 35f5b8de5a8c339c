#include "RandomSeed.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "llog.h"

namespace ksv {
namespace {

constexpr const char* kSeedVariable = "MERIDEX_CALIBRATION_SEED";

std::optional<std::uint32_t> readFixedSeed() {
  const char* text = std::getenv(kSeedVariable);
  if (!text || !*text) return std::nullopt;
  // Digits only: strtoul would take a sign, blanks and a wrapped negative number.
  const std::string value(text);
  bool digits = value.size() <= 10;
  for (const char c : value) digits = digits && c >= '0' && c <= '9';
  errno = 0;
  const unsigned long long seed = digits ? std::strtoull(value.c_str(), nullptr, 10) : 0;
  if (!digits || errno != 0 || seed > 0xffffffffull) {
    LLOG(LOG_WARNING) << kSeedVariable << " is not a number from 0 to 4294967295; the calibration follows "
                      << "the clock";
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(seed);
}

}  // namespace

std::uint32_t seedOrFixed(std::uint32_t clockSeed) {
  // Read once: the environment is not changed while the calibration's threads run.
  static const std::optional<std::uint32_t> fixed = readFixedSeed();
  return fixed ? *fixed : clockSeed;
}

}  // namespace ksv
