/*
 * Builds and drives the chartlet scene. create() compiles the chartlet program from its shader
 * files, sets the picture's size and angle uniforms, and builds a 100 x 50 polar geometry turned
 * -90 degrees about Y. Every orientation change arrives through updateTransform, which converts it
 * to the lens frame. The same matrix then goes to both the geometry's texture coordinates and the
 * uTransformMat uniform. The polar point goes only to the geometry, and the chartlet rotation goes
 * only to uChartletTransformMat.
 */
#include "polarchartletscene.h"

#include "material.h"
#include "mesh.h"
#include "panomath.h"
#include "polarchartletplanegeometry.h"

namespace orb3d {

PolarChartletScene::PolarChartletScene(int panoHeight, int chartletWidth, int chartletHeight, float angle,
                                       int srcWidth, int srcHeight)
    : Scene(srcWidth, srcHeight),
      panoHeight_(panoHeight),
      chartletWidth_(chartletWidth),
      chartletHeight_(chartletHeight),
      angle_(angle) {}

PolarChartletScene::~PolarChartletScene() = default;

void PolarChartletScene::create() {
  if (!sourceSizeUsable())
    fail("create material failed ", "Creating chartlet material failure", __FILE__, __LINE__);
  Scene::create();
  // Built aside and kept only when everything was made, so a failure leaves nothing to draw. The
  // chartlet has no purple-fringe filter, so its shaders are compiled from the files as they are.
  std::unique_ptr<Material> material(new Material(QStringLiteral("://shaders/simple.vert"),
                                                  QStringLiteral("://shaders/polarchartlet.frag")));
  if (!material->create())
    fail("create material failed ", "Creating chartlet material failure", __FILE__, __LINE__);
  // The texture is set after the build because the file-based constructor takes none.
  material->setTexture(texture_);
  // Integer sizes are sent as floats, since Material holds only float, matrix and vector uniforms.
  material->setShaderUniformValue("uPanoHeight", float(panoHeight_));
  material->setShaderUniformValue("uChartletWidth", float(chartletWidth_));
  material->setShaderUniformValue("uChartletHeight", float(chartletHeight_));
  material->setShaderUniformValue("uChartletAngle", angle_);
  // chartletTransform_ may have been set before create(); this sends the stored value to the new
  // material.
  material->setShaderUniformValue("uChartletTransformMat", chartletTransform_);

  std::unique_ptr<PolarChartletPlaneGeometry> geometry(
      new PolarChartletPlaneGeometry(panoHeight_, chartletWidth_, chartletHeight_, 100, 50));
  geometry->setRotationY(-90);
  std::unique_ptr<Mesh> mesh(new Mesh(material.get(), geometry.get()));
  if (!mesh->create()) fail("create mesh failed", "Creating chartlet mesh failed", __FILE__, __LINE__);

  material_ = std::move(material);
  geometry_ = std::move(geometry);
  mesh_ = std::move(mesh);
}

void PolarChartletScene::render(Camera* camera, QOpenGLFunctions* functions) {
  // Before a successful create() there is no mesh, so nothing is drawn.
  if (mesh_) mesh_->render(camera, functions);
}

void PolarChartletScene::setUpsidedown(bool upsidedown) {
  Scene::setUpsidedown(upsidedown);
  // validateTransform replays the stored matrices, so the new flag reaches lensFrameTransform at
  // once.
  validateTransform();
}

void PolarChartletScene::updateTransform(const QMatrix4x4& transform) {
  // upsidedown_ is read here on every call, which is why a flag change passes through
  // validateTransform.
  const QMatrix4x4 m = detail::lensFrameTransform(transform, upsidedown_);
  if (geometry_) geometry_->setPanoramaTransform(m);
  if (material_) material_->setShaderUniformValue("uTransformMat", m);
}

void PolarChartletScene::setPolar(const QVector3D& polar) {
  polar_ = polar;
  // Before create() only polar_ is stored.
  if (geometry_) geometry_->setPolar(polar);
}

void PolarChartletScene::setChartletTransform(const QMatrix4x4& transform) {
  chartletTransform_ = transform;
  if (material_) material_->setShaderUniformValue("uChartletTransformMat", transform);
}

}  // namespace orb3d
