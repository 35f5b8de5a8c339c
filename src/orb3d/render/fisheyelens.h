// The render engine's own reading of a two-lens offset: per lens the image circle, the lens
// angles and the per-type radius polynomial, field of view and seam blend width. Its tables are
// the renderer's and differ from the panorama geometry core's for several lens types; the two are
// kept apart on purpose. Plain values without OpenGL state, usable on any thread.
#pragma once

#include <QString>

namespace orb3d {

class FisheyeLens {
 public:
  // The low byte of a type word. Types without a row of their own take the default row.
  typedef int LensType;

  explicit FisheyeLens(LensType type);

  // Relative image radius of a ray `angle` degrees off the lens axis; callers divide by the value
  // at half the field of view to get the fraction of the circle's radius.
  double map(double angle) const;
  float fieldOfView() const;
  // Width in degrees of the band along the seam in which the two lenses are cross-faded.
  float blendAngle() const;

  float radius = 720;
  float centerX = 720;  // pixels of the whole source frame
  float centerY = 720;
  float yaw = 0;  // degrees
  float pitch = 0;
  float roll = 0;
  int width = 2880;  // the whole source frame
  int height = 1440;
  LensType type;
};

class DualFisheyeModel {
 public:
  // Never throws and never logs: a text that cannot be read leaves `valid` false and the default
  // lenses in place. A number that is not finite counts as unreadable.
  explicit DualFisheyeModel(const QString& offset);

  FisheyeLens lens0{4};  // feeds orb_texcoord
  FisheyeLens lens1{4};  // feeds orb_blenduv
  bool valid = false;
  int version = 1;
};

}  // namespace orb3d

namespace ksvutil {

// True for the lens versions whose lens 0 is stored mirrored in the source frame (version 5).
bool needFlipHorizontal(int version);

}  // namespace ksvutil
