// View and projection matrices for a scene, computed on the first request after a change.
#pragma once

#include <QMatrix4x4>
#include <QVector3D>

namespace orb3d {

// Holds the settings both matrices derive from and one stale flag per matrix; the getters and the
// calculate methods are virtual, and each subclass below overrides only calculateProjectionMatrix.
class Camera {
 public:
  Camera(float aspect, QVector3D up, float nearPlane, float farPlane);
  virtual ~Camera();

  virtual QMatrix4x4 projectionMatrix();
  virtual QMatrix4x4 viewMatrix();
  virtual void setNear(float value);
  virtual void setFar(float value);
  virtual void setPosition(const QVector3D& position);
  virtual void setUpVector(const QVector3D& up);
  virtual void setViewCenter(const QVector3D& center);
  virtual void setAspect(float aspect);
  virtual void calculateProjectionMatrix();
  virtual void calculateViewMatrix();

  // These only set a flag; the stored matrices stay as they are until a calculation runs.
  void invalidateViewMatrix() { viewDirty_ = true; }
  void invalidateProjectionMatrix() { projectionDirty_ = true; }

  float nearPlane() const { return near_; }
  float farPlane() const { return far_; }
  float aspect() const { return aspect_; }
  QVector3D viewCenter() const { return viewCenter_; }
  QVector3D upVector() const { return up_; }
  QVector3D position() const { return position_; }

 protected:
  float near_;
  float far_;
  float aspect_;
  // Both flags start true, so neither matrix counts as computed before its first calculation.
  bool viewDirty_ = true;
  bool projectionDirty_ = true;
  QVector3D viewCenter_;
  QVector3D up_;
  QVector3D position_;
  QMatrix4x4 projection_;
  QMatrix4x4 view_;
};

// Projects a plane 1:1 with the horizontal axis mirrored: the output is the inside of the sphere.
class OrthographicCamera : public Camera {
 public:
  // Unlike the base constructor it takes a projection height and no up vector.
  OrthographicCamera(float projectionHeight, float aspect, float nearPlane, float farPlane);
  void calculateProjectionMatrix() override;
  void setProjectionHeight(float height);
  float projectionHeight() const { return projectionHeight_; }

 private:
  float projectionHeight_;
};

class PerspectiveCamera : public Camera {
 public:
  // Takes the field of view where the orthographic camera takes its projection height.
  PerspectiveCamera(float fieldOfView, float aspect, float nearPlane, float farPlane);
  void calculateProjectionMatrix() override;
  void setFieldOfView(float degrees);
  float fieldOfView() const { return fieldOfView_; }

 private:
  float fieldOfView_;
};

}  // namespace orb3d
