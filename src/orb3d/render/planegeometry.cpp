/*
 * A flat grid whose texture coordinates span the full texture.
 */
#include "planegeometry.h"

namespace orb3d {

PlaneGeometry::PlaneGeometry(int planeWidth, int planeHeight, unsigned columns, unsigned rows)
    : AbstractGeometry(columns, rows), planeWidth_(planeWidth), planeHeight_(planeHeight) {}

void PlaneGeometry::initGeometry() { buildFlatGrid(planeWidth_, planeHeight_); }

void PlaneGeometry::initUV() {
  texcoordArray.clear();
  // A zero count would divide by zero below, so such a grid gets no coordinates.
  if (columns_ == 0 || rows_ == 0) return;
  // Counts are cells, so there are (rows + 1) x (columns + 1) vertices. At 150 x 75 that is 11476
  // vertices and 22952 floats, and vertex j = 75 of row 0 gets u = 0.5, v = 0.
  for (unsigned i = 0; i <= rows_; ++i) {
    for (unsigned j = 0; j <= columns_; ++j) {
      texcoordArray.push_back(float(j) / float(columns_));
      texcoordArray.push_back(float(i) / float(rows_));
    }
  }
}

}  // namespace orb3d
