// Places a camera on a sphere around its view centre from pan and tilt angles and a distance,
// with limits, pan wrapping and timer-driven smoothing.
#pragma once

#include <QObject>
#include <QVector3D>

class QTimer;

namespace orb3d {

class Camera;

class LookAtController : public QObject {
  Q_OBJECT
 public:
  explicit LookAtController(Camera* camera);
  ~LookAtController() override;

  void setPanAngle(double angle);
  void setTiltAngle(double angle);
  void setDistance(double distance);
  void setMinPanAngle(double value);
  void setMaxPanAngle(double value);
  void setMinTiltAngle(double value);
  void setMaxTiltAngle(double value);
  void setWrapAngle(bool wrap);
  void setYFactor(float factor);
  void notifyUpdate();
  void setCamera(Camera* camera);
  // With animate false the current values jump to the targets; with true they take one smoothing
  // step.
  void update(bool animate);

  // These three return the targets, not where the camera is now; the current values have their own
  // getters.
  double panAngle() const { return targetPan_; }
  double tiltAngle() const { return targetTilt_; }
  double distance() const { return targetDistance_; }
  double currentPan() const { return currentPan_; }
  double currentTilt() const { return currentTilt_; }
  double currentDistance() const { return currentDistance_; }
  const QTimer* timer() const { return timer_; }

 public slots:
  void onTimeout();

 private:
  void restartTimer();

  Camera* camera_;
  double targetPan_ = 0;
  double targetTilt_ = 0;
  // This divides the 200 ms timer period and sets the step fraction 1 / (factor + 1).
  unsigned smoothingFactor_ = 8;
  // The pan limits default to the int range, so by default pan is limited only by that range.
  double minPan_ = -2147483648.0;
  double maxPan_ = 2147483647.0;
  // Tilt stays just short of ±90 degrees, which keeps the camera off the vertical through the
  // centre.
  double minTilt_ = double(-89.99f);
  double maxTilt_ = double(89.99f);
  double targetDistance_ = 400;
  float yFactor_ = 1;
  bool wrapAngle_ = true;
  double currentPan_ = 0;
  // It starts unequal to the target tilt so that the constructor's first update is not skipped.
  double currentTilt_ = -1;
  double currentDistance_ = 0;
  QVector3D center_;
  // The timer is deleted by the destructor, since it has no QObject parent.
  QTimer* timer_;
};

}  // namespace orb3d
