#include "AimAngles.h"

#include <emmintrin.h>
#include <sleef.h>

namespace ksv {
namespace blender_detail {

void aimAngles4(const float* y, const float* x, const float* z, float* azimuth, float* polar) {
  _mm_storeu_ps(azimuth, Sleef_atan2f4_u10(_mm_loadu_ps(y), _mm_loadu_ps(x)));
  _mm_storeu_ps(polar, Sleef_acosf4_u10(_mm_loadu_ps(z)));
}

// One lane of the same kernel, so a row's last columns get exactly what a full group would give.
void aimAngles(float y, float x, float z, float& azimuth, float& polar) {
  const float ys[4] = {y, y, y, y}, xs[4] = {x, x, x, x}, zs[4] = {z, z, z, z};
  float a[4], p[4];
  aimAngles4(ys, xs, zs, a, p);
  azimuth = a[0];
  polar = p[0];
}

}  // namespace blender_detail
}  // namespace ksv
