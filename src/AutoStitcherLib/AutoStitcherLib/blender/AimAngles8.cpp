// The eight-wide form of the re-aiming trigonometry, in a unit of its own because it is built for
// AVX2 and FMA (the rest of the program targets plain x86-64; see src/CMakeLists.txt); only
// called where the CPU has both. It includes no C++ library header, so nothing built here for
// AVX2 can stand in for code the rest of the program shares.

#include <immintrin.h>
#include <sleef.h>

#include "AimAngles.h"

namespace ksv {
namespace blender_detail {

bool aimAngles8Usable() {
  static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return usable;
}

void aimAngles8(const float* y, const float* x, const float* z, float* azimuth, float* polar) {
  _mm256_storeu_ps(azimuth, Sleef_atan2f8_u10(_mm256_loadu_ps(y), _mm256_loadu_ps(x)));
  _mm256_storeu_ps(polar, Sleef_acosf8_u10(_mm256_loadu_ps(z)));
}

}  // namespace blender_detail
}  // namespace ksv
