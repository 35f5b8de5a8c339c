// Cost of one matched pair in the calibration solve: both fisheye points are turned into view
// directions through their own lens estimate and projected into the virtual view in which they
// were matched; the residual is the difference of the two view pixels.
//
// Everything is written once over the number type, so that the same code runs on double and on
// ceres::Jet<double, 12>. The lens polynomial is inverted in closed form with complex arithmetic
// of the number type (no iteration inside a cost evaluation), which is why the small complex
// helpers below exist instead of std::complex.
#pragma once

#include <ceres/jet.h>

#include <cmath>
#include <vector>

#include "Lens.h"

namespace ksv {

namespace cost_detail {

inline double valueOf(double x) { return x; }
template <typename T, int N>
double valueOf(const ceres::Jet<T, N>& x) {
  return valueOf(x.a);
}

// A square root whose derivative stays finite at 0: the closed form takes roots of exact zeros
// (a double root, a real number's imaginary part), where a dual number would pick up 0 * inf.
template <typename T>
T safeSqrt(const T& x) {
  using std::sqrt;
  if (!(valueOf(x) > 0.0)) return T(0.0);
  return sqrt(x);
}

}  // namespace cost_detail

template <typename T>
struct kestro_complex {
  T re;
  T im;
};

template <typename T>
T kestro_abs(const kestro_complex<T>& z) {
  return cost_detail::safeSqrt(T(z.re * z.re + z.im * z.im));
}

template <typename T>
kestro_complex<T> kestro_sqrt(const kestro_complex<T>& z) {
  using cost_detail::safeSqrt;
  using cost_detail::valueOf;
  using std::abs;
  const T absIm = valueOf(z.im) < 0.0 ? T(-z.im) : z.im;
  if (valueOf(z.re) == 0.0) {
    const T h = safeSqrt(T(absIm * 0.5));
    return {h, valueOf(z.im) < 0.0 ? T(-h) : h};
  }
  const T absRe = valueOf(z.re) < 0.0 ? T(-z.re) : z.re;
  const T u = safeSqrt(T(2.0 * (kestro_abs(z) + absRe)));
  if (valueOf(z.re) > 0.0) return {T(u * 0.5), T(z.im / u)};
  const T half = T(u * 0.5);
  return {T(absIm / u), valueOf(z.im) < 0.0 ? T(-half) : half};
}

template <typename T>
kestro_complex<T> kestro_pow(const kestro_complex<T>& z, double p) {
  using std::atan2;
  using std::cos;
  using std::pow;
  using std::sin;
  if (p == 1.0) return z;
  if (p == 0.0) return {T(1.0), T(0.0)};
  const T r = kestro_abs(z);
  if (!(cost_detail::valueOf(r) > 0.0)) return {T(0.0), T(0.0)};
  const T alpha = atan2(z.im, z.re);
  const T m = pow(r, p);
  return {T(m * cos(p * alpha)), T(m * sin(p * alpha))};
}

template <typename T>
kestro_complex<T> kestro_division(const T& s, const kestro_complex<T>& z) {
  const T n = z.re * z.re + z.im * z.im;
  if (cost_detail::valueOf(n) != 0.0) return {T(s * z.re / n), T(-s * z.im / n)};
  return {z.re, T(-z.im)};
}

template <typename T>
kestro_complex<T> kestro_mult(const kestro_complex<T>& z, const kestro_complex<T>& w) {
  return {T(z.re * w.re - z.im * w.im), T(z.re * w.im + z.im * w.re)};
}

// Angle reduction shared by the rotations: the whole turns of the integer part are removed, then
// degrees become radians. Subtracting a constant leaves the derivatives as they are.
template <typename T>
T reducedRadians(const T& angle) {
  const double v = std::trunc(cost_detail::valueOf(angle));
  // Outside the int range (or NaN) there is no whole turn to take off that would matter.
  const int q = (v > -2147483648.0 && v < 2147483647.0) ? static_cast<int>(v) / 360 : 0;
  return (angle - T(360.0 * q)) * 0.017453292519943295;
}

// m <- m * R, m row-major 3 x 3.
template <typename T>
void multiplyRight(T* m, const T* r) {
  T out[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[i * 3 + j] = m[i * 3] * r[j] + m[i * 3 + 1] * r[3 + j] + m[i * 3 + 2] * r[6 + j];
  for (int k = 0; k < 9; ++k) m[k] = out[k];
}

template <typename T>
void rotPitch_t(const T& angle, T* m) {
  using std::cos;
  using std::sin;
  const T a = reducedRadians(angle);
  const T c = cos(a), s = sin(a);
  const T r[9] = {c, T(0.0), s, T(0.0), T(1.0), T(0.0), T(-s), T(0.0), c};
  multiplyRight(m, r);
}

template <typename T>
void rotYaw_t(const T& angle, T* m) {
  using std::cos;
  using std::sin;
  const T a = reducedRadians(angle);
  const T c = cos(a), s = sin(a);
  const T r[9] = {c, T(-s), T(0.0), s, c, T(0.0), T(0.0), T(0.0), T(1.0)};
  multiplyRight(m, r);
}

template <typename T>
void rotRoll_t(const T& angle, T* m) {
  using std::cos;
  using std::sin;
  const T a = reducedRadians(angle);
  const T c = cos(a), s = sin(a);
  const T r[9] = {T(1.0), T(0.0), T(0.0), T(0.0), c, T(-s), T(0.0), s, c};
  multiplyRight(m, r);
}

// m <- m * F, F a row-major float matrix widened element by element.
template <typename T>
void mult_t(const float* f, T* m) {
  T r[9];
  for (int k = 0; k < 9; ++k) r[k] = T(static_cast<double>(f[k]));
  multiplyRight(m, r);
}

// Lens matrix: carries a direction of the lens frame (optical axis +z) into the frame of the view.
// It is the inverse of the view-to-lens rotation Ry(pitch + 90) Rz(yaw) Rx(roll) Rz(yawOffset) V
// with which the matcher rendered the view and mapped its points back, so the residual is measured
// in the very view in which the pair was matched. The view rotation therefore enters as stored,
// not transposed: with its transpose the residual is taken in a view turned away from the matched
// one, a perfect pair no longer costs zero, and the solve settles measurably off the true angles.
template <typename T>
void lensMatrix_t(const T* rotation, double yawOffset, const float* viewRotation, T* out) {
  T l[9] = {T(1.0), T(0.0), T(0.0), T(0.0), T(1.0), T(0.0), T(0.0), T(0.0), T(1.0)};
  rotPitch_t(T(rotation[1] + 90.0), l);
  rotYaw_t(rotation[2], l);
  rotRoll_t(rotation[0], l);
  rotYaw_t(T(yawOffset), l);
  mult_t(viewRotation, l);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i * 3 + j] = l[j * 3 + i];
}

// Coefficients and root window of one lens type, looked up once per functor.
struct LensCurveTable {
  double c[5] = {0, 0, 0, 0, 0};
  double hi = 118.0;  // half the field of view: the end of the root window, degrees

