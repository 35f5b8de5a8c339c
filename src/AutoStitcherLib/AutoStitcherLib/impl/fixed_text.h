// Fixed-point text of a number, as printf's "%.Nf" writes it in the C locale.
#pragma once

#include <charconv>
#include <initializer_list>
#include <string>
#include <system_error>

namespace ksv::detail {

// printf's "%.<decimals>f" as the C locale writes it, in whatever locale the process runs: the
// offset texts and matrices this writes are read back by programs (and by us) that expect a '.',
// and a host program that loads our libraries may have set a locale whose decimal point is a
// comma. Decimals from 0 to 64 (a negative count is printf's 6). Rounding, signs (a tiny negative
// value gives "-0.000") and "inf"/"nan" are printf's.
inline std::string fixedText(double v, int decimals = 6) {
  // The longest double has 309 digits before the point; a sign, the point and 64 decimals besides.
  char buf[384];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                               decimals < 0    ? 6
                               : decimals > 64 ? 64
                                               : decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

// A lens's six real values as every offset text holds them (radius, centre x, centre y, yaw, pitch,
// roll), each with three decimals and a separator after it, the same in every locale. The offset
// record and the calibration both write offsets: one writer keeps their texts alike.
inline void appendLensReals(std::string& s, std::initializer_list<float> values) {
  for (const float v : values) {
    s += fixedText(double(v), 3);
    s += '_';
  }
}

}  // namespace ksv::detail
