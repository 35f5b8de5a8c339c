/*
 * Copy construction and copy assignment copy all four fields and each logs the copied width at
 * debug level; the constructor that takes values does not log.
 */
#include "viewport.h"

#include <QDebug>

namespace orb3d {

Viewport::Viewport(float x, float y, float width, float height) : x(x), y(y), width(width), height(height) {}

Viewport::Viewport(const Viewport& other) : x(other.x), y(other.y), width(other.width), height(other.height) {
  qDebug() << "copy:" << width;
}

Viewport& Viewport::operator=(const Viewport& other) {
  x = other.x;
  y = other.y;
  width = other.width;
  height = other.height;
  qDebug() << "copy:" << width;
  return *this;
}

}  // namespace orb3d
