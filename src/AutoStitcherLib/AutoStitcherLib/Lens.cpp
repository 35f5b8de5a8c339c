#include "Lens.h"

#include <cmath>
#include <complex>

#include "Dewarp.h"

namespace ksv {
namespace {

constexpr int kTableRows = 17;

// Rows of lens types 1 to 17; every other type uses kDefaultPoly and kDefaultFov.
constexpr double kPoly[kTableRows][5] = {
    {-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09},          // 1
    {-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09},          // 2
    {0, 0.022315, -9.9467e-05, 2.3136e-06, -1.3607e-08},            // 3
    {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09},             // 4
    {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09},             // 5
    {-0.0008, 0.018, -1.252e-05, -6.696e-08, -1.437e-09},           // 6
    {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09},             // 7
    {-0.0025, 0.0169, -3.679e-05, 6.7575e-07, -4.1093e-09},         // 8
    {0.0026, 0.0171, 1.219e-05, -2.7019e-07, -9.5596e-10},          // 9
    {0, 0.0166, -1.1297e-05, 1.3325e-07, -2.015e-09},               // 10
    {0, 0.0169, -1.8189e-05, 2.4828e-07, -2.6403e-09},              // 11
    {-0.001, 0.0331, -1.6306e-05, 1.3047e-07, -3.2436e-09},         // 12
    {-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09},    // 13
    {-0.00087373, 0.015051, -1.3445e-05, 2.2256e-07, -2.0802e-09},  // 14
    {0, 0.018777, 1.3379e-05, -1.7029e-07, -3.38e-09},              // 15
    {0, 0.018393, -2.1462e-05, 4.0165e-07, -3.7618e-09},            // 16
    {-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09},    // 17
};
constexpr double kDefaultPoly[5] = {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09};

constexpr double kFov[kTableRows] = {220,   210, 210, 236, 236, 211, 236, 220, 210,
                                     200.3, 214, 200, 210, 210, 203, 210, 210};
constexpr float kDefaultFov = 236.0f;

// Table row of a type word (its low byte minus 1), or -1 for a type without a row.
int rowOf(int typeWord) {
  const int row = (typeWord & 0xFF) - 1;
  return (row >= 0 && row < kTableRows) ? row : -1;
}

const double* polyOf(int typeWord) {
  const int row = rowOf(typeWord);
  return row >= 0 ? kPoly[row] : kDefaultPoly;
}

double evalPoly(const double* c, double t) { return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * c[4]))); }

// A closed-form root is only trusted when it reproduces the radius: a candidate built from the
// real part of a complex root can land in the search range without solving anything. The
// polynomials rise by at least 3e-4 per degree inside their range, so this bound keeps an
// accepted angle within 4e-6 degrees of a true root; genuine roots come out of the closed form
// with residuals near 1e-14.
constexpr double kMaxResidual = 1e-9;

}  // namespace

void Lens::getCoeff(std::vector<double>& coeff, int typeWord) {
  const double* c = polyOf(typeWord);
  coeff.clear();
  coeff.resize(5);
  for (int k = 0; k < 5; ++k) coeff[k] = c[k];
}

float lensFov(int typeWord) {
  const int row = rowOf(typeWord);
  return row >= 0 ? static_cast<float>(kFov[row]) : kDefaultFov;
}

float Lens::lensFov(int typeWord) { return ksv::lensFov(typeWord); }

