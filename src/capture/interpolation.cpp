/*
 * Maps elapsed time to a value between two endpoints: elapsed becomes a fraction p of duration,
 * and the named curve shapes it.
 */
#include "interpolation.h"

double Interpolation::interpolate(QString func, double from, double to, double duration,
                                  double elapsed) const {
  const double delta = to - from;
  const double p = elapsed / duration;
  // The quadratic ease-in is known only with a lower-case "i"; "easeInQuad" is linear.
  if (func == QLatin1String("easeinQuad")) return from + delta * p * p;
  if (func == QLatin1String("easeInOutCubic")) {
    // q spans 0 to 2 over the duration; at q = 1 the second branch gives from + delta/2, where
    // both halves meet.
    double q = elapsed / (duration * 0.5);
    if (q < 1) return from + (delta * 0.5) * q * q * q;
    q -= 2;
    return from + (delta * 0.5) * (q * q * q + 2);
  }
  if (func == QLatin1String("easeInCubic")) return from + delta * p * p * p;
  if (func == QLatin1String("easeOutCubic")) {
    const double u = p - 1;
    return from + delta * (u * u * u + 1);
  }
  if (func == QLatin1String("easeOutInCubic")) {
    // At elapsed 0, half and full duration, u is -1, 0 and 1, giving from, the midpoint and to.
    const double u = elapsed / (duration * 0.5) - 1;
    return from + (delta * 0.5) * (u * u * u + 1);
  }
  return from + delta * p;
}
