/*
 * Implements the mesh base shared by the shapes. A subclass's initGeometry and initUV fill the CPU
 * arrays, often with buildFlatGrid or buildSphere. createBuffers makes the three OpenGL buffers
 * once, under a current context. bindAttributeBuffers then rebuilds and uploads any dirty array
 * before pointing the shader attributes orb_vertex and orb_texcoord at them; bindIndexBuffer binds
 * the triangle indices separately. The transform setters only mark the model matrix dirty, and
 * modelMatrix rebuilds it when asked.
 */
#include "abstractgeometry.h"

#include <QDebug>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <cmath>
#include <limits>

namespace orb3d {

AbstractGeometry::AbstractGeometry(unsigned columns, unsigned rows) : columns_(columns), rows_(rows) {}

AbstractGeometry::~AbstractGeometry() = default;

// location is in and out: the two attributes take two consecutive locations and it ends 2 higher.
// Bound attribute locations take effect only when the program is next linked.
void AbstractGeometry::createBuffers(QOpenGLShaderProgram* program, int& location) {
  if (!QOpenGLContext::currentContext()) {
    qCritical() << "no current context, create buffers failed";
    return;
  }
  // An existing buffer is kept, so calling again does not replace it. A new one starts empty at
  // size 0.
  auto make = [](std::unique_ptr<QOpenGLBuffer>& buffer, QOpenGLBuffer::Type type) {
    if (buffer) return;
    buffer.reset(new QOpenGLBuffer(type));
    buffer->create();
    buffer->bind();
    buffer->allocate(0);
  };
  make(vertexBuffer_, QOpenGLBuffer::VertexBuffer);
  make(indexBuffer_, QOpenGLBuffer::IndexBuffer);
  make(texcoordBuffer_, QOpenGLBuffer::VertexBuffer);
  program->bind();
  program->bindAttributeLocation("orb_vertex", location++);
  program->bindAttributeLocation("orb_texcoord", location++);
}

// count is in elements of 4 bytes each, matching the float and unsigned arrays uploaded here. Too
// large a size empties the buffer rather than sending it.
void AbstractGeometry::upload(QOpenGLBuffer* buffer, const void* data, size_t count) {
  buffer->bind();
  // Sizes go to the toolkit as int; a grid never comes near that, and a larger one is not sent.
  const size_t bytes = count * 4;
  if (bytes > static_cast<size_t>(std::numeric_limits<int>::max())) {
    qCritical() << "geometry too large to upload:" << bytes << "bytes";
    buffer->allocate(0);
    return;
  }
  // A rebuild of the same size (a new panorama transform) rewrites the buffer in place.
  if (buffer->size() == static_cast<int>(bytes))
    buffer->write(0, data, static_cast<int>(bytes));
  else
    buffer->allocate(data, static_cast<int>(bytes));
}

// Always three entries, in the order vertex, index, texture coordinates; a buffer not yet made
// gives 0.
std::vector<unsigned> AbstractGeometry::bufferIds() const {
  std::vector<unsigned> ids;
  for (const auto* b : {&vertexBuffer_, &indexBuffer_, &texcoordBuffer_})
    ids.push_back(*b ? (*b)->bufferId() : 0);
  return ids;
}

// Uploads positions and indices only; texture coordinates have their own flag and updateUVs.
void AbstractGeometry::updateGeometry() {
  initGeometry();
  upload(vertexBuffer_.get(), vertexArray.data(), vertexArray.size());
  upload(indexBuffer_.get(), indexArray.data(), indexArray.size());
  geometryDirty_ = false;
}

void AbstractGeometry::updateUVs() {
  initUV();
  upload(texcoordBuffer_.get(), texcoordArray.data(), texcoordArray.size());
  uvDirty_ = false;
}

// All three buffers are made together, so checking the vertex buffer covers the texture buffer
// too. Each buffer is bound right before its setAttributeBuffer because that call reads the bound
// buffer, and an upload may have bound another. The strides of 12 and 8 bytes are 3 and 2 floats.
void AbstractGeometry::bindAttributeBuffers(QOpenGLShaderProgram* program) {
  if (!vertexBuffer_) return;  // createBuffers failed: nothing to draw from
  if (geometryDirty_) updateGeometry();
  vertexBuffer_->bind();
  program->setAttributeBuffer("orb_vertex", GL_FLOAT, 0, 3, 12);
  if (uvDirty_) updateUVs();
  texcoordBuffer_->bind();
  program->setAttributeBuffer("orb_texcoord", GL_FLOAT, 0, 2, 8);
  program->enableAttributeArray("orb_vertex");
  program->enableAttributeArray("orb_texcoord");
}

void AbstractGeometry::bindIndexBuffer() {
  if (indexBuffer_) indexBuffer_->bind();
}

void AbstractGeometry::disableAttributeBuffers(QOpenGLShaderProgram* program) {
  program->disableAttributeArray("orb_vertex");
  program->disableAttributeArray("orb_texcoord");
}

// QMatrix4x4 multiplies each step on the right, so a vertex is moved first, then turned about X, Z
// and Y, then scaled.
void AbstractGeometry::calculateModelMatrix() {
  modelMat_.setToIdentity();
  modelMat_.scale(scale_);
  modelMat_.rotate(rotationY_, 0, 1, 0);
  modelMat_.rotate(rotationZ_, 0, 0, 1);
  modelMat_.rotate(rotationX_, 1, 0, 0);
  modelMat_.translate(position_);
  transformDirty_ = false;
}

// Returns a copy, rebuilt first if a setter ran since the last build.
QMatrix4x4 AbstractGeometry::modelMatrix() {
  if (transformDirty_) calculateModelMatrix();
  return modelMat_;
}

void AbstractGeometry::setScale(const QVector3D& scale) {
  scale_ = scale;
  transformDirty_ = true;
}

void AbstractGeometry::setScale(float x, float y, float z) { setScale(QVector3D(x, y, z)); }

void AbstractGeometry::setRotationX(float degrees) {
  rotationX_ = degrees;
  transformDirty_ = true;
}

void AbstractGeometry::setRotationY(float degrees) {
  rotationY_ = degrees;
  transformDirty_ = true;
}

void AbstractGeometry::setRotationZ(float degrees) {
  rotationZ_ = degrees;
  transformDirty_ = true;
}

void AbstractGeometry::setPosition(const QVector3D& position) {
  position_ = position;
  transformDirty_ = true;
}

void AbstractGeometry::setPosition(float x, float y, float z) { setPosition(QVector3D(x, y, z)); }

// Makes (c+1) x (r+1) vertices from -width/2 to width/2 in X and -height/2 to height/2 in Z, plus
// two triangles per cell. With c = 2 and r = 1 there are 6 vertices, and cell k = 0 gives the
// indices 4, 3, 0 and 1, 4, 0.
void AbstractGeometry::buildFlatGrid(double width, double height) {
  vertexArray.clear();
  indexArray.clear();
  const unsigned c = columns_;
  const unsigned r = rows_;
  if (c == 0 || r == 0) return;  // a grid without steps has no cells to draw
  for (unsigned i = 0; i <= r; ++i) {
    for (unsigned j = 0; j <= c; ++j) {
      const float fx = float(j) / float(c);
      const float fz = float(i) / float(r);
      vertexArray.push_back(float(width * (double(fx) - 0.5)));
      vertexArray.push_back(0.0f);
      vertexArray.push_back(float(height * (double(fz) - 0.5)));
      if (i < r && j < c) {
        const unsigned k = i * (c + 1) + j;
        indexArray.insert(indexArray.end(), {k + c + 2, k + c + 1, k, k + 1, k + c + 2, k});
      }
    }
  }
}

// Row i sits at theta = pi * i / r, so row 0 is the top pole at y = radius and row r the bottom
// pole. Each row has c+1 vertices, the last repeating the first. The first and last bands get one
// triangle per column, since their pole row collapses to one point. Every other band gets two;
// when r is 1 the single band takes the last-band case.
void AbstractGeometry::buildSphere(float radius, bool closeBottomPole) {
  vertexArray.clear();
  indexArray.clear();
  const unsigned c = columns_;
  const unsigned r = rows_;
  if (c == 0 || r == 0) return;
  for (unsigned i = 0; i <= r; ++i) {
    const float theta = float(M_PI * i / r);
    const float ring = radius * std::sin(theta);
    const float y = radius * std::cos(theta);
    const size_t rowStart = vertexArray.size();
    for (unsigned j = 0; j <= c; ++j) {
      // At theta = pi the computed ring radius is not exactly zero in floating point, so a closed
      // pole copies the row's first vertex to make all bottom vertices coincide.
      if (j < c && !(closeBottomPole && i == r && j >= 1)) {
        const float phi = float(2 * M_PI * j / c);
        vertexArray.insert(vertexArray.end(), {ring * std::cos(phi), y, ring * std::sin(phi)});
      } else {
        // The seam (and a closed pole) repeats the row's first vertex exactly: no gap, no sliver.
        const float x0 = vertexArray[rowStart];
        const float y0 = vertexArray[rowStart + 1];
        const float z0 = vertexArray[rowStart + 2];
        vertexArray.insert(vertexArray.end(), {x0, y0, z0});
      }
      if (i >= 1 && j >= 1) {
        const unsigned cur = i * (c + 1) + j;
        const unsigned left = cur - 1;
        const unsigned up = cur - (c + 1);
        const unsigned upLeft = up - 1;
        if (i == r) {
          indexArray.insert(indexArray.end(), {cur, upLeft, up});
        } else if (i == 1) {
          indexArray.insert(indexArray.end(), {cur, left, upLeft});
        } else {
          indexArray.insert(indexArray.end(), {cur, left, upLeft, cur, upLeft, up});
        }
      }
    }
  }
}

}  // namespace orb3d
