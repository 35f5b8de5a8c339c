#include "dualfisheyeplanegeometry.h"

#include <QOpenGLBuffer>
#include <cmath>

#include "fisheyeuv.h"

namespace orb3d {

DualFisheyePlaneGeometry::DualFisheyePlaneGeometry(const DualFisheyeModel& model, float height,
                                                   unsigned columns, unsigned rows)
    : AbstractGeometry(columns, rows), planeWidth_(2 * height), planeHeight_(height), model_(model) {}

DualFisheyePlaneGeometry::~DualFisheyePlaneGeometry() = default;

void DualFisheyePlaneGeometry::createBuffers(QOpenGLShaderProgram* program, int& location) {
  AbstractGeometry::createBuffers(program, location);
  detail::createBlendBuffer(blendBuffer_, program, location);
}

void DualFisheyePlaneGeometry::bindAttributeBuffers(QOpenGLShaderProgram* program) {
  AbstractGeometry::bindAttributeBuffers(program);
  detail::bindBlendBuffer(blendBuffer_.get(), program);
}

void DualFisheyePlaneGeometry::disableAttributeBuffers(QOpenGLShaderProgram* program) {
  AbstractGeometry::disableAttributeBuffers(program);
  detail::disableBlendBuffer(program);
}

unsigned DualFisheyePlaneGeometry::blendBufferId() const {
  return blendBuffer_ ? blendBuffer_->bufferId() : 0;
}

void DualFisheyePlaneGeometry::initGeometry() { buildFlatGrid(planeWidth_, planeHeight_); }

void DualFisheyePlaneGeometry::initUV() {
  createUV(texcoordArray, model_.lens0, QMatrix4x4());
  QMatrix4x4 halfTurn;
  halfTurn.rotate(180.0f, 0, 0, 1);
  createUV(blendUVs_, model_.lens1, halfTurn);
}

void DualFisheyePlaneGeometry::updateUVs() {
  AbstractGeometry::updateUVs();
  detail::uploadBlendBuffer(blendBuffer_.get(), blendUVs_);
}

void DualFisheyePlaneGeometry::setPanoramaTransform(const QMatrix4x4& transform) {
  panoramaTransform_ = transform;
  invalidateUV();
}

void DualFisheyePlaneGeometry::setFisheyeModel(const DualFisheyeModel& model) {
  model_ = model;
  invalidateUV();
}

void DualFisheyePlaneGeometry::createUV(std::vector<float>& out, const FisheyeLens& lens,
                                        const QMatrix4x4& extra) {
  const QMatrix4x4 toLens = detail::lensRotation(lens);
  const bool flip = ksvutil::needFlipHorizontal(model_.version);
  out.clear();
  if (columns_ == 0 || rows_ == 0) return;
  for (unsigned i = 0; i <= rows_; ++i) {
    const double theta = M_PI * i / rows_;
    for (unsigned j = 0; j <= columns_; ++j) {
      // The direction the stitching fragment shader derives from this vertex's position.
      const double phi = 2 * M_PI * j / columns_;
      QVector3D d(float(std::cos(phi) * std::sin(theta)), float(std::sin(phi) * std::sin(theta)),
                  float(std::cos(theta)));
      d = toLens * (extra * (panoramaTransform_ * d));
      detail::appendLensUV(out, lens, d, false, flip);
    }
  }
}

}  // namespace orb3d
