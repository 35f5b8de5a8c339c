/*
 * Builds the renderable that draws a capture job's picture. From the model's type,
 * createFromCaptureModel picks a flat plane (for stereo and plane output) or a sphere. It pairs
 * that with a scene that either stitches the two lenses with the offset or maps the picture as it
 * is. The renderable takes ownership of the scene through adoptScene. Each frame's angles then
 * reach it through updateState: the plane passes them to its scene as a rotation matrix, while the
 * sphere moves its camera through the look-at controller.
 */
#include "panoramarenderable.h"

#include <QMatrix4x4>

#include "Offset.h"
#include "camera.h"
#include "dualfisheyestereoscene.h"
#include "dualfisheyestitchscene.h"
#include "fisheyespherescene.h"
#include "lookatcontroller.h"
#include "panoramatransformable.h"
#include "planescene.h"
#include "scene.h"
#include "spherescene.h"

namespace {

// QMatrix4x4::rotate multiplies on the right, so the result is pan·tilt·roll, and roll is the
// first rotation a point undergoes.
QMatrix4x4 panoramaTransform(const CaptureModel::State& state) {
  QMatrix4x4 m;
  m.rotate(float(state.pan), 0, 0, 1);
  m.rotate(float(state.tilt), 0, 1, 0);
  m.rotate(float(state.roll), 1, 0, 0);
  return m;
}

}  // namespace

PanoramaPlaneRenderable::PanoramaPlaneRenderable()
    : orb3d::CompositeRenderable(nullptr), camera_(new orb3d::OrthographicCamera(960, 2, 0.1f, 5000)) {
  setCamera(camera_.get());
  // The eye sits below the plane looking up the y axis; the controller's tilt limit keeps it a
  // hundredth of a degree off the up vector, where the look-at matrix is defined.
  controller_.reset(new orb3d::LookAtController(camera_.get()));
  controller_->setPanAngle(-90);
  controller_->setTiltAngle(-90);
  controller_->update(false);
}

// The scene's OpenGL objects go with it; the owner keeps the context current here.
PanoramaPlaneRenderable::~PanoramaPlaneRenderable() = default;

void PanoramaPlaneRenderable::setViewport(const orb3d::Viewport& viewport) {
  orb3d::Renderable::setViewport(viewport);
  camera_->setProjectionHeight(viewport.height);
}

void PanoramaPlaneRenderable::updateState(const CaptureModel::State& state) {
  // Only scenes that take a panorama transform react. With any other scene, the state is ignored.
  auto* transformable = dynamic_cast<PanoramaTransformable*>(scene());
  if (transformable) transformable->setPanoramaTransform(panoramaTransform(state));
}

void PanoramaPlaneRenderable::adoptScene(std::unique_ptr<orb3d::Scene> scene) {
  // setScene is given a raw pointer, while ownedScene_ keeps the scene alive for this renderable's
  // lifetime. A second adoptScene frees the scene adopted before it.
  setScene(scene.get());
  ownedScene_ = std::move(scene);
}

PanoramaSphericalRenderable::PanoramaSphericalRenderable()
    : orb3d::CompositeRenderable(nullptr), controller_(new orb3d::LookAtController(camera())) {
  controller_->setWrapAngle(false);
}

PanoramaSphericalRenderable::~PanoramaSphericalRenderable() = default;

void PanoramaSphericalRenderable::setCamera(orb3d::Camera* camera) {
  orb3d::Renderable::setCamera(camera);
  // The base constructor sets its default camera before the controller exists.
  if (controller_) controller_->setCamera(camera);
}

void PanoramaSphericalRenderable::updateState(const CaptureModel::State& state) {
  // The angles are mirrored for the controller: pan 30 becomes 330, and tilt 10 becomes -10.
  controller_->setPanAngle(360 - state.pan);
  controller_->setTiltAngle(-state.tilt);
  controller_->setDistance(state.distance);
  // The field of view is applied only to a perspective camera; any other camera keeps its own.
  if (auto* perspective = dynamic_cast<orb3d::PerspectiveCamera*>(camera()))
    perspective->setFieldOfView(state.fov);
  controller_->update(false);
}

