#include "glpixels.h"

#include <QOpenGLFunctions>

namespace orb3d {
namespace detail {

namespace {

int channelsOf(unsigned format) {
  switch (format) {
    case GL_RED:
    case GL_GREEN:
    case GL_BLUE:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_DEPTH_COMPONENT:
      return 1;
    case GL_RG:
    case GL_LUMINANCE_ALPHA:
      return 2;
    case GL_RGB:
    case GL_BGR:
      return 3;
    case GL_RGBA:
    case GL_BGRA:
      return 4;
    default:
      return 0;
  }
}

int sizeOfType(unsigned type) {
  switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE:
      return 1;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT:
      return 2;
    case GL_UNSIGNED_INT:
    case GL_INT:
    case GL_FLOAT:
      return 4;
    default:
      return 0;
  }
}

long long alignUp(long long bytes, int alignment) { return (bytes + alignment - 1) / alignment * alignment; }

}  // namespace

int bytesPerPixel(unsigned format, unsigned type) { return channelsOf(format) * sizeOfType(type); }

bool rowLayoutFor(int width, int bytesPerPixel, long long stride, RowLayout* layout) {
  if (width <= 0 || bytesPerPixel <= 0) return false;
  const long long row = static_cast<long long>(width) * bytesPerPixel;
  if (stride < row) return false;
  static const int kAlignments[] = {8, 4, 2, 1};
  // Plain rows padded to an alignment need no row length.
  for (int a : kAlignments) {
    if (alignUp(row, a) == stride) {
      *layout = {a, 0};
      return true;
    }
  }
  // Longer strides: a row length of whole pixels, topped up to the stride by the alignment.
  for (int a : kAlignments) {
    if (stride % a != 0) continue;
    const long long pixels = stride / bytesPerPixel;
    if (pixels < width || pixels > 0x7fffffff) continue;
    if (alignUp(pixels * bytesPerPixel, a) == stride) {
      *layout = {a, static_cast<int>(pixels)};
      return true;
    }
  }
  return false;
}

void clearGlErrors(QOpenGLFunctions* functions) {
  // A lost context may report its error forever; a few rounds empty any real queue.
  for (int i = 0; i < 32 && functions->glGetError() != GL_NO_ERROR; ++i) {
  }
}

QColor colorFromRgba(int rgba) {
  const unsigned v = static_cast<unsigned>(rgba);
  return QColor(int((v >> 24) & 0xff), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff));
}

}  // namespace detail
}  // namespace orb3d
