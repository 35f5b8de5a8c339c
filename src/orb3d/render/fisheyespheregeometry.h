// The fisheye sphere scene's sphere, seen from inside, with both lenses' coordinates per vertex as
// on the stitching plane; directions beyond a lens's field of view land on its circle's edge.
// Render thread only (the thread whose OpenGL context is current).
#pragma once

#include "duallensgeometry.h"

namespace orb3d {

class FisheyeSphereGeometry : public detail::DualLensGeometry {
 public:
  FisheyeSphereGeometry(const DualFisheyeModel& model, float radius, unsigned columns, unsigned rows);
  ~FisheyeSphereGeometry() override;

  void initGeometry() override;

 protected:
  QVector3D vertexDirection(unsigned i, unsigned j) const override;
  void beforeCreateUV() override;

 private:
  float radius_;
};

}  // namespace orb3d
