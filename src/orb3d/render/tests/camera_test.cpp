// Camera matrices and the look-at controller's path against values worked out by hand.
#include "camera.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <cmath>

#include "lookatcontroller.h"

namespace {

void expectMatrix(const QMatrix4x4& m, const float (&rows)[4][4], float tolerance) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(m(r, c), rows[r][c], tolerance) << "element " << r << "," << c;
}

// ortho(960, -960, -480, 480, 0.1, 5000): the horizontal axis is mirrored.
TEST(Cameras, OrthographicProjectionMirrorsX) {
  orb3d::OrthographicCamera camera(960, 2, 0.1f, 5000);
  const float rows[4][4] = {{-1.0f / 960, 0, 0, 0},
                            {0, 1.0f / 480, 0, 0},
                            {0, 0, -2.0f / 4999.9f, -5000.1f / 4999.9f},
                            {0, 0, 0, 1}};
  expectMatrix(camera.projectionMatrix(), rows, 1e-6f);
  // The projection height and aspect follow their setters: 100 high, aspect 4 is 400 wide.
  camera.setProjectionHeight(100);
  camera.setAspect(4);
  EXPECT_NEAR(camera.projectionMatrix()(0, 0), -2.0f / 400, 1e-7f);
  EXPECT_NEAR(camera.projectionMatrix()(1, 1), 2.0f / 100, 1e-7f);
}

// perspective(90, 2, 0.1, 5000): cot(45) = 1 over the aspect across, 1 up.
TEST(Cameras, PerspectiveProjection) {
  orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
  const float rows[4][4] = {
      {0.5f, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -5000.1f / 4999.9f, -1000.0f / 4999.9f}, {0, 0, -1, 0}};
  expectMatrix(camera.projectionMatrix(), rows, 1e-5f);
  camera.setFieldOfView(60);
  EXPECT_NEAR(camera.projectionMatrix()(1, 1), 1 / std::tan(M_PI / 6), 1e-5);
}

// The eye at (0, 0, 400) looking at the origin: the view moves the world 400 units away.
TEST(Cameras, ViewMatrixLooksAtTheCentre) {
  orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
  camera.setPosition(QVector3D(0, 0, 400));
  const float rows[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -400}, {0, 0, 0, 1}};
  expectMatrix(camera.viewMatrix(), rows, 1e-5f);
  // From the +X side the centre lies ahead: (400, 0, 0) maps to the origin, (0, 0, 0) to -400 in z.
  camera.setPosition(QVector3D(400, 0, 0));
  const QVector3D eyeSpace = camera.viewMatrix().map(QVector3D(0, 0, 0));
  EXPECT_NEAR(eyeSpace.z(), -400, 1e-3);
}

class CountingCamera : public orb3d::PerspectiveCamera {
 public:
  CountingCamera() : orb3d::PerspectiveCamera(90, 2, 0.1f, 5000) {}
  void calculateProjectionMatrix() override {
    ++projections;
    orb3d::PerspectiveCamera::calculateProjectionMatrix();
  }
  void calculateViewMatrix() override {
    ++views;
    orb3d::PerspectiveCamera::calculateViewMatrix();
  }
  int projections = 0;
  int views = 0;
};

TEST(Cameras, MatricesAreComputedOncePerChange) {
  CountingCamera camera;
  camera.projectionMatrix();
  camera.projectionMatrix();
  camera.viewMatrix();
  camera.viewMatrix();
  EXPECT_EQ(camera.projections, 1);
  EXPECT_EQ(camera.views, 1);
  camera.setNear(1);  // no comparison with the old value: any setter recomputes
  camera.setViewCenter(QVector3D(0, 0, 0));
  camera.projectionMatrix();
  camera.viewMatrix();
  EXPECT_EQ(camera.projections, 2);
  EXPECT_EQ(camera.views, 2);
}

TEST(LookAt, ConstructionPlacesTheEyeAtOnce) {
  orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
  orb3d::LookAtController controller(&camera);
  EXPECT_EQ(camera.position(), QVector3D(0, 0, 400));
  EXPECT_EQ(controller.currentTilt(), 0);
  // Nothing left to do: a second placement neither moves nor starts the timer.
  const_cast<QTimer*>(controller.timer())->stop();
  controller.update(false);
  EXPECT_FALSE(controller.timer()->isActive());
  // A new target starts the 25 ms timer (200 / 8).
  controller.setPanAngle(90);
  EXPECT_TRUE(controller.timer()->isActive());
  EXPECT_EQ(controller.timer()->interval(), 25);
}

