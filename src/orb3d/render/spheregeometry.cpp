/*
 * The base class builds the sphere; this class adds texture coordinates on the grid of columns+1
 * by rows+1 vertices. u runs from 1 down to 0 across the columns, and v runs from 0 to 1 down the
 * rows.
 */
#include "spheregeometry.h"

namespace orb3d {

SphereGeometry::SphereGeometry(float radius, unsigned columns, unsigned rows)
    : AbstractGeometry(columns, rows), radius_(radius) {}

void SphereGeometry::initGeometry() { buildSphere(radius_, false); }

void SphereGeometry::initUV() {
  texcoordArray.clear();
  if (columns_ == 0 || rows_ == 0) return;
  for (unsigned i = 0; i <= rows_; ++i) {
    for (unsigned j = 0; j <= columns_; ++j) {
      texcoordArray.push_back(1 - float(j) / float(columns_));
      texcoordArray.push_back(float(i) / float(rows_));
    }
  }
}

void SphereGeometry::calculateModelMatrix() {
  modelMat_.setToIdentity();
  modelMat_.scale(scale_);
  // The extra 180 degrees about Y is always added to rotationY_. Applied to a point, the
  // translation comes first, then X, Z and Y rotations, then the scale.
  modelMat_.rotate(rotationY_ + 180, 0, 1, 0);
  modelMat_.rotate(rotationZ_, 0, 0, 1);
  modelMat_.rotate(rotationX_, 1, 0, 0);
  modelMat_.translate(position_);
  transformDirty_ = false;
}

}  // namespace orb3d
