// Pixel-transfer helpers shared by uploads and read-backs: the size of one pixel and the
// alignment / row-length pair that makes OpenGL walk rows of a given stride.
#pragma once

#include <QColor>

class QOpenGLFunctions;

namespace orb3d {
namespace detail {

// Bytes per pixel of an OpenGL format/type pair with one value per channel; 0 when unknown.
int bytesPerPixel(unsigned format, unsigned type);

struct RowLayout {
  int alignment = 4;
  int rowLength = 0;  // pixels; 0 means "width"
};

// Finds the alignment (1, 2, 4 or 8) and row length that make OpenGL step exactly `stride` bytes
// from one row of `width` pixels to the next. False when no such pair exists (the caller then
// repacks the rows) or when the stride is shorter than a row.
bool rowLayoutFor(int width, int bytesPerPixel, long long stride, RowLayout* layout);

// Forgets the errors that earlier calls left behind, so that the next check sees only its own.
void clearGlErrors(QOpenGLFunctions* functions);

// 0xRRGGBBAA to a colour.
QColor colorFromRgba(int rgba);

}  // namespace detail
}  // namespace orb3d
