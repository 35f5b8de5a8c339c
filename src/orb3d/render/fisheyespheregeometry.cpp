#include "fisheyespheregeometry.h"

#include <QDebug>
#include <cmath>

namespace orb3d {

FisheyeSphereGeometry::FisheyeSphereGeometry(const DualFisheyeModel& model, float radius, unsigned columns,
                                             unsigned rows)
    : DualLensGeometry(model, columns, rows, true), radius_(radius) {}

FisheyeSphereGeometry::~FisheyeSphereGeometry() = default;

// The bottom pole is one point: every vertex of the last row repeats the row's first, so the
// pole's triangles carry no sliver of the lenses' differing edge coordinates.
void FisheyeSphereGeometry::initGeometry() { buildSphere(radius_, true); }

void FisheyeSphereGeometry::beforeCreateUV() { qDebug() << "transform:" << panoramaTransform(); }

// (x, -z, -y) / radius of the sphere's vertex: the direction the fragment shader derives.
QVector3D FisheyeSphereGeometry::vertexDirection(unsigned i, unsigned j) const {
  const double theta = M_PI * i / rows_;
  const double phi = 2 * M_PI * (1 - double(j) / columns_);
  return QVector3D(float(std::cos(phi) * std::sin(theta)), float(std::sin(phi) * std::sin(theta)),
                   float(-std::cos(theta)));
}

}  // namespace orb3d
