// Stitches a dual-fisheye frame (both lenses side by side) onto a sphere of the given radius
// around the camera, seen from inside through a perspective camera. A source wider
// or higher than 4096 pixels is held in two textures.
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <QString>

#include "fisheyestitchscenebase.h"

namespace orb3d {

class FisheyeSphereGeometry;

class FisheyeSphereScene : public detail::FisheyeStitchSceneBase {
 public:
  FisheyeSphereScene(int srcWidth, int srcHeight, const QString& offset, float radius);
  ~FisheyeSphereScene() override;

  // Throws orb3d::shader_error when the offset or the source size cannot be used or the shaders
  // or the mesh cannot be built; nothing of a failed creation is drawn.
  void create() override;

  FisheyeSphereGeometry* geometry() const;

 private:
  float radius_;
};

}  // namespace orb3d
