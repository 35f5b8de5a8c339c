/*
 * Keeps a logo image matching its source path; each setter returns early on an unchanged value, so
 * its signal fires only on a real change.
 */
#include "chartlet.h"

namespace orb3d {

Chartlet::Chartlet(const QString& source) : source_(source) {
  if (!source_.isEmpty()) load();
}

Chartlet::~Chartlet() { delete image_; }

void Chartlet::load() {
  delete image_;
  image_ = new QImage(source_);
  // A path that fails to load still replaces the old image, with a null one, and emits nothing.
  if (!image_->isNull()) emit imageChanged();
}

void Chartlet::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  load();
}

void Chartlet::setScale(float scale) {
  if (scale == scale_) return;
  scale_ = scale;
  emit propertyChanged();
}

void Chartlet::setPreRotation(const QMatrix4x4& rotation) {
  if (rotation == preRotation_) return;
  preRotation_ = rotation;
  emit propertyChanged();
}

}  // namespace orb3d
