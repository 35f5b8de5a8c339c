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

// Appends the texture coordinate (u, v) at which `lens` images the direction `inLens`, already
// turned into the lens frame. With `clampToCircle` directions beyond half the field of view land
// on the circle's edge; with `mirrorLeft` coordinates in the left half are mirrored about 0.25.
void appendLensUV(std::vector<float>& out, const FisheyeLens& lens, const QVector3D& inLens,
                  bool clampToCircle, bool mirrorLeft);

}  // namespace detail
}  // namespace orb3d
