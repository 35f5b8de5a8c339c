// The renderable that draws a job: its scene (chosen by the job's output model) seen through a
// camera set up for that output, and the timeline of camera states that it follows.
//
// Threads: built and used only on the thread whose OpenGL context is current (the photo job's
// main thread, or the video export's stitching thread); the factory needs that context.
#pragma once

#include <memory>
#include <string>

#include "capturemodel.h"
#include "compositerenderable.h"

namespace orb3d {
class LookAtController;
class OrthographicCamera;
class Scene;
}  // namespace orb3d

// What follows the job's camera timeline; reached from a renderable or a sticker by dynamic_cast.
class Statable {
 public:
  virtual ~Statable() = default;
  virtual void updateState(const CaptureModel::State& state) = 0;
};

// Equirectangular and stereo outputs: a fixed orthographic view of a plane, one world unit to one
// output pixel; the timeline turns the panorama inside the scene.
class PanoramaPlaneRenderable : public orb3d::CompositeRenderable, public Statable {
 public:
  PanoramaPlaneRenderable();
  ~PanoramaPlaneRenderable() override;

  void setViewport(const orb3d::Viewport& viewport) override;
  // Sets the scene's panorama transform Rz(pan) x Ry(tilt) x Rx(roll); nothing for a scene that
  // cannot be turned (stereo).
  void updateState(const CaptureModel::State& state) override;

  // Makes `scene` this renderable's scene and keeps it until the renderable goes.
  void adoptScene(std::unique_ptr<orb3d::Scene> scene);
  orb3d::OrthographicCamera* orthographicCamera() const { return camera_.get(); }

 protected:
  std::unique_ptr<orb3d::OrthographicCamera> camera_;
  std::unique_ptr<orb3d::LookAtController> controller_;
  std::unique_ptr<orb3d::Scene> ownedScene_;
};

// The sphere view: a perspective camera that the timeline moves around the sphere's centre.
class PanoramaSphericalRenderable : public orb3d::CompositeRenderable, public Statable {
 public:
  PanoramaSphericalRenderable();
  ~PanoramaSphericalRenderable() override;

  void setCamera(orb3d::Camera* camera) override;
  // Pan 360 - pan, tilt - tilt, the state's distance and field of view; roll is not used.
  void updateState(const CaptureModel::State& state) override;

  void adoptScene(std::unique_ptr<orb3d::Scene> scene);
  orb3d::LookAtController* controller() const { return controller_.get(); }

 protected:
  std::unique_ptr<orb3d::LookAtController> controller_;
  std::unique_ptr<orb3d::Scene> ownedScene_;
};

class PanoramaRenderableFactory {
 public:
  PanoramaRenderableFactory() = default;
  // The job's renderable with its scene created (the caller owns it). Throws orb3d::shader_error
  // when the scene cannot be built.
  orb3d::Renderable* createFromCaptureModel(const CaptureModel& model);
};

// Whether the job's scene samples the lens circles of its offset (a stitched plane or sphere, a
// stereo pair): its offset must then pass the stitcher's own check before anything is drawn.
bool readsLensCircles(const CaptureModel& model);

// Why the job's offset must be refused before any road or the calibration reads it: a token of it
// does not read as what its place holds (ksv::Offset::tokenProblem: not a number, or a count, size
// or type word that is not the integer written), and something reads it (a blender, the scene, the
// calibration's lens type, the waterproof or 120 fps conversion that would rewrite it as clean
// numbers). Empty when the offset may go on; an empty offset is the empty-offset rule's.
std::string offsetTokenRefusal(const CaptureModel& model);
