// Re-projects an equirectangular frame onto an equirectangular plane of planeWidth x planeHeight
// model units with a new orientation (the transform turns only the sampling; the mesh stays).
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <memory>

#include "panoramatransformable.h"
#include "singlemeshscene.h"

namespace orb3d {

class PlaneGeometry;

class PlaneScene : public detail::SingleMeshScene, public PanoramaTransformable {
 public:
  PlaneScene(int srcWidth, int srcHeight, float planeWidth, float planeHeight);
  ~PlaneScene() override;

  // Throws orb3d::shader_error when the source size is not usable or the shaders or the mesh
  // cannot be built; nothing of a failed creation is drawn.
  void create() override;
  void setUpsidedown(bool upsidedown) override;
  void updateTransform(const QMatrix4x4& transform) override;

  PlaneGeometry* geometry() const { return geometry_.get(); }

 private:
  float planeWidth_;
  float planeHeight_;
  std::unique_ptr<PlaneGeometry> geometry_;
};

}  // namespace orb3d
