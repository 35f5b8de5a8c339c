// Remap tables ("maps") from an offset text: for every output pixel the position in the
// dual-fisheye input frame whose colour belongs there, as (x, y) float pairs in input pixels, row
// by row; (-1, -1) where there is none. Three kinds: one lens unrolled to an equirectangular view,
// one lens on a cylinder, and both lenses' equirectangular views stacked (the combined map).
#pragma once

#include <memory>
#include <string>

#include "MeldkitExport.h"

namespace ksv {
class MELDKIT_EXPORT Lens {
 public:
  // Radius (arbitrary units) at which the lens images a ray `angle` degrees off its axis, for
  // the lens type in the low byte of typeWord.
  static double fov2Radius(double angle, int typeWord);
};
}  // namespace ksv

// Mirrors x of every entry about sourceWidth / 2 (the left lens of one camera version is stored
// mirrored); `threads` bands of rows, each on its own thread.
MELDKIT_EXPORT void flipLeftMap(float* map, int sourceWidth, int width, int rows, int threads);

class UnrollMapImpl;

class MELDKIT_EXPORT UnrollMap {
 public:
  UnrollMap();
  ~UnrollMap();
  UnrollMap(const UnrollMap&) = delete;
  UnrollMap& operator=(const UnrollMap&) = delete;

  void setOffset(std::string offset, float fovDegrees);
  void init(int inWidth, int inHeight, int outWidth, int outHeight, int mapMode);
  float* getMap(int lens);
  float* getCylinderMap(int lens);
  float* get3DMap();
  // Output height that suits a cylinder panorama of this width and vertical field of view.
  static int getCylinderHeight(int width, float fovDegrees);

 private:
  std::unique_ptr<UnrollMapImpl> m_impl;
};
