// The base of every mesh shape: CPU arrays of positions, texture coordinates and triangle indices
// built lazily by the shape, their OpenGL buffers, and a model matrix.
#pragma once

#include <QMatrix4x4>
#include <QVector3D>
#include <memory>
#include <vector>

class QOpenGLBuffer;
class QOpenGLShaderProgram;

namespace orb3d {

class AbstractGeometry {
 public:
  AbstractGeometry(unsigned columns, unsigned rows);
  virtual ~AbstractGeometry();

  virtual void createBuffers(QOpenGLShaderProgram* program, int& location);
  virtual void bindAttributeBuffers(QOpenGLShaderProgram* program);
  virtual void bindIndexBuffer();
  virtual void disableAttributeBuffers(QOpenGLShaderProgram* program);
  virtual void initGeometry() = 0;
  virtual void initUV() = 0;
  virtual void calculateModelMatrix();
  virtual void updateGeometry();
  virtual void updateUVs();

  void invalidateGeometry() { geometryDirty_ = true; }
  void invalidateUV() { uvDirty_ = true; }
  void invalidateTransform() { transformDirty_ = true; }

  QMatrix4x4 modelMatrix();
  std::vector<float> vertices() const { return vertexArray; }
  std::vector<float> texcoords() const { return texcoordArray; }
  std::vector<unsigned> indices() const { return indexArray; }
  unsigned indexCount() const { return static_cast<unsigned>(indexArray.size()); }

  void setScale(const QVector3D& scale);
  void setScale(float x, float y, float z);
  void setRotationX(float degrees);
  void setRotationY(float degrees);
  void setRotationZ(float degrees);
  void setPosition(const QVector3D& position);
  void setPosition(float x, float y, float z);

  unsigned columns() const { return columns_; }
  unsigned rows() const { return rows_; }
  bool hasBuffers() const { return vertexBuffer_ != nullptr; }
  // OpenGL names of the vertex, index and texture-coordinate buffers (0 before createBuffers).
  std::vector<unsigned> bufferIds() const;

 protected:
  // Appends the flat grid of W x H in the XZ plane, centred on the origin, and its triangles.
  void buildFlatGrid(double width, double height);
  // Appends the latitude-longitude sphere of `radius` (Y the polar axis, the seam column a copy of
  // each row's first vertex) and its triangles; with `closeBottomPole` every vertex of the last
  // row is a copy of that row's first vertex.
  void buildSphere(float radius, bool closeBottomPole);
  // Uploads one array into a buffer, bound, replacing what it held.
  static void upload(QOpenGLBuffer* buffer, const void* data, size_t count);

  std::vector<float> vertexArray;
  std::vector<float> texcoordArray;
  std::vector<unsigned> indexArray;
  QVector3D position_{0, 0, 0};
  QVector3D scale_{1, 1, 1};
  float rotationX_ = 0;
  float rotationY_ = 0;
  float rotationZ_ = 0;
  QMatrix4x4 modelMat_;
  bool transformDirty_ = true;
  bool geometryDirty_ = true;
  bool uvDirty_ = true;
  std::unique_ptr<QOpenGLBuffer> indexBuffer_;
  std::unique_ptr<QOpenGLBuffer> vertexBuffer_;
  std::unique_ptr<QOpenGLBuffer> texcoordBuffer_;
  unsigned columns_;
  unsigned rows_;
};

}  // namespace orb3d