void PanoramaSphericalRenderable::adoptScene(std::unique_ptr<orb3d::Scene> scene) {
  setScene(scene.get());
  ownedScene_ = std::move(scene);
}

orb3d::Renderable* PanoramaRenderableFactory::createFromCaptureModel(const CaptureModel& model) {
  const int srcWidth = model.input.width;
  // The video export pre-stitches 120 fps frames into a 2:1 picture before they reach the renderer.
  const int srcHeight =
      model.input.subType == CaptureModel::fps120 ? model.input.width / 2 : model.input.height;
  const QString& offset = model.model.offset;
  const int outWidth = model.output.width;
  const int outHeight = model.output.height;

  std::unique_ptr<orb3d::Scene> scene;
  std::unique_ptr<PanoramaPlaneRenderable> plane;
  std::unique_ptr<PanoramaSphericalRenderable> sphere;
  // Both stereo types always use the offset. Plane and every other type use it only when
  // needStitch is set, which matches readsLensCircles.
  switch (model.model.type) {
    case CaptureModel::stereo_sbs:
    case CaptureModel::stereo_tb:
      plane.reset(new PanoramaPlaneRenderable());
      scene.reset(new orb3d::DualFisheyeStereoScene(srcWidth, srcHeight, offset, outWidth, outHeight,
                                                    model.model.type == CaptureModel::stereo_sbs
                                                        ? orb3d::DualFisheyeStereoScene::SideBySide
                                                        : orb3d::DualFisheyeStereoScene::TopBottom));
      break;
    case CaptureModel::plane:
      plane.reset(new PanoramaPlaneRenderable());
      if (model.model.needStitch)
        scene.reset(new orb3d::DualFisheyeStitchScene(srcWidth, srcHeight, offset, float(outHeight)));
      else
        scene.reset(new orb3d::PlaneScene(srcWidth, srcHeight, float(outWidth), float(outHeight)));
      break;
    // Every type other than the two stereo ones and plane is drawn on a sphere.
    default:
      sphere.reset(new PanoramaSphericalRenderable());
      if (model.model.needStitch)
        scene.reset(new orb3d::FisheyeSphereScene(srcWidth, srcHeight, offset, model.model.sphereRadius));
      else
        scene.reset(new orb3d::SphereScene(srcWidth, srcHeight, model.model.sphereRadius));
      break;
  }

  scene->create();
  scene->setUpsidedown(model.model.upsidedown);
  scene->setDepurple(model.model.depurple);
  // raw stays valid after the move, because the renderable now owns the scene; it is kept for the
  // pre-rotation below.
  orb3d::Scene* raw = scene.get();
  if (plane)
    plane->adoptScene(std::move(scene));
  else
    sphere->adoptScene(std::move(scene));
  // Only scenes that take a panorama transform are given the pre-rotation derived from the
  // stitcher's one for this model.
  if (auto* transformable = dynamic_cast<PanoramaTransformable*>(raw))
    transformable->setPreRotation(ksv::rendererRotation(ksv::stitcherPreRotation(model)));
  // The caller owns the returned renderable, and the renderable owns its scene.
  if (plane) return plane.release();
  return sphere.release();
}

// True for the types whose scenes take the offset, so its lens circles are read: both stereo
// layouts, and any type with needStitch set.
bool readsLensCircles(const CaptureModel& model) {
  const CaptureModel::StereoModelType type = model.model.type;
  return type == CaptureModel::stereo_sbs || type == CaptureModel::stereo_tb || model.model.needStitch;
}

// Empty when no offset is given or nothing in the job reads it. Optical flow, 120 fps input, lens
// circles and offset calibration each cause the offset to be read. In that case the offset's token
// problem is returned with "the offset's " before it, or empty when there is none.
std::string offsetTokenRefusal(const CaptureModel& model) {
  if (model.model.offset.isEmpty()) return std::string();
  const bool read = model.output.useOpticalFlow || model.input.subType == CaptureModel::fps120 ||
                    readsLensCircles(model) || model.calibratesOffset();
  if (!read) return std::string();
  const std::string problem = ksv::Offset::tokenProblem(model.model.offset.toUtf8().toStdString());
  return problem.empty() ? problem : "the offset's " + problem;
}
