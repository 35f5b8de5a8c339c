// Azimuth and polar angle of re-aimed view directions, four at a time: the trigonometry of the
// frame render's rotation path, apart so that its accuracy can be checked on its own.
#pragma once

namespace ksv {
namespace blender_detail {

// azimuth[i] = atan2(y[i], x[i]) and polar[i] = acos(z[i]) for i < 4, each within 1 ulp of the
// exact value (vector kernels; the best one this CPU runs).
void aimAngles4(const float* y, const float* x, const float* z, float* azimuth, float* polar);

// The same for eight directions, lane for lane what aimAngles4 gives (the same kernels, twice as
// wide). Only where aimAngles8Usable() says the CPU runs them.
void aimAngles8(const float* y, const float* x, const float* z, float* azimuth, float* polar);
bool aimAngles8Usable();

// The same for one direction.
void aimAngles(float y, float x, float z, float& azimuth, float& polar);

}  // namespace blender_detail
}  // namespace ksv
