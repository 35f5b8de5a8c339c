// The per-vertex lens lookup shared by the fisheye shapes: where in the source frame a lens saw
// a direction. Internal to the render engine.
#pragma once

#include <QMatrix4x4>
#include <QVector3D>
#include <memory>
#include <vector>

#include "fisheyelens.h"

class QOpenGLBuffer;
class QOpenGLShaderProgram;

namespace orb3d {
namespace detail {

// The orb_blenduv buffer of the dual-lens shapes: made once, bound to the next attribute
// location, refilled from `uvs` and pointed at by the attribute.
void createBlendBuffer(std::unique_ptr<QOpenGLBuffer>& buffer, QOpenGLShaderProgram* program, int& location);
void uploadBlendBuffer(QOpenGLBuffer* buffer, const std::vector<float>& uvs);
void bindBlendBuffer(QOpenGLBuffer* buffer, QOpenGLShaderProgram* program);
void disableBlendBuffer(QOpenGLShaderProgram* program);

// The lens frame (axis +Z) of a lens with its angles: R_Y(90) R_Y(pitch) R_Z(yaw) R_X(roll).
QMatrix4x4 lensRotation(const FisheyeLens& lens);

// The size of the texture a lens's coordinates sample. The calibration gives a circle centre as a
// pixel index (the first pixel's centre is 0) of its own frame, which the picture may scale: the
// centre's texture coordinate is centerX / width plus half a texel of the texture actually drawn.
// A size of 0 stands for the offset's own frame.
struct TextureGrid {
  int width = 0;
  int height = 0;
};

// Appends the texture coordinate (u, v) at which `lens` images the direction `inLens`, already
// turned into the lens frame, on a texture of `grid`'s size. With `clampToCircle` directions
// beyond half the field of view land on the circle's edge; with `mirrorLeft` the left half is
// mirrored column by column, as the camera stores its left lens.
void appendLensUV(std::vector<float>& out, const FisheyeLens& lens, const QVector3D& inLens,
                  bool clampToCircle, bool mirrorLeft, TextureGrid grid);

}  // namespace detail
}  // namespace orb3d