double Lens::radius2Fov(float r, int typeWord) {
  using cd = std::complex<double>;
  const double* coef = polyOf(typeWord);
  const double a = coef[4], b = coef[3], c = coef[2], d = coef[1];
  const double e = coef[0] - static_cast<double>(r);
  // The polynomial starts at c0 on the axis: a radius up to there (the circle's centre, and for
  // lenses whose c0 is above 0 a small disc around it) is the axis itself. The closed form below
  // has no root in range for it, or one that rounding puts just below 0.
  if (r >= 0.0f && e >= 0.0) return 0.0;

  const int row = rowOf(typeWord);
  const double lo = 0.0;
  const double hi = row >= 0 ? 0.5 * kFov[row] : 118.0;

  // Quartic a t^4 + b t^3 + c t^2 + d t + e = 0 in closed form.
  const double delta0 = (c * c - 3.0 * b * d + 12.0 * a * e) / 9.0;
  const double delta1 =
      (2.0 * c * c * c - 9.0 * b * c * d + 27.0 * b * b * e + 27.0 * a * d * d - 72.0 * a * c * e) / 54.0;

  const cd s = std::sqrt(cd(delta1 * delta1 - delta0 * delta0 * delta0, 0.0));
  const cd up = delta1 + s, um = delta1 - s;
  const cd u = std::norm(up) > std::norm(um) ? up : um;

  const cd logU(std::log(std::abs(u)), std::atan2(u.imag(), u.real()));
  const cd cc = std::exp(logU / 3.0);
  const cd dd = std::norm(cc) != 0.0 ? cd(delta0, 0.0) / cc : cd(0.0, 0.0);

  const cd omega(-0.5, 0.8660254037844386);
  const cd logOmega(std::log(std::abs(omega)), 2.0943951023931957);
  auto omegaPow = [&](int k) { return std::exp(static_cast<double>(k) * logOmega); };

  const double bigB = b * b - (8.0 / 3.0) * a * c;
  const cd r0 = std::sqrt(bigB + 4.0 * a * (cc * omegaPow(0) + dd * omegaPow(3)));
  const cd r1 = std::sqrt(bigB + 4.0 * a * (cc * omegaPow(1) + dd * omegaPow(2)));
  int k = 0;
  cd bigR = r0;
  if (std::norm(r1) > std::norm(r0)) {
    k = 1;
    bigR = r1;
  }

  cd bigE, bigF;
  if (std::norm(bigR) != 0.0) {
    bigE = 2.0 * bigB - 4.0 * a * (cc * omegaPow(k) + dd * omegaPow(3 - k));
    bigF = -(2.0 * b * b * b - 8.0 * a * b * c + 16.0 * a * a * d) / bigR;
  } else {
    bigE = cd(bigB, 0.0);
    bigF = cd(0.0, 0.0);
  }

  static constexpr int kSigns[4][2] = {{-1, 1}, {1, -1}, {1, 1}, {-1, -1}};
  for (const auto& sg : kSigns) {
    const double s1 = sg[0], s2 = sg[1];
    const double t = (s2 * std::sqrt(bigE + s1 * bigF).real() + s1 * bigR.real() - b) / (4.0 * a);
    if (!(t >= lo && t <= hi)) continue;
    if (std::fabs(evalPoly(coef, t) - static_cast<double>(r)) > kMaxResidual) continue;
    return t;
  }
  return -1.0;
}

void Lens::getRollPitchYaw(std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw,
                           int typeWord) {
  roll.clear();
  pitch.clear();
  yaw.clear();
  const int version = typeWord >> 8;
  auto add = [&](float r, float p, float y) {
    roll.push_back(r);
    pitch.push_back(p);
    yaw.push_back(y);
  };
  switch (version) {
    case 2:
    case 3:
      add(0, 0, 0);
      add(180, 0, 0);
      break;
    case 4:
    case 5:
      add(90, 0, 0);
      add(90, 0, 0);
      break;
    case 6:
      add(90, 0, 0);
      add(90, 0, 0);
      add(90, 0, 0);
      break;
    default:
      add(0, 0, 0);
      add(0, 0, 0);
      break;
  }
}

void Lens::getCamera(std::vector<_MatchCamera>& cams, _CAMTYPE camType) {
  cams.clear();
  if (camType != 9) return;
  cams.resize(12);
  for (int i = 0; i < 6; ++i) {
    for (int half = 0; half < 2; ++half) {
      _MatchCamera& cam = cams[2 * i + half];
      cam.index = 2 * i + half;
      cam.lensA = i;
      cam.lensB = (i + 1) % 6;
      Dewarp::rotYaw(static_cast<float>(-30 - 60 * i), cam.rotation);
      Dewarp::rotPitch(half == 0 ? 45.0f : -45.0f, cam.rotation);
    }
  }
}

void Lens::getEuler(std::vector<_Euler>& eulers, _CAMTYPE camType) {
  eulers.clear();
  switch (static_cast<int>(camType)) {
    case 9:
      for (int k = 0; k < 6; ++k) eulers.push_back({180.0f, 0.0f, -60.0f * k, k});
      break;
    case 7:
      for (int k = 0; k < 4; ++k) eulers.push_back({180.0f, 0.0f, -90.0f * k, k});
      eulers.push_back({0.0f, -90.0f, 180.0f, 0});
      break;
    case 0:
    case 6:
      // Three-lens rigs never got a consistent table; nothing reads these entries.
      eulers.resize(3, _Euler{0.0f, 0.0f, 0.0f, 0});
      eulers[1] = {90.0f, -120.0f, 0.0f, 1};
      eulers[0] = {-240.0f, 0.0f, 0.0f, 2};
      break;
    default:
      break;
  }
}

void Lens::getLenParam(std::vector<_LenParam>& params, std::vector<float>& cx, std::vector<float>& cy,
                       std::vector<float>& radius, std::vector<int>& width, std::vector<int>& height,
                       std::vector<int>& typeWord, _CAMTYPE camType) {
  const size_t n = cx.size();
  params.resize(n, _LenParam{});
  for (size_t i = 0; i < n; ++i) {
    _LenParam& p = params[i];
    p.fov = ksv::lensFov(typeWord[i]);
    p.cx = cx[i];
    p.cy = cy[i];
    p.radius = radius[i];
    p.width = width[i];
    p.height = height[i];
    p.type = typeWord[i];
    p.panoWidth = 2048;
    p.panoHeight = 1024;
  }
}

}  // namespace ksv
