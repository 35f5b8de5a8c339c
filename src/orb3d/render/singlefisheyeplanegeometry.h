// One lens unwarped onto a plane that spans a chosen horizontal angle around the direction
// (-1, 0, 0) and the whole polar range (the stereo scene builds one per lens).
// Render thread only (the thread whose OpenGL context is current).
#pragma once

#include "abstractgeometry.h"
#include "fisheyelens.h"
#include "fisheyeuv.h"

namespace orb3d {

class SingleFisheyePlaneGeometry : public AbstractGeometry {
 public:
  SingleFisheyePlaneGeometry(const FisheyeLens& lens, int planeWidth, int planeHeight, int clipAngle,
                             unsigned columns, unsigned rows);
  void initGeometry() override;
  void initUV() override;
  // The size of the source texture the coordinates sample; until set, the offset's frame.
  void setTextureSize(int width, int height);
  // For a camera that stores its left lens mirrored (lens version 5): the left half is read column
  // by column flipped, as the stitching shapes read it. Off until set.
  void setMirrorLeftHalf(bool mirror);

  int planeWidth() const { return planeWidth_; }
  int planeHeight() const { return planeHeight_; }
  float clipAngle() const { return clipAngle_; }
  QVector3D position() const { return position_; }
  float rotationY() const { return rotationY_; }

 private:
  FisheyeLens lens_;
  int planeWidth_;
  int planeHeight_;
  float clipAngle_;
  detail::TextureGrid grid_;
  bool mirrorLeft_ = false;
};

}  // namespace orb3d
