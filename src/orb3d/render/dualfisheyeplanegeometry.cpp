/*
 * Gives the stitching plane a grid twice as wide as it is high, and the direction each vertex
 * stands for: row i sweeps the polar angle from 0 to pi, column j the azimuth over a full turn.
 */
#include "dualfisheyeplanegeometry.h"

#include <cmath>

namespace orb3d {

DualFisheyePlaneGeometry::DualFisheyePlaneGeometry(const DualFisheyeModel& model, float height,
                                                   unsigned columns, unsigned rows)
    : DualLensGeometry(model, columns, rows, false), planeWidth_(2 * height), planeHeight_(height) {}

DualFisheyePlaneGeometry::~DualFisheyePlaneGeometry() = default;

void DualFisheyePlaneGeometry::initGeometry() { buildFlatGrid(planeWidth_, planeHeight_); }

// The direction the stitching fragment shader derives from this vertex's position.
QVector3D DualFisheyePlaneGeometry::vertexDirection(unsigned i, unsigned j) const {
  // Example: with 50 rows and 100 columns, vertex (25, 0) gives theta pi/2 and phi 0, the
  // direction (1, 0, 0).
  const double theta = M_PI * i / rows_;
  const double phi = 2 * M_PI * j / columns_;
  return QVector3D(float(std::cos(phi) * std::sin(theta)), float(std::sin(phi) * std::sin(theta)),
                   float(std::cos(theta)));
}

}  // namespace orb3d