TEST(LookAt, LimitsClampTheTargets) {
  orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
  orb3d::LookAtController controller(&camera);
  controller.setTiltAngle(-90);
  EXPECT_EQ(controller.tiltAngle(), -89.98999786376953);
  controller.setTiltAngle(100);
  EXPECT_EQ(controller.tiltAngle(), 89.98999786376953);
  controller.setDistance(0);
  EXPECT_EQ(controller.distance(), 0.1);
  controller.setPanAngle(50);
  controller.setMaxPanAngle(30);  // a new limit re-clamps the target it already has
  EXPECT_EQ(controller.panAngle(), 30);
  controller.setMinPanAngle(40);
  EXPECT_EQ(controller.panAngle(), 40);
}

// With wrapping the target pan is taken into [0, 360] at the next update; the current pan (0)
// moves by the same whole turns and then by whole turns to within half a turn of the target, so
// that smoothing turns the short way: 370 shifts it to -360 and back to 0; -90 shifts it to 360.
TEST(LookAt, WrapKeepsThePanInOneTurn) {
  const struct {
    double target, wrapped, currentBeforeStep;
  } cases[] = {{370, 10, 0}, {-90, 270, 360}, {-360, 360, 360}, {720, 0, 0}, {200, 200, 360}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
    orb3d::LookAtController controller(&camera);
    controller.setPanAngle(c.target);
    controller.setTiltAngle(20);  // keeps the step from snapping
    controller.update(true);
    EXPECT_EQ(controller.panAngle(), c.wrapped);
    EXPECT_NEAR(controller.currentPan(), c.currentBeforeStep + (c.wrapped - c.currentBeforeStep) / 9, 1e-9);
  }
  // Without wrapping the target stays as given.
  orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
  orb3d::LookAtController controller(&camera);
  controller.setWrapAngle(false);
  controller.setPanAngle(370);
  controller.update(false);
  EXPECT_EQ(controller.panAngle(), 370);
  EXPECT_EQ(controller.currentPan(), 370);
}

// Each animated step closes 1/9 of every gap; a 90-degree pan snaps on the 78th step, when the gap
// 90 * (8/9)^78 = 0.0092 falls below 0.01, and the eye is then at (400, 0, 0).
TEST(LookAt, SmoothingStepsAndSnap) {
  orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
  orb3d::LookAtController controller(&camera);
  controller.setPanAngle(90);
  controller.setTiltAngle(45);
  controller.setDistance(100);
  controller.onTimeout();
  EXPECT_NEAR(controller.currentPan(), 10, 1e-12);
  EXPECT_NEAR(controller.currentTilt(), 5, 1e-12);
  EXPECT_NEAR(controller.currentDistance(), 400 - 300.0 / 9, 1e-12);
  // Tilt and distance at their targets: only the pan gap counts.
  controller.setTiltAngle(0);
  controller.setDistance(400);
  orb3d::LookAtController pan(&camera);
  pan.setPanAngle(90);
  int steps = 0;
  while (pan.currentPan() != 90 && steps < 200) {
    pan.onTimeout();
    ++steps;
  }
  EXPECT_EQ(steps, 78);
  EXPECT_NEAR(camera.position().x(), 400, 1e-3);
  EXPECT_NEAR(camera.position().y(), 0, 1e-3);
  EXPECT_NEAR(camera.position().z(), 0, 1e-3);
}

// Tilt raises the eye, scaled by the y factor, around the camera's view centre.
TEST(LookAt, PlacementAroundTheViewCentre) {
  orb3d::PerspectiveCamera camera(90, 2, 0.1f, 5000);
  camera.setViewCenter(QVector3D(10, 20, 30));
  orb3d::LookAtController controller(&camera);
  EXPECT_EQ(camera.position(), QVector3D(10, 20, 430));
  controller.setYFactor(0.5f);
  controller.setTiltAngle(30);
  controller.update(false);
  EXPECT_NEAR(camera.position().x(), 10, 1e-4);
  EXPECT_NEAR(camera.position().y(), 20 + 0.5 * 400 * 0.5, 1e-3);
  EXPECT_NEAR(camera.position().z(), 30 + 400 * std::cos(M_PI / 6), 1e-3);
}

}  // namespace
