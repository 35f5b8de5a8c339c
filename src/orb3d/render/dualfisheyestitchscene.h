// Stitches a dual-fisheye frame (both lenses side by side) onto an equirectangular plane of
// 2 x planeHeight by planeHeight model units, seen through an orthographic camera. A source wider
// or higher than 4096 pixels is held in two textures.
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <QString>

#include "fisheyestitchscenebase.h"

namespace orb3d {

class DualFisheyePlaneGeometry;

class DualFisheyeStitchScene : public detail::FisheyeStitchSceneBase {
 public:
  DualFisheyeStitchScene(int srcWidth, int srcHeight, const QString& offset, float planeHeight);
  ~DualFisheyeStitchScene() override;

  // Throws orb3d::shader_error when the offset or the source size cannot be used or the shaders
  // or the mesh cannot be built; nothing of a failed creation is drawn.
  void create() override;

  DualFisheyePlaneGeometry* geometry() const;

 private:
  float planeHeight_;
};

}  // namespace orb3d
