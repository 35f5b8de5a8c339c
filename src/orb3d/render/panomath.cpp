/*
 * Small matrix helpers. Each one post-multiplies a rotation onto the given matrix, so the new
 * rotation acts on vectors before the existing ones.
 */
#include "panomath.h"

namespace orb3d {

void PanoMath::upsidedownPreRotation(QMatrix4x4& m) { m.rotate(180.0f, QVector3D(1, 0, 0)); }

void PanoMath::rotateMatrixIndependently(QMatrix4x4& m, float angle, const QVector3D& axis) {
  const QVector3D mapped = m * axis;
  m.rotate(angle, mapped);
}

namespace detail {

QMatrix4x4 lensFrameTransform(const QMatrix4x4& transform, bool upsidedown) {
  QMatrix4x4 m = transform;
  if (upsidedown) PanoMath::upsidedownPreRotation(m);
  // A half turn about Z maps (x, y, z) to (-x, -y, z).
  m.rotate(180.0f, 0, 0, 1);
  return m;
}

}  // namespace detail
}  // namespace orb3d
