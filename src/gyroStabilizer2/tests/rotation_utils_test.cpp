// Rotation helpers against hand-worked rotations.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "RotationOnly.h"
#include "Utils.h"

using ksv::Matrix3x3d;
using ksv::Vector3d;
using ksv::Stabilizer::GyroData;

namespace {

// Compares the nine elements of m.m in storage order, each to within tol; a tolerance of 0 demands
// exact equality, used only where the result should be exactly the identity.
void expectMatrix(const Matrix3x3d& m, const std::array<double, 9>& want, double tol) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.m[i], want[i], tol) << "element " << i;
}

// Every case starts from the same sample (rate 1,2,3, acceleration 4,5,6, third 7,8,9, time 0.5),
// so each expected pair shows the permutation and signs of one convention: type 0 turns the rate
// into (2,3,1) and the acceleration into (-5,-6,-4). Types 0 and 14 expect the same mapping and 7
// expects none; third.z and time must come through untouched.
TEST(AlignAxes, MapsEachConventionAsTheCameraTableSays) {
  struct Case {
    int type;
    Vector3d rate, acc;
  } cases[] = {
      {0, {2, 3, 1}, {-5, -6, -4}}, {14, {2, 3, 1}, {-5, -6, -4}}, {1, {-3, 1, -2}, {-6, 4, -5}},
      {2, {3, -1, -2}, {-6, 4, 5}}, {3, {-1, -2, 3}, {4, 5, -6}},  {7, {1, 2, 3}, {4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    GyroData s;
    s.rotationRate.set(1, 2, 3);
    s.acceleration.set(4, 5, 6);
    s.third.set(7, 8, 9);
    s.time = 0.5;
    ksv::utils::AlignAxes(s, static_cast<ksv::Stabilizer::GYROTYPE>(c.type));
    EXPECT_TRUE(s.rotationRate.sameValues(&c.rate)) << s.rotationRate.toString();
    EXPECT_TRUE(s.acceleration.sameValues(&c.acc)) << s.acceleration.toString();
    EXPECT_EQ(s.third.z, 9);
    EXPECT_EQ(s.time, 0.5);
  }
}

// With x and -x the two directions do not fix the turning axis, so the opposite case checks only
// what any answer must satisfy: x goes to -x, the determinant is 1, and R times R is the identity.
TEST(RotationUtils, TwoDirections) {
  Matrix3x3d R;
  const Vector3d x(1, 0, 0), y(0, 1, 0), minusX(-1, 0, 0);
  ksv::utils::so3FromTwoVecN(&x, &x, &R);
  expectMatrix(R, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0);
  ksv::utils::so3FromTwoVecN(&x, &y, &R);
  // Turning x onto y is the quarter turn about z, whose rows are (0,-1,0), (1,0,0), (0,0,1).
  expectMatrix(R, {0, -1, 0, 1, 0, 0, 0, 0, 1}, 1e-15);
  ksv::utils::so3FromTwoVecN(&x, &minusX, &R);
  Vector3d turned;
  Matrix3x3d::mult(&R, &x, &turned);
  EXPECT_NEAR(turned.x, -1, 1e-12);
  EXPECT_NEAR(R.determinant(), 1, 1e-12);
  // A half-turn: applying it twice gives the identity.
  Matrix3x3d twice;
  Matrix3x3d::mult(&R, &R, &twice);
  expectMatrix(twice, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12);
}

TEST(RotationUtils, ExponentialAndLogarithm) {
  Matrix3x3d R;
  const Vector3d zero;
  ksv::utils::so3FromMu(&zero, &R);
  expectMatrix(R, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0);
  Vector3d w;
  ksv::utils::muFromSO3(&R, &w);
  EXPECT_EQ(w.length(), 0);

  const Matrix3x3d halfTurn(-1, 0, 0, 0, -1, 0, 0, 0, 1);
  ksv::utils::muFromSO3(&halfTurn, &w);
  EXPECT_NEAR(w.x, 0, 1e-12);
  EXPECT_NEAR(w.y, 0, 1e-12);
  // At pi the turns about +z and -z give the same matrix, so only the magnitude of w.z is fixed.
  EXPECT_NEAR(std::fabs(w.z), M_PI, 1e-12);

  // Round trips across the three small-angle bands and the three logarithm branches.
  for (double angle : {1e-5, 5e-4, 0.3, 1.2, 2.5, 3.0}) {
    SCOPED_TRACE(angle);
    Vector3d axis(0.2, -0.5, 0.8);
    axis.normalize();
    // The unit axis scaled by angle is the rotation vector so3FromMu takes, so the logarithm must
    // return the same vector to 1e-9.
    axis.scale(angle);
    ksv::utils::so3FromMu(&axis, &R);
    EXPECT_NEAR(R.determinant(), 1, 1e-12);
    ksv::utils::muFromSO3(&R, &w);
    EXPECT_NEAR(w.x, axis.x, 1e-9);
    EXPECT_NEAR(w.y, axis.y, 1e-9);
    EXPECT_NEAR(w.z, axis.z, 1e-9);
  }
}

TEST(RotationUtils, CameraBaseAndYaw) {
  const Matrix3x3d quarterX(1, 0, 0, 0, 0, -1, 0, 1, 0);
  Matrix3x3d out;
  ksv::utils::FocusedToCameraBaseRotation(&quarterX, &out);
  // v = (0, -1, 0): yaw 3 pi / 2, tilt pi / 2, so the result is M times the quarter-turn about z.
  expectMatrix(out, {0, -1, 0, 0, 0, -1, 1, 0, 0}, 1e-7);
  Matrix3x3d same(quarterX);
  // The same object as input and output must give the result of the separate call above.
  ksv::utils::FocusedToCameraBaseRotation(&same, &same);
  expectMatrix(same, {0, -1, 0, 0, 0, -1, 1, 0, 0}, 1e-7);

  double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // 390 degrees is one full turn plus 30, so the first row must hold cos and -sin of pi/6, and
  // m[3] sin of pi/6.
  ksv::utils::_rotYaw(390, m);
  EXPECT_NEAR(m[0], std::cos(M_PI / 6), 1e-12);
  EXPECT_NEAR(m[1], -std::sin(M_PI / 6), 1e-12);
  EXPECT_NEAR(m[3], std::sin(M_PI / 6), 1e-12);

  double q[4];
  const Matrix3x3d I = Matrix3x3d::Identity();
  ksv::utils::Matrix2Quaternion(&I, q);
  // The identity has no vector part, so the scalar part, kept in q[3], is exactly 1.
  EXPECT_EQ(q[3], 1);
  EXPECT_EQ(q[0], 0);
}

TEST(RotationUtils, EulerAnglesOfAnAlmostOrthonormalMatrixAreFinite) {
  // m12 lies just above 1, where a plain asin gives NaN; the test expects it to act as 1, giving x
  // = pi/2.
  const Matrix3x3d m(1, 0, 0, 0, 0, 1.0000000001, 0, -1, 0);
  Vector3d angles;
  ksv::utils::Matrix2eulerAngles(&m, &angles);
  EXPECT_TRUE(std::isfinite(angles.x) && std::isfinite(angles.y) && std::isfinite(angles.z));
  EXPECT_NEAR(angles.x, M_PI / 2, 1e-12);
}

TEST(RotationUtils, EulerAnglesOfSingleAxisTurns) {
  // Hand-worked: x is the asin of m12, y the atan2 of (-m02, m22), z of (-m10, m11); at the pole
  // y is 0 and z carries the whole turn from the first row.
  const double t = 0.3, c = std::cos(t), s = std::sin(t);
  struct Case {
    const char* what;
    Matrix3x3d m;
    double x, y, z;
  } cases[] = {
      {"about x", Matrix3x3d(1, 0, 0, 0, c, s, 0, -s, c), t, 0, 0},
      {"about y", Matrix3x3d(c, 0, -s, 0, 1, 0, s, 0, c), 0, t, 0},
      {"about z", Matrix3x3d(c, s, 0, -s, c, 0, 0, 0, 1), 0, 0, t},
      {"pole", Matrix3x3d(c, s, 0, 0, 0, 1, s, -c, 0), M_PI / 2, 0, t},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Vector3d angles;
    ksv::utils::Matrix2eulerAngles(&k.m, &angles);
    EXPECT_NEAR(angles.x, k.x, 1e-12);
    EXPECT_NEAR(angles.y, k.y, 1e-12);
    EXPECT_NEAR(angles.z, k.z, 1e-12);
  }
}

TEST(RotationOnly, TwoDirectionsEigen) {
  Eigen::Matrix3d R;
  ksv::so3FromTwoVecN(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-1, 0, 0), R);
  // The expected diagonal (-1, 1, -1) is the half turn about y.
  EXPECT_NEAR(R(0, 0), -1, 1e-15);
  EXPECT_NEAR(R(1, 1), 1, 1e-15);
  EXPECT_NEAR(R(2, 2), -1, 1e-15);
  // Nearly parallel directions whose dot product rounds past 1 still give a rotation.
  const Eigen::Vector3d a(0.6, 0.8, 1e-9), b(0.6000000000000001, 0.8, 1.1e-9);
  ksv::so3FromTwoVecN(a, b, R);
  EXPECT_TRUE(R.allFinite());
  EXPECT_NEAR(R.determinant(), 1, 1e-9);

  ksv::so3FromMu(Eigen::Vector3d(0, 0, M_PI / 2), R);
  EXPECT_TRUE(R.isApprox((Eigen::Matrix3d() << 0, -1, 0, 1, 0, 0, 0, 0, 1).finished(), 1e-12));
}

TEST(RotationOnly, ArunGivesAProperRotationEvenWhenRankDeficient) {
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, 3);
  H(0, 0) = 1;
  H(1, 1) = 1;
  // H has rank 2, so the singular vectors leave a sign open; the result must be a rotation with
  // determinant +1, never a reflection with -1.
  EXPECT_NEAR(ksv::arun(H).determinant(), 1, 1e-12);
}

