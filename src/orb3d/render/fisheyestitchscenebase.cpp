/*
 * Carries out the creation shared by both dual-fisheye scenes and keeps the material, mesh and
 * lens geometry in step with later changes to the source size, the upside-down flag, purple
 * removal and the output transform. createShape calls Scene::create before it builds the material
 * on texture_. Setters called before creation change only the base's state, because the members
 * are still null. A source above kMaxSingleTextureSize in either dimension switches texture
 * creation and uploads to a two-part texture.
 */
#include "fisheyestitchscenebase.h"

#include <string>

#include "dualfisheyescenes.h"
#include "duallensgeometry.h"
#include "dualtexture2d.h"
#include "material.h"
#include "mesh.h"
#include "outputline.h"
#include "panomath.h"

namespace orb3d {
namespace detail {

FisheyeStitchSceneBase::FisheyeStitchSceneBase(int srcWidth, int srcHeight, const QString& offset)
    : Scene(srcWidth, srcHeight),
      model_(offset),
      dualTexture_(srcWidth > kMaxSingleTextureSize || srcHeight > kMaxSingleTextureSize) {}

FisheyeStitchSceneBase::~FisheyeStitchSceneBase() = default;

void FisheyeStitchSceneBase::createShape(const Shape& shape, std::unique_ptr<DualLensGeometry> geometry) {
  // The offset and source size are refused before anything is made. fail throws, as the header
  // states, so no later step runs on input that cannot be used.
  if (const char* why = fisheyeInputRefusal(model_, srcWidth_, srcHeight_))
    fail(why, why, __FILE__, __LINE__);
  Scene::create();
  // Built aside and kept only when everything was made, so a failure leaves nothing to draw.
  std::unique_ptr<Material> material(new Material(
      vertexSource(shape.vertexShader),
      fragmentSource(dualTexture_ ? shape.dualTextureFragmentShader : shape.fragmentShader), texture_));
  if (!material->create()) fail("creating material failed ", shape.materialMessage, __FILE__, __LINE__);
  material->setShaderUniformValue("uBlendAngle", model_.lens0.blendAngle());
  for (const auto& uniform : shape.uniforms) material->setShaderUniformValue(uniform.first, uniform.second);
  material->setShaderUniformValue("uDepurple", depurple_ ? 1.0f : 0.0f);
  // The segment type is 1 for a frame wider than high, such as 8192x4096, and 0 otherwise. It is
  // set only when texture_ really is a two-part texture.
  if (dualTexture_ && dynamic_cast<DualTexture2D*>(texture_))
    material->setShaderUniformValue("uSegmentType", srcWidth_ > srcHeight_ ? 1.0f : 0.0f);

  // The geometry gets the texture size before the mesh is created from it. The mesh keeps raw
  // pointers to the material and geometry, and the members below keep both alive.
  geometry->setTextureSize(srcWidth_, srcHeight_);
  std::unique_ptr<Mesh> mesh(new Mesh(material.get(), geometry.get()));
  if (!mesh->create()) fail(shape.meshLogLine, shape.meshMessage, __FILE__, __LINE__);

  // The objects move into the members only after every step succeeded. On a throw the locals free
  // the partial objects, and the members of an earlier creation stay untouched.
  material_ = std::move(material);
  geometry_ = std::move(geometry);
  mesh_ = std::move(mesh);
}

void FisheyeStitchSceneBase::createTexture() {
  if (!dualTexture_) {
    Scene::createTexture();
    return;
  }
  // The scene owns the two-part texture, and both texture_ and sourceTexture_ point at it.
  ownedTexture_.reset(new DualTexture2D(srcWidth_, srcHeight_, DualTexture2D::Auto));
  texture_ = sourceTexture_ = ownedTexture_.get();
  ksv::writeOutputLine("create dual texture:");
}

bool FisheyeStitchSceneBase::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type,
                                     const void* data, int bytesPerLine) {
  if (!dualTexture_) return Scene::setData(format, type, data, bytesPerLine);
  return setDualTextureData(sourceTexture_, format, type, data, bytesPerLine);
}

void FisheyeStitchSceneBase::resetSourceSize(int width, int height) {
  Scene::resetSourceSize(width, height);
  // geometry_ is null before creation, so a resize at that point updates only the base.
  if (geometry_) geometry_->setTextureSize(srcWidth_, srcHeight_);
}

void FisheyeStitchSceneBase::render(Camera* camera, QOpenGLFunctions* functions) {
  // Nothing is drawn until a creation has succeeded.
  if (mesh_) mesh_->render(camera, functions);
}

void FisheyeStitchSceneBase::setUpsidedown(bool upsidedown) {
  Scene::setUpsidedown(upsidedown);
  // upsidedown_ enters lensFrameTransform in updateTransform, so the transform is validated again
  // after the flag changes.
  validateTransform();
}

void FisheyeStitchSceneBase::setDepurple(bool depurple) {
  Scene::setDepurple(depurple);
  // A later creation takes the flag from depurple_, and an existing material is updated here.
  if (material_) material_->setShaderUniformValue("uDepurple", depurple ? 1.0f : 0.0f);
}

// The half turn about Z brings the output's directions into the lens model's frame; the lens
// coordinates of every vertex and the seam band of the fragment shader move together.
void FisheyeStitchSceneBase::updateTransform(const QMatrix4x4& transform) {
  const QMatrix4x4 m = lensFrameTransform(transform, upsidedown_);
  if (geometry_) geometry_->setPanoramaTransform(m);
  if (material_) material_->setShaderUniformValue("uTransformMat", m);
}

}  // namespace detail
}  // namespace orb3d
