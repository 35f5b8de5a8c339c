#include "spheregeometry.h"

#include <cmath>

namespace orb3d {

SphereGeometry::SphereGeometry(float radius, unsigned columns, unsigned rows)
    : AbstractGeometry(columns, rows), radius_(radius) {}

void SphereGeometry::initGeometry() {
  vertexArray.clear();
  indexArray.clear();
  const unsigned c = columns_;
  const unsigned r = rows_;
  if (c == 0 || r == 0) return;
  for (unsigned i = 0; i <= r; ++i) {
    const float theta = float(M_PI * i / r);
    const float ring = radius_ * std::sin(theta);
    const float y = radius_ * std::cos(theta);
    const size_t rowStart = vertexArray.size();
    for (unsigned j = 0; j <= c; ++j) {
      if (j < c) {
        const float phi = float(2 * M_PI * j / c);
        vertexArray.insert(vertexArray.end(), {ring * std::cos(phi), y, ring * std::sin(phi)});
      } else {
        // The seam repeats the row's first vertex exactly, so it closes without a gap.
        const float x0 = vertexArray[rowStart];
        const float y0 = vertexArray[rowStart + 1];
        const float z0 = vertexArray[rowStart + 2];
        vertexArray.insert(vertexArray.end(), {x0, y0, z0});
      }
      if (i >= 1 && j >= 1) {
        const unsigned cur = i * (c + 1) + j;
        const unsigned left = cur - 1;
        const unsigned up = cur - (c + 1);
        const unsigned upLeft = up - 1;
        if (i == r) {
          indexArray.insert(indexArray.end(), {cur, upLeft, up});
        } else if (i == 1) {
          indexArray.insert(indexArray.end(), {cur, left, upLeft});
        } else {
          indexArray.insert(indexArray.end(), {cur, left, upLeft, cur, upLeft, up});
        }
      }
    }
  }
}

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
  modelMat_.rotate(rotationY_ + 180, 0, 1, 0);
  modelMat_.rotate(rotationZ_, 0, 0, 1);
  modelMat_.rotate(rotationX_, 1, 0, 0);
  modelMat_.translate(position_);
  transformDirty_ = false;
}

}  // namespace orb3d
