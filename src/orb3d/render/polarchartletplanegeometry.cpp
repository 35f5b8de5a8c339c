/*
 * A flat grid of 2 x panoHeight by panoHeight whose texture coordinates place a picture as a disc
 * around the nadir. initUV treats each vertex as a direction on the sphere, turns it by transform_
 * and maps its angle from the nadir to a radius in the picture. transform_ is written both by
 * setPanoramaTransform and by updateTransform from the polar and up values, so the last call
 * decides. Both paths end in invalidateUV.
 */
#include "polarchartletplanegeometry.h"

#include <QQuaternion>
#include <algorithm>
#include <cmath>

namespace orb3d {

PolarChartletPlaneGeometry::PolarChartletPlaneGeometry(int panoHeight, int chartletWidth, int chartletHeight,
                                                       int columns, int rows)
    : AbstractGeometry(static_cast<unsigned>(std::max(columns, 0)), static_cast<unsigned>(std::max(rows, 0))),
      panoHeight_(panoHeight),
      chartletWidth_(chartletWidth),
      chartletHeight_(chartletHeight) {}

void PolarChartletPlaneGeometry::initGeometry() { buildFlatGrid(2.0 * panoHeight_, panoHeight_); }

void PolarChartletPlaneGeometry::initUV() {
  texcoordArray.clear();
  // Any zero count or size would divide by zero below, and negative counts were clamped to zero,
  // so such a grid gets no texture coordinates.
  if (columns_ == 0 || rows_ == 0 || panoHeight_ == 0 || chartletWidth_ == 0 || chartletHeight_ == 0) return;
  const float radius = std::max(chartletWidth_, chartletHeight_) * 0.5f;
  // span is the disc's angular radius in radians. With panoHeight 1000 and a 400 x 300 picture,
  // radius is 200 pixels and span is 0.2 pi, 36 degrees from the nadir.
  const float span = float(radius / float(panoHeight_) * M_PI);
  for (unsigned i = 0; i <= rows_; ++i) {
    for (unsigned j = 0; j <= columns_; ++j) {
      const double theta = M_PI * i / rows_;
      const double phi = 2 * M_PI * j / columns_;
      QVector3D d(float(std::cos(phi) * std::sin(theta)), float(std::sin(phi) * std::sin(theta)),
                  float(std::cos(theta)));
      d = transform_ * d;
      // psi is the angle from +Z, so pi - psi is the distance from the nadir; alpha is the azimuth
      // turned back a quarter turn.
      const double psi = std::atan2(std::sqrt(double(d.x()) * d.x() + double(d.y()) * d.y()), double(d.z()));
      const double alpha = std::atan2(double(d.y()), double(d.x())) - M_PI / 2;
      // rho grows linearly from 0 at the nadir to radius at span. In the example, pi - psi = 0.2
      // pi gives rho = 200, and with alpha = 0 that gives u = (200 + 200) / 400 = 1, the right
      // edge. Directions beyond span fall outside 0..1.
      const double rho = (M_PI - psi) / span * radius;
      texcoordArray.push_back(float((chartletWidth_ / 2 + std::cos(alpha) * rho) / chartletWidth_));
      texcoordArray.push_back(float((chartletHeight_ / 2 + std::sin(alpha) * rho) / chartletHeight_));
    }
  }
}

void PolarChartletPlaneGeometry::setPanoramaTransform(const QMatrix4x4& transform) {
  transform_ = transform;
  invalidateUV();
}

void PolarChartletPlaneGeometry::setPolar(const QVector3D& polar) {
  polar_ = polar;
  updateTransform();
}

void PolarChartletPlaneGeometry::setUp(float a, float b) {
  up_ = QVector2D(a, b);
  updateTransform();
}

void PolarChartletPlaneGeometry::updateTransform() {
  const QVector3D d(up_.x() - polar_.x(), up_.y() - polar_.y(), -polar_.z());
  // The quaternion turns the up-minus-polar direction onto (1, 0, -1), and the matrix is rebuilt
  // from identity so earlier transforms do not accumulate.
  const QQuaternion q = QQuaternion::rotationTo(d, QVector3D(1, 0, -1));
  transform_.setToIdentity();
  transform_.rotate(q);
  invalidateUV();
}

}  // namespace orb3d