  explicit LensCurveTable(int typeWord) {
    std::vector<double> coeff;
    Lens::getCoeff(coeff, typeWord);
    for (int k = 0; k < 5 && k < static_cast<int>(coeff.size()); ++k) c[k] = coeff[k];
    hi = lensFov(typeWord) * 0.5;
  }
};

// Off-axis angle in degrees whose polynomial value is `value`: the first real root of the quartic
// in [0, hi] from the closed-form solution, or 0 when none lies there.
template <typename T>
T radius2Fov_t(const T& value, const LensCurveTable& lens) {
  using K = kestro_complex<T>;
  const double a = lens.c[4], b = lens.c[3], c = lens.c[2], d = lens.c[1];
  const T e = lens.c[0] - value;
  const T p0 = (c * c - 3.0 * b * d + 12.0 * a * e) / 9.0;
  const T p1 =
      (2.0 * c * c * c - 9.0 * b * c * d + 27.0 * b * b * e + 27.0 * a * d * d - 72.0 * a * c * e) / 54.0;
  const K s = kestro_sqrt(K{T(p1 * p1 - p0 * p0 * p0), T(0.0)});
  const K plus{T(p1 + s.re), s.im};
  const K minus{T(p1 - s.re), T(-s.im)};
  const K z = cost_detail::valueOf(kestro_abs(plus)) > cost_detail::valueOf(kestro_abs(minus)) ? plus : minus;
  const K cube = kestro_pow(z, 1.0 / 3.0);
  const K dd = cost_detail::valueOf(kestro_abs(cube)) != 0.0 ? kestro_division(p0, cube) : K{T(0.0), T(0.0)};
  const K omega{T(-0.5), T(0.8660254037844386)};
  auto omegaPow = [&](int m) { return kestro_pow(omega, static_cast<double>(m)); };
  auto mix = [&](int k) {
    const K u = kestro_mult(cube, omegaPow(k));
    const K v = kestro_mult(dd, omegaPow(3 - k));
    return K{T(u.re + v.re), T(u.im + v.im)};
  };
  const double base = b * b - (8.0 / 3.0) * a * c;
  auto sRoot = [&](int k) {
    const K m = mix(k);
    return kestro_sqrt(K{T(base + 4.0 * a * m.re), T(4.0 * a * m.im)});
  };
  const K s0 = sRoot(0);
  const K s1 = sRoot(1);
  int k = 0;
  K sv = s0;
  if (cost_detail::valueOf(kestro_abs(s1)) > cost_detail::valueOf(kestro_abs(s0))) {
    k = 1;
    sv = s1;
  }
  K o, p;
  if (cost_detail::valueOf(kestro_abs(sv)) != 0.0) {
    const K m = mix(k);
    o = K{T(2.0 * b * b - (16.0 / 3.0) * a * c - 4.0 * a * m.re), T(-4.0 * a * m.im)};
    p = kestro_division(T(-16.0 * a * a * d + 8.0 * a * b * c - 2.0 * b * b * b), sv);
  } else {
    o = K{T(base), T(0.0)};
    p = K{T(0.0), T(0.0)};
  }
  static const int signs[4][2] = {{-1, 1}, {1, -1}, {1, 1}, {-1, -1}};
  for (const auto& sg : signs) {
    const K inner = kestro_sqrt(K{T(o.re + double(sg[0]) * p.re), T(o.im + double(sg[0]) * p.im)});
    const T t = (double(sg[0]) * sv.re - b + double(sg[1]) * inner.re) / (4.0 * a);
    const double tv = cost_detail::valueOf(t);
    if (tv >= 0.0 && tv <= lens.hi) return t;
  }
  return T(0.0);
}

template <typename T>
T radius2Fov_t(const T& value, int typeWord) {
  return radius2Fov_t(value, LensCurveTable(typeWord));
}

// View pixel of a fisheye point (see the cost function below).
template <typename T>
void eyePoint2RectPoint_t(T* out, const T* in, int viewWidth, int viewHeight, float viewFov, const T& cx,
                          const T& cy, const T& radius, const T* lensMat, const LensCurveTable& lens) {
  using std::atan2;
  using std::cos;
  using std::sin;
  const double h = (lens.hi * 2.0) * 0.5;
  const double ph =
      lens.c[0] + lens.c[1] * h + lens.c[2] * h * h + lens.c[3] * h * h * h + lens.c[4] * h * h * h * h;
  const T dx = in[0] - cx;
  const T dy = in[1] - cy;
  const T rho = cost_detail::safeSqrt(T(dx * dx + dy * dy));
  const T theta = radius2Fov_t(T(rho * ph / radius), lens) * 0.017453292519943295;
  const T phi = atan2(dy, dx);
  const T dir[3] = {T(sin(theta) * cos(phi)), T(sin(theta) * sin(phi)), cos(theta)};
  T w[3];
  for (int i = 0; i < 3; ++i)
    w[i] = lensMat[i * 3] * dir[0] + lensMat[i * 3 + 1] * dir[1] + lensMat[i * 3 + 2] * dir[2];
  const double f = static_cast<double>(static_cast<float>(viewWidth * 90) / viewFov);
  out[0] = (double(viewWidth) - (w[1] / w[0]) * f) * 0.5;
  out[1] = ((w[2] / w[0]) * f + double(viewHeight)) * 0.5;
}

class AutoStitcherCostFunction {
 public:
  AutoStitcherCostFunction(float ax, float ay, float bx, float by, const float* rotation, int typeWord,
                           double fov, int radiusB, int width, int height, double fovView, double yawA,
                           double yawB)
      : pointA{ax, ay},
        pointB{bx, by},
        lensType(typeWord),
        lensFov(fov),
        useRadiusB(radiusB),
        viewWidth(width),
        viewHeight(height),
        viewFov(fovView),
        yawOffsetA(yawA),
        yawOffsetB(yawB),
        curve_(typeWord) {
    for (int k = 0; k < 9; ++k) viewRotation[k] = rotation[k];
    // The root window and the edge value follow the field of view the lens record carries.
    curve_.hi = lensFov * 0.5;
  }

