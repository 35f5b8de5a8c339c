// Easing curves for the camera timeline of a job.
#pragma once

#include <QString>

class Interpolation {
 public:
  // The value between `from` and `to` after `elapsed` of `duration`, shaped by the easing curve
  // named `func`. Names are matched exactly; an unknown or empty name is linear.
  double interpolate(QString func, double from, double to, double duration, double elapsed) const;
};
