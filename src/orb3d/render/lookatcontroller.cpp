/*
 * Moves a camera around its view centre. The setters clamp and store a target pan, tilt and
 * distance and start a single-shot timer. Each timeout calls update(true), which moves the current
 * values part of the way to the targets and restarts the timer until they meet. Each step rebuilds
 * the camera position around the camera's view centre from the current values. Without a camera
 * the values still advance, but nothing is placed.
 */
#include "lookatcontroller.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "camera.h"

namespace orb3d {

LookAtController::LookAtController(Camera* camera) : camera_(camera), timer_(new QTimer()) {
  connect(timer_, &QTimer::timeout, this, &LookAtController::onTimeout);
  // currentTilt_ starts at -1 against a target of 0, so this first jump to the targets is not
  // skipped by the equality test.
  update(false);
}

// The timer has no parent, so it is deleted here.
LookAtController::~LookAtController() { delete timer_; }

void LookAtController::restartTimer() {
  timer_->setSingleShot(true);
  // With the default factor of 8, the timer fires after 200 / 8 = 25 ms.
  timer_->start(int(200 / smoothingFactor_));
}

void LookAtController::setPanAngle(double angle) {
  const double a = std::max(std::min(maxPan_, angle), minPan_);
  // An unchanged clamped target starts no timer.
  if (a == targetPan_) return;
  targetPan_ = a;
  restartTimer();
}

void LookAtController::setTiltAngle(double angle) {
  const double a = std::max(std::min(maxTilt_, angle), minTilt_);
  if (a == targetTilt_) return;
  targetTilt_ = a;
  restartTimer();
}

void LookAtController::setDistance(double distance) {
  // The distance has a floor of 0.1, and unlike pan and tilt the timer restarts even when the
  // value is unchanged.
  targetDistance_ = std::max(distance, 0.1);
  restartTimer();
}

void LookAtController::setMinPanAngle(double value) {
  if (value == minPan_) return;
  minPan_ = value;
  // The target is re-clamped into the new range, but no timer starts, so the camera moves only at
  // the next update.
  targetPan_ = std::max(std::min(maxPan_, targetPan_), minPan_);
}

void LookAtController::setMaxPanAngle(double value) {
  if (value == maxPan_) return;
  maxPan_ = value;
  targetPan_ = std::max(std::min(maxPan_, targetPan_), minPan_);
}

void LookAtController::setMinTiltAngle(double value) {
  if (value == minTilt_) return;
  minTilt_ = value;
  targetTilt_ = std::max(std::min(maxTilt_, targetTilt_), minTilt_);
}

void LookAtController::setMaxTiltAngle(double value) {
  if (value == maxTilt_) return;
  maxTilt_ = value;
  targetTilt_ = std::max(std::min(maxTilt_, targetTilt_), minTilt_);
}

void LookAtController::setWrapAngle(bool wrap) {
  if (wrap == wrapAngle_) return;
  wrapAngle_ = wrap;
  restartTimer();
}

void LookAtController::setYFactor(float factor) {
  if (factor == yFactor_) return;
  yFactor_ = factor;
  restartTimer();
}

void LookAtController::notifyUpdate() { restartTimer(); }

void LookAtController::onTimeout() { update(true); }

void LookAtController::setCamera(Camera* camera) {
  camera_ = camera;
  update(false);
}

void LookAtController::update(bool animate) {
  // This returns before restarting the timer, which is how the animation stops once the current
  // values equal the targets.
  if (currentPan_ == targetPan_ && currentTilt_ == targetTilt_ && currentDistance_ == targetDistance_) return;
  restartTimer();
  if (wrapAngle_) {
    // The target is brought within one turn: -30 gives 330 and 725 gives 5. The current pan shifts
    // by the same amount, 360 for -30, so the view does not jump.
    const int turns = int(targetPan_ / 360);
    double w = targetPan_ - turns * 360.0;
    if (targetPan_ < 0) w += 360;
    currentPan_ += w - targetPan_;
    targetPan_ = w;
    // Smoothing then turns the short way round.
    while (w - currentPan_ < -180) currentPan_ -= 360;
    while (w - currentPan_ > 180) currentPan_ += 360;
  }
  if (animate) {
    // Each step covers 1 / (factor + 1) of the remaining gap, which is 1/9 by default. For
    // example, pan 0 toward 90 moves to 10, then to about 18.9.
    const double k = smoothingFactor_ + 1;
    currentPan_ += (targetPan_ - currentPan_) / k;
    currentTilt_ += (targetTilt_ - currentTilt_) / k;
    currentDistance_ += (targetDistance_ - currentDistance_) / k;
  } else {
    currentPan_ = targetPan_;
    currentTilt_ = targetTilt_;
    currentDistance_ = targetDistance_;
  }
  // Once all three values are within 0.01 they snap to the targets, so the next update sees
  // equality and stops the timer.
  if (std::fabs(targetPan_ - currentPan_) < 0.01 && std::fabs(targetTilt_ - currentTilt_) < 0.01 &&
      std::fabs(targetDistance_ - currentDistance_) < 0.01) {
    currentPan_ = targetPan_;
    currentTilt_ = targetTilt_;
    currentDistance_ = targetDistance_;
  }
  if (!camera_) return;
  center_ = camera_->viewCenter();
  // Degrees to radians.
  const double p = currentPan_ * 0.017453292519943295;
  const double t = currentTilt_ * 0.017453292519943295;
  const double d = currentDistance_;
  // Pan 0 and tilt 0 put the camera d units along +Z from the centre. yFactor scales only the
  // height.
  camera_->setPosition(QVector3D(float(center_.x() + d * std::sin(p) * std::cos(t)),
                                 float(center_.y() + yFactor_ * d * std::sin(t)),
                                 float(center_.z() + d * std::cos(p) * std::cos(t))));
}

}  // namespace orb3d
