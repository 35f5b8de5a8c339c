/*
 * Builds a flat grid of the plane's size and gives each vertex the lens texture coordinate of a
 * direction on the sphere. Columns sweep the clip angle centred on phi = pi, and rows sweep theta
 * from 0 to pi. Changing the texture size or the left-half mirroring invalidates the coordinates
 * so they are rebuilt.
 */
#include "singlefisheyeplanegeometry.h"

#include <cmath>

#include "fisheyeuv.h"

namespace orb3d {

SingleFisheyePlaneGeometry::SingleFisheyePlaneGeometry(const FisheyeLens& lens, int planeWidth,
                                                       int planeHeight, int clipAngle, unsigned columns,
                                                       unsigned rows)
    : AbstractGeometry(columns, rows),
      lens_(lens),
      planeWidth_(planeWidth),
      planeHeight_(planeHeight),
      clipAngle_(float(clipAngle)) {}

void SingleFisheyePlaneGeometry::initGeometry() { buildFlatGrid(planeWidth_, planeHeight_); }

void SingleFisheyePlaneGeometry::setTextureSize(int width, int height) {
  if (grid_.width == width && grid_.height == height) return;
  grid_ = {width, height};
  invalidateUV();
}

void SingleFisheyePlaneGeometry::setMirrorLeftHalf(bool mirror) {
  if (mirrorLeft_ == mirror) return;
  mirrorLeft_ = mirror;
  invalidateUV();
}

void SingleFisheyePlaneGeometry::initUV() {
  const QMatrix4x4 toLens = detail::lensRotation(lens_);
  const float clip = float(clipAngle_ / 180.0 * M_PI);
  // Centres the sweep on pi. With a 180-degree clip, start is pi/2 and phi runs to 3pi/2.
  const double start = (2 * M_PI - clip) * 0.5;
  texcoordArray.clear();
  if (columns_ == 0 || rows_ == 0) return;
  for (unsigned i = 0; i <= rows_; ++i) {
    const double theta = M_PI * i / rows_;
    for (unsigned j = 0; j <= columns_; ++j) {
      const double phi = double(j) / columns_ * clip + start;
      QVector3D d(float(std::cos(phi) * std::sin(theta)), float(std::sin(phi) * std::sin(theta)),
                  float(std::cos(theta)));
      // The direction is turned into the lens frame by lensRotation before it is mapped to a
      // texture coordinate.
      detail::appendLensUV(texcoordArray, lens_, toLens * d, false, mirrorLeft_, grid_);
    }
  }
}

}  // namespace orb3d
