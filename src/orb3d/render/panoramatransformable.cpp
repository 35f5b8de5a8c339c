/*
 * Keeps the two stored matrices and, after each change, hands their product to the subclass's
 * updateTransform, so the scene always sees pre-rotation x panorama transform.
 */
#include "panoramatransformable.h"

PanoramaTransformable::~PanoramaTransformable() = default;

void PanoramaTransformable::setPanoramaTransform(const QMatrix4x4& transform) {
  panoramaTransform_ = transform;
  updateTransform(transformMatrix());
}

void PanoramaTransformable::setPreRotation(const QMatrix4x4& rotation) {
  preRotation_ = rotation;
  updateTransform(transformMatrix());
}

void PanoramaTransformable::setPreRotation(const QQuaternion& rotation) {
  // The quaternion form replaces the whole pre-rotation with a pure rotation, dropping any
  // translation or scale that the matrix form had set.
  preRotation_.setToIdentity();
  preRotation_.rotate(rotation);
  updateTransform(transformMatrix());
}

void PanoramaTransformable::validateTransform() { updateTransform(transformMatrix()); }

QMatrix4x4 PanoramaTransformable::transformMatrix() { return preRotation_ * panoramaTransform_; }
