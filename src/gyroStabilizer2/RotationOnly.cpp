/*
 * Rotation helpers on Eigen types and rotation-only alignment of corresponding directions. rot
 * builds a rotation from a unit axis, a cosine and a sine, and so3FromTwoVecN, so3FromMu and
 * RemoveYawRotations are built on it. arun turns a 3x3 correlation matrix into the best rotation
 * through an SVD. The rotationOnly and twopt variants differ only in how they form that matrix.
 * RotationOnlyRansac repeatedly solves from two drawn correspondences, counts those within the
 * threshold and keeps the model with the largest count; ksv::rand supplies its draws.
 */
#include "RotationOnly.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace ksv {

namespace {

// R = c I + (1 - c) n n^T + s [n]x, which is a rotation only when n is a unit vector and c^2 + s^2
// = 1. Example: n = z, c = 0, s = 1 turns x into y.
Eigen::Matrix3d rot(const Eigen::Vector3d& n, double c, double s) {
  Eigen::Matrix3d cross;
  toCrossMatrix(n, cross);
  return c * Eigen::Matrix3d::Identity() + (1 - c) * n * n.transpose() + s * cross;
}

}  // namespace

// Fills M so that M * u equals v x u.
void toCrossMatrix(const Eigen::Vector3d& v, Eigen::Matrix3d& M) {
  M << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
}

// A zero-length input stays unnormalised; its cross product and dot product are then 0, so the
// result is the identity. Parallel inputs also give the identity. Opposite inputs give a half turn
// about an axis perpendicular to a.
void so3FromTwoVecN(const Eigen::Vector3d& a0, const Eigen::Vector3d& b0, Eigen::Matrix3d& R) {
  Eigen::Vector3d a = a0, b = b0;
  if (a.squaredNorm() > 0) a.normalize();
  if (b.squaredNorm() > 0) b.normalize();
  const double c = a.dot(b);
  // Rounding can carry the dot product of two unit vectors just past 1.
  const double theta = std::acos(std::clamp(c, -1.0, 1.0));
  Eigen::Vector3d n = a.cross(b);
  const double len = n.norm();
  if (!(len == 0)) {
    if (n.squaredNorm() > 0) n.normalize();
    R = rot(n, std::cos(theta), std::sin(theta));
    return;
  }
  if (c >= 0) {
    R.setIdentity();
    return;
  }
  // The helper axis e is never the axis of a's largest component, so e x a stays well away from
  // zero.
  const double ax = std::fabs(a.x()), ay = std::fabs(a.y()), az = std::fabs(a.z());
  Eigen::Vector3d e;
  if (ax > ay) {
    e = ax > az ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitY();
  } else {
    e = ay > az ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
  }
  n = e.cross(a);
  if (n.squaredNorm() > 0) n.normalize();
  R = rot(n, -1, 1.2246467991473532e-16);
}

// The axis is w / |w| and the angle is |w|; a zero vector gives the identity.
void so3FromMu(const Eigen::Vector3d& w, Eigen::Matrix3d& R) {
  const double theta = w.norm();
  if (theta > 0) {
    R = rot(w / theta, std::cos(theta), std::sin(theta));
  } else {
    R.setIdentity();
  }
}

// h = M^T d; its yaw is taken in single precision and moved into [0, 2 pi), and out = M * Rz(yaw -
// pi). Example: h along -x gives yaw pi and psi 0, so out equals M.
void RemoveYawRotations(const Eigen::Matrix3d& M, const Eigen::Vector3d& d, Eigen::Matrix3d& out) {
  const Eigen::Vector3d h = M.transpose() * d;
  double yaw = std::atan2(static_cast<float>(h.y()), static_cast<float>(h.x()));
  if (yaw < 0) yaw += 2 * M_PI;
  const double psi = yaw - M_PI;
  Eigen::Matrix3d Rz = Eigen::Matrix3d::Identity();
  // The sign of psi goes into the axis, so rot always receives a non-negative angle.
  if (psi != 0)
    Rz = rot(Eigen::Vector3d(0, 0, psi > 0 ? 1 : -1), std::cos(std::fabs(psi)), std::sin(std::fabs(psi)));
  out = M * Rz;
}

// Type 0 cycles a to (y, z, x) and b to (-y, -z, 1 - x). It keeps only the diagonals of M1 and M2,
// cycled the same way. Every other type zeroes a, M1 and M2 and sets b to (0, 0, 1).
void AlignGyroParams(Eigen::Vector3d& a, Eigen::Vector3d& b, Eigen::Matrix3d& M1, Eigen::Matrix3d& M2,
                     Stabilizer::GYROTYPE type) {
  if (type == 0) {
    a = Eigen::Vector3d(a.y(), a.z(), a.x());
    b = Eigen::Vector3d(-b.y(), -b.z(), 1 - b.x());
    const Eigen::Vector3d d1(M1(1, 1), M1(2, 2), M1(0, 0));
    const Eigen::Vector3d d2(M2(1, 1), M2(2, 2), M2(0, 0));
    M1 = d1.asDiagonal();
    M2 = d2.asDiagonal();
  } else {
    a.setZero();
    b = Eigen::Vector3d(0, 0, 1);
    M1.setZero();
    M2.setZero();
  }
}

