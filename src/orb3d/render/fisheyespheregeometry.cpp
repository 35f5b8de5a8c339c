#include "fisheyespheregeometry.h"

#include <QDebug>
#include <QOpenGLBuffer>
#include <cmath>

#include "fisheyeuv.h"

namespace orb3d {

FisheyeSphereGeometry::FisheyeSphereGeometry(const DualFisheyeModel& model, float radius, unsigned columns,
                                             unsigned rows)
    : AbstractGeometry(columns, rows), radius_(radius), model_(model) {}

FisheyeSphereGeometry::~FisheyeSphereGeometry() = default;

void FisheyeSphereGeometry::createBuffers(QOpenGLShaderProgram* program, int& location) {
  AbstractGeometry::createBuffers(program, location);
  detail::createBlendBuffer(blendBuffer_, program, location);
}

void FisheyeSphereGeometry::bindAttributeBuffers(QOpenGLShaderProgram* program) {
  AbstractGeometry::bindAttributeBuffers(program);
  detail::bindBlendBuffer(blendBuffer_.get(), program);
}

void FisheyeSphereGeometry::disableAttributeBuffers(QOpenGLShaderProgram* program) {
  AbstractGeometry::disableAttributeBuffers(program);
  detail::disableBlendBuffer(program);
}

unsigned FisheyeSphereGeometry::blendBufferId() const { return blendBuffer_ ? blendBuffer_->bufferId() : 0; }

// The bottom pole is one point: every vertex of the last row repeats the row's first, so the
// pole's triangles carry no sliver of the lenses' differing edge coordinates.
void FisheyeSphereGeometry::initGeometry() { buildSphere(radius_, true); }

void FisheyeSphereGeometry::initUV() {
  createUV(texcoordArray, model_.lens0, QMatrix4x4());
  QMatrix4x4 halfTurn;
  halfTurn.rotate(180.0f, 0, 0, 1);
  createUV(blendUVs_, model_.lens1, halfTurn);
}

void FisheyeSphereGeometry::updateUVs() {
  AbstractGeometry::updateUVs();
  detail::uploadBlendBuffer(blendBuffer_.get(), blendUVs_);
}

void FisheyeSphereGeometry::setPanoramaTransform(const QMatrix4x4& transform) {
  panoramaTransform_ = transform;
  invalidateUV();
}

void FisheyeSphereGeometry::setFisheyeModel(const DualFisheyeModel& model) {
  model_ = model;
  invalidateUV();
}

void FisheyeSphereGeometry::createUV(std::vector<float>& out, const FisheyeLens& lens,
                                     const QMatrix4x4& extra) {
  qDebug() << "transform:" << panoramaTransform_;
  const QMatrix4x4 toLens = detail::lensRotation(lens);
  const bool flip = ksvutil::needFlipHorizontal(model_.version);
  out.clear();
  if (columns_ == 0 || rows_ == 0) return;
  for (unsigned i = 0; i <= rows_; ++i) {
    const double theta = M_PI * i / rows_;
    for (unsigned j = 0; j <= columns_; ++j) {
      // (x, -z, -y) / radius of the sphere's vertex: the direction the fragment shader derives.
      const double phi = 2 * M_PI * (1 - double(j) / columns_);
      QVector3D d(float(std::cos(phi) * std::sin(theta)), float(std::sin(phi) * std::sin(theta)),
                  float(-std::cos(theta)));
      d = toLens * (extra * (panoramaTransform_ * d));
      detail::appendLensUV(out, lens, d, true, flip);
    }
  }
}

}  // namespace orb3d
