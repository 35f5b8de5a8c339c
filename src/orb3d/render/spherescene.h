// Shows an equirectangular frame on a sphere of the given radius around the camera, seen from
// inside through a perspective camera; its orientation comes from the camera alone.
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <memory>

#include "singlemeshscene.h"

namespace orb3d {

class SphereGeometry;

class SphereScene : public detail::SingleMeshScene {
 public:
  SphereScene(int srcWidth, int srcHeight, float radius);
  ~SphereScene() override;

  // Throws orb3d::shader_error when the source size is not usable or the shaders or the mesh
  // cannot be built; nothing of a failed creation is drawn.
  void create() override;
  void setUpsidedown(bool upsidedown) override;

  SphereGeometry* geometry() const { return geometry_.get(); }

 private:
  float radius_;
  std::unique_ptr<SphereGeometry> geometry_;
};

}  // namespace orb3d