// With H = sum of f2 f1^T and H = U S V^T, R = V U^T maximises the sum of f1 . R f2. On a
// reflection, the column paired with the smallest singular value is negated; Eigen's SVD sorts
// that value last.
Eigen::Matrix3d arun(const Eigen::MatrixXd& H) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d V = svd.matrixV();
  const Eigen::Matrix3d U = svd.matrixU();
  Eigen::Matrix3d R = V * U.transpose();
  if (R.determinant() < 0) {
    V.col(2) = -V.col(2);
    R = V * U.transpose();
  }
  return R;
}

// Indices that repeat in idx weigh twice, both in the centroids and in H.
Eigen::Matrix3d rotationOnly(const Vectors3d& f1, const Vectors3d& f2, const std::vector<int>& idx) {
  Eigen::Vector3d c1 = Eigen::Vector3d::Zero(), c2 = Eigen::Vector3d::Zero();
  for (int i : idx) {
    c1 += f1[i];
    c2 += f2[i];
  }
  if (!idx.empty()) {
    c1 /= static_cast<double>(idx.size());
    c2 /= static_cast<double>(idx.size());
  }
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, 3);
  for (int i : idx) H += (f2[i] - c2) * (f1[i] - c1).transpose();
  return arun(H);
}

// No centroids are removed, which suits directions measured from a common origin.
Eigen::Matrix3d centredRotationOnly(const Vectors3d& f1, const Vectors3d& f2, const std::vector<int>& idx) {
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, 3);
  for (int i : idx) H += f2[i] * f1[i].transpose();
  return arun(H);
}

Eigen::Matrix3d twopt_centredRotationOnly(const Vectors3d& f1, const Vectors3d& f2, int i, int j) {
  Eigen::MatrixXd H = f2[i] * f1[i].transpose() + f2[j] * f1[j].transpose();
  return arun(H);
}

Eigen::Matrix3d twopt_rotationOnly(const Vectors3d& f1, const Vectors3d& f2, int i, int j) {
  // Each centre is the pair's sum over 3, as the filter's user-observation path has always used it.
  const Eigen::Vector3d c1 = (f1[i] + f1[j]) / 3.0;
  const Eigen::Vector3d c2 = (f2[i] + f2[j]) / 3.0;
  Eigen::MatrixXd H = (f2[i] - c2) * (f1[i] - c1).transpose() + (f2[j] - c2) * (f1[j] - c1).transpose();
  return arun(H);
}

// Appends to out without clearing it. For unit vectors the value is 1 - cos(angle): 0 for a match,
// 1 at 90 degrees, 2 when opposite.
void getSelectedDistancesToModel(const Eigen::Matrix3d& R, const Vectors3d& f1, const Vectors3d& f2,
                                 const std::vector<int>& idx, std::vector<double>& out) {
  for (int i : idx) out.push_back(1.0 - f1[i].dot(R * f2[i]));
}

bool RotationOnlyRansac(const Vectors3d& f1, const Vectors3d& f2, Eigen::Matrix3d& R,
                        std::vector<int>& inliers, double threshold, int maxIterations, int centre) {
  inliers.clear();
  // Only the first min(|f1|, |f2|) pairs take part.
  const int n = static_cast<int>(std::min(f1.size(), f2.size()));
  if (n < 2) return false;
  ksv::rand random;
  std::vector<int> work(n);
  for (int i = 0; i < n; ++i) work[i] = i;
  auto solve = centre != 0 ? twopt_rotationOnly : twopt_centredRotationOnly;
  auto distance = [&](const Eigen::Matrix3d& model, int i) { return 1.0 - f1[i].dot(model * f2[i]); };

  double k = 1.0;
  int best = 0;
  int i = 0;
  Eigen::Matrix3d kept;
  // k is the required number of draws, recomputed as -4.605170185988091 / log(1 - w^2) whenever a
  // better model appears. Example: w = 0.5 gives p = 0.75 and k of about 16. At most maxIterations
  // + 1 models are drawn.
  while (k > i) {
    std::swap(work[0], work[random() % n]);
    // The second index is drawn from slots 1 to n - 1, so the pair never repeats a correspondence.
    std::swap(work[1], work[(random() % (n - 1)) + 1]);
    const Eigen::Matrix3d model = solve(f1, f2, work[0], work[1]);
    int count = 0;
    for (int e = 0; e < n; ++e) count += distance(model, e) <= threshold;
    if (count > best) {
      kept = model;
      best = count;
      const double w = static_cast<double>(count) / n;
      // The clamp keeps log(p) finite and non-zero. Example: w = 1 gives k well below 1, so the
      // loop ends after that draw.
      const double p = std::clamp(1.0 - w * w, std::numeric_limits<double>::epsilon(), 0.9999999999999998);
      k = -4.605170185988091 / std::log(p);
    }
    if (i < maxIterations) {
      ++i;
    } else {
      break;
    }
  }
  if (best == 0) return false;
  // Inliers are recounted from the kept model with the same threshold.
  for (int e = 0; e < n; ++e) {
    if (distance(kept, e) <= threshold) inliers.push_back(e);
  }
  R = kept;
  return true;
}

// Two instances created within the same second draw identical sequences.
rand::rand()
    : rand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count())) {}

// The lambda captures its own copy of engine and shares the distribution, so each draw advances
// that copy and not the engine member.
rand::rand(unsigned seed)
    : engine(seed), distribution(std::make_shared<std::uniform_int_distribution<int>>(0, 2147483647)) {
  auto dist = distribution;
  auto eng = engine;
  generatorPtr = std::make_shared<std::function<int()>>([dist, eng]() mutable { return (*dist)(eng); });
}

}  // namespace ksv
