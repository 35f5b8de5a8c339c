// Matrix helpers of the scenes' panorama transform.
#pragma once

#include <QMatrix4x4>
#include <QVector3D>

namespace orb3d {

class PanoMath {
 public:
  PanoMath() = default;
  // m := m x (180 degrees about X): the output of an upside-down camera.
  static void upsidedownPreRotation(QMatrix4x4& m);
  // Rotates m about an axis given in m's own frame (the axis is mapped through m first).
  static void rotateMatrixIndependently(QMatrix4x4& m, float angle, const QVector3D& axis);
};

namespace detail {

// The output's transform in the lens model's frame, as the scenes whose shapes carry lens
// coordinates hand it to their shape and shaders: the upside-down pre-rotation when asked, then
// the half turn about Z.
QMatrix4x4 lensFrameTransform(const QMatrix4x4& transform, bool upsidedown);

}  // namespace detail
}  // namespace orb3d
