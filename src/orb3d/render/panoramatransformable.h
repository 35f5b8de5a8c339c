// The orientation of the scenes whose output can be re-aimed: a panorama transform (the view
// rotation of each frame) followed by a pre-rotation (the job's pre-rotation or a per-frame
// stabilisation). Every change ends in the scene's updateTransform(pre-rotation x transform).
// Callers holding an orb3d::Scene* reach it by dynamic_cast. Render thread only, after create().
#pragma once

#include <QMatrix4x4>
#include <QQuaternion>

class PanoramaTransformable {
 public:
  virtual ~PanoramaTransformable();

  virtual void setPanoramaTransform(const QMatrix4x4& transform);
  virtual void setPreRotation(const QMatrix4x4& rotation);
  virtual void setPreRotation(const QQuaternion& rotation);
  // Applies the stored matrices again (after a change of the upside-down flag).
  virtual void validateTransform();
  virtual void updateTransform(const QMatrix4x4& transform) = 0;
  // Pre-rotation x panorama transform: a direction is turned by the panorama transform first.
  virtual QMatrix4x4 transformMatrix();

 protected:
  QMatrix4x4 panoramaTransform_;
  QMatrix4x4 preRotation_;
};
