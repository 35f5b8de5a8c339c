// The stitching scene's output plane: a flat equirectangular grid whose vertices carry, for both
// lenses, where each saw the vertex's direction (lens 0 in orb_texcoord, lens 1 in orb_blenduv).
// A new panorama transform recomputes only these coordinates, never the grid.
// Render thread only (the thread whose OpenGL context is current).
#pragma once

#include "duallensgeometry.h"

namespace orb3d {

class DualFisheyePlaneGeometry : public detail::DualLensGeometry {
 public:
  DualFisheyePlaneGeometry(const DualFisheyeModel& model, float height, unsigned columns, unsigned rows);
  ~DualFisheyePlaneGeometry() override;

  void initGeometry() override;

 protected:
  QVector3D vertexDirection(unsigned i, unsigned j) const override;

 private:
  float planeWidth_;
  float planeHeight_;
};

}  // namespace orb3d