  template <typename T>
  bool operator()(const T* rotA, const T* rotB, const T* centreA, const T* centreB, const T* radiusA,
                  const T* radiusB, T* residual) const {
    T ma[9], mb[9];
    lensMatrix_t(rotA, yawOffsetA, viewRotation, ma);
    lensMatrix_t(rotB, yawOffsetB, viewRotation, mb);
    const T& rb = useRadiusB != 0 ? radiusB[0] : radiusA[0];
    const T inA[2] = {T(double(pointA[0])), T(double(pointA[1]))};
    const T inB[2] = {T(double(pointB[0])), T(double(pointB[1]))};
    T pa[2], pb[2];
    const float fov = static_cast<float>(viewFov);
    eyePoint2RectPoint_t(pa, inA, viewWidth, viewHeight, fov, centreA[0], centreA[1], radiusA[0], ma, curve_);
    eyePoint2RectPoint_t(pb, inB, viewWidth, viewHeight, fov, centreB[0], centreB[1], rb, mb, curve_);
    residual[0] = pa[0] - pb[0];
    residual[1] = pa[1] - pb[1];
    return true;
  }

  float pointA[2];
  float pointB[2];
  float viewRotation[9];
  int lensType;
  double lensFov;
  int useRadiusB;
  int viewWidth;
  int viewHeight;
  double viewFov;
  double yawOffsetA;
  double yawOffsetB;

 private:
  LensCurveTable curve_;
};

}  // namespace ksv