TEST(RotationOnly, RansacFindsTheRotationOfExactCorrespondences) {
  const Eigen::Matrix3d truth =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  ksv::Vectors3d f1, f2;
  for (const Eigen::Vector3d& d :
       {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1),
        Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(1, -1, 1)}) {
    f2.push_back(d.normalized());
    // f1 is truth applied to f2, so the rotation sought carries the f2 directions onto the f1
    // directions.
    f1.push_back(truth * d.normalized());
  }
  // Every pair of exact correspondences counts all of them, so the first sample ends the search
  // whatever the draw.
  Eigen::Matrix3d R;
  std::vector<int> inliers;
  ASSERT_TRUE(ksv::RotationOnlyRansac(f1, f2, R, inliers, 1e-9, 50, 0));
  EXPECT_TRUE(R.isApprox(truth, 1e-9));
  EXPECT_EQ(inliers, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(ksv::RotationOnlyRansac(f1, f2, R, inliers, 1e-9, 0, 1));
  // Other values for the last two arguments are held only to a looser 1e-6.
  EXPECT_TRUE(R.isApprox(truth, 1e-6));
  // A single correspondence must be refused.
  EXPECT_FALSE(ksv::RotationOnlyRansac({f1[0]}, {f2[0]}, R, inliers, 1e-9, 5, 0));

  // Fitted on all six exact correspondences, the rotation is the truth without any sampling.
  const auto exact = ksv::rotationOnly(f1, f2, {0, 1, 2, 3, 4, 5});
  EXPECT_TRUE(exact.isApprox(truth, 1e-9));
}

}  // namespace
