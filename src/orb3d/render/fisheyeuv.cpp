/*
 * Finds where each lens imaged a direction and manages the extra orb_blenduv vertex buffer for the
 * second lens's coordinates. lensRotation turns directions into a lens's frame, and appendLensUV
 * maps them to texture coordinates. The blend-buffer helpers are used in the order create, upload,
 * bind, then disable around a shape's setup and drawing. Upload and bind do nothing while the
 * buffer is null.
 */
#include "fisheyeuv.h"

#include <QOpenGLBuffer>
#include <QOpenGLShaderProgram>
#include <algorithm>
#include <cmath>

namespace orb3d {
namespace detail {

QMatrix4x4 lensRotation(const FisheyeLens& lens) {
  QMatrix4x4 m;
  // The fixed quarter turn about Y comes first, then pitch, yaw and roll, each multiplied on the
  // right.
  m.rotate(90.0f, 0, 1, 0);
  m.rotate(lens.pitch, 0, 1, 0);
  m.rotate(lens.yaw, 0, 0, 1);
  m.rotate(lens.roll, 1, 0, 0);
  return m;
}

void appendLensUV(std::vector<float>& out, const FisheyeLens& lens, const QVector3D& d, bool clampToCircle,
                  bool mirrorLeft, TextureGrid grid) {
  const float halfFov = lens.fieldOfView() * 0.5f;
  const float xy2 = d.x() * d.x() + d.y() * d.y();
  // This is the angle off the lens axis +Z, in degrees from 0 to 180. For example, d = (1, 0, 1)
  // gives 45.
  double a = std::atan2(std::sqrt(double(xy2)), double(d.z())) * 180.0 / M_PI;
  if (clampToCircle) a = std::min(a, double(halfFov));
  const double alpha = std::atan2(double(d.y()), double(d.x()));
  // The radius in pixels is the calibrated radius scaled by map(a) / map(halfFov), so a ray at
  // exactly half the field of view lands on the circle's edge.
  const double k = double(lens.radius) * lens.map(a) / lens.map(halfFov);
  const int texWidth = grid.width > 0 ? grid.width : lens.width;
  const int texHeight = grid.height > 0 ? grid.height : lens.height;
  // For example, centre 720 on width 2880 with k = 0 gives u = 0.25 + 0.5 / 2880, about 0.25017.
  double u = (double(lens.centerX) + std::cos(alpha) * k) / lens.width + 0.5 / texWidth;
  const double v = (double(lens.centerY) + std::sin(alpha) * k) / lens.height + 0.5 / texHeight;
  // With the half texel in u, 0.5 - u is the column flip c -> W/2 - 1 - c of the texture.
  if (mirrorLeft && u <= 0.5) u = 0.5 - u;
  out.push_back(float(u));
  out.push_back(float(v));
}

void createBlendBuffer(std::unique_ptr<QOpenGLBuffer>& buffer, QOpenGLShaderProgram* program, int& location) {
  if (!buffer) {
    buffer.reset(new QOpenGLBuffer(QOpenGLBuffer::VertexBuffer));
    buffer->create();
  }
  buffer->bind();
  buffer->allocate(0);
  program->bind();
  // This takes the caller's next free location and advances it. The binding takes effect only at
  // the program's next link.
  program->bindAttributeLocation("orb_blenduv", location++);
}

void uploadBlendBuffer(QOpenGLBuffer* buffer, const std::vector<float>& uvs) {
  if (!buffer) return;
  buffer->bind();
  // Each float is 4 bytes.
  const int bytes = static_cast<int>(uvs.size() * 4);
  // At the same byte size the data is overwritten in place instead of reallocated.
  if (buffer->size() == bytes)
    buffer->write(0, uvs.data(), bytes);
  else
    buffer->allocate(uvs.data(), bytes);
}

void bindBlendBuffer(QOpenGLBuffer* buffer, QOpenGLShaderProgram* program) {
  if (!buffer) return;
  buffer->bind();
  program->setAttributeBuffer("orb_blenduv", GL_FLOAT, 0, 2, 0);
  program->enableAttributeArray("orb_blenduv");
}

void disableBlendBuffer(QOpenGLShaderProgram* program) { program->disableAttributeArray("orb_blenduv"); }

}  // namespace detail
}  // namespace orb3d
