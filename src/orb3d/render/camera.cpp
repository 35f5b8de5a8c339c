/*
 * Holds lazily built view and projection matrices: each setter marks its matrix dirty and the
 * getter rebuilds it on demand. The base projection is the identity. The orthographic and
 * perspective cameras override calculateProjectionMatrix, calling the base to clear the flag
 * before building their own.
 */
#include "camera.h"

#include <QDebug>

namespace orb3d {

Camera::Camera(float aspect, QVector3D up, float nearPlane, float farPlane)
    : near_(nearPlane), far_(farPlane), aspect_(aspect), up_(up) {
  qDebug() << "construct camera;aspect:" << aspect;
}

Camera::~Camera() = default;

// Returns a copy, rebuilt first only when a setter marked it dirty.
QMatrix4x4 Camera::projectionMatrix() {
  if (projectionDirty_) calculateProjectionMatrix();
  return projection_;
}

QMatrix4x4 Camera::viewMatrix() {
  if (viewDirty_) calculateViewMatrix();
  return view_;
}

void Camera::setNear(float value) {
  near_ = value;
  projectionDirty_ = true;
}

void Camera::setFar(float value) {
  far_ = value;
  projectionDirty_ = true;
}

void Camera::setAspect(float aspect) {
  aspect_ = aspect;
  projectionDirty_ = true;
}

void Camera::setPosition(const QVector3D& position) {
  position_ = position;
  viewDirty_ = true;
}

void Camera::setUpVector(const QVector3D& up) {
  up_ = up;
  viewDirty_ = true;
}

void Camera::setViewCenter(const QVector3D& center) {
  viewCenter_ = center;
  viewDirty_ = true;
}

// Uses the current position, view centre and up vector together; changing any of them through a
// setter triggers a rebuild on the next viewMatrix.
void Camera::calculateViewMatrix() {
  view_.setToIdentity();
  view_.lookAt(position_, viewCenter_, up_);
  viewDirty_ = false;
}

void Camera::calculateProjectionMatrix() {
  projection_.setToIdentity();
  projectionDirty_ = false;
}

OrthographicCamera::OrthographicCamera(float projectionHeight, float aspect, float nearPlane, float farPlane)
    : Camera(aspect, QVector3D(0, 1, 0), nearPlane, farPlane), projectionHeight_(projectionHeight) {}

// Left is +w/2 and right -w/2, so X is mirrored. With height 960 and aspect 2, w is 1920 and X
// runs from 960 to -960.
void OrthographicCamera::calculateProjectionMatrix() {
  // Called first to clear the dirty flag; its identity is then replaced.
  Camera::calculateProjectionMatrix();
  const float w = aspect_ * projectionHeight_;
  projection_.setToIdentity();
  projection_.ortho(w / 2, -w / 2, -projectionHeight_ / 2, projectionHeight_ / 2, near_, far_);
}

void OrthographicCamera::setProjectionHeight(float height) {
  projectionHeight_ = height;
  projectionDirty_ = true;
}

PerspectiveCamera::PerspectiveCamera(float fieldOfView, float aspect, float nearPlane, float farPlane)
    : Camera(aspect, QVector3D(0, 1, 0), nearPlane, farPlane), fieldOfView_(fieldOfView) {
  qDebug() << "construct perspective camera"
           << "fov:" << fieldOfView << "aspect:" << aspect << "near:" << nearPlane << "far:" << farPlane;
}

// The field of view is in degrees, as QMatrix4x4::perspective takes it.
void PerspectiveCamera::calculateProjectionMatrix() {
  Camera::calculateProjectionMatrix();
  projection_.setToIdentity();
  projection_.perspective(fieldOfView_, aspect_, near_, far_);
}

void PerspectiveCamera::setFieldOfView(float degrees) {
  fieldOfView_ = degrees;
  projectionDirty_ = true;
}

}  // namespace orb3d
