/*
 * Checks the library's Vector3d, Matrix3x3d, Matrix4x4d and Quaternion types against Eigen, using
 * fixed cases and inputs from seeded std::mt19937 generators so every run sees the same numbers.
 * The toEigen helpers copy each type into its Eigen counterpart, and expectSameRotation compares
 * quaternions up to sign. The tests cover arithmetic whose output aliases an input, Euler-angle
 * and matrix conversions in both directions, and zero or singular inputs, where outputs must stay
 * untouched or zero rather than NaN. They end with the exact text printed by toString.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <eigen3/Eigen/Dense>
#include <eigen3/Eigen/Geometry>
#include <random>
#include <vector>

#include "Matrix3x3d.h"
#include "Matrix4x4d.h"
#include "Quaternion.h"
#include "Vector3d.h"

namespace {

using ksv::Matrix3x3d;
using ksv::Matrix4x4d;
using ksv::Quaternion;
using ksv::Vector3d;

// Used to wrap expected Euler angles into (-pi, pi] and to turn degrees into radians for Eigen.
constexpr double kPi = 3.14159265358979323846;

// Reads m as row-major: element (i, j) sits at index 3*i + j, so m[5] is row 1, column 2; the
// element-access test relies on this when it expects set(2, 0) to land in m[6].
Eigen::Matrix3d toEigen(const Matrix3x3d& m) {
  Eigen::Matrix3d e;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) e(i, j) = m.m[3 * i + j];
  return e;
}

// Same row-major reading with four columns: element (i, j) sits at index 4*i + j, so m[3] is the
// last entry of the first row.
Eigen::Matrix4d toEigen(const Matrix4x4d& m) {
  Eigen::Matrix4d e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = m.m[4 * i + j];
  return e;
}

// Eigen's constructor takes w first, while these quaternions store and print x, y, z, w, so the
// argument order is swapped on purpose.
Eigen::Quaterniond toEigen(const Quaternion& q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z); }

// Entries are uniform in [-2, 2), so a random matrix is almost surely invertible, which the
// inverse checks assert.
Matrix3x3d randomMatrix3(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-2, 2);
  Matrix3x3d m;
  for (double& e : m.m) e = u(rng);
  return m;
}

// Four independent standard normals, once normalized, give a rotation drawn uniformly over all
// rotations.
Quaternion randomUnitQuaternion(std::mt19937& rng) {
  std::normal_distribution<double> n;
  Quaternion q(n(rng), n(rng), n(rng), n(rng));
  q.normalize();
  return q;
}

// q and -q are the same rotation.
void expectSameRotation(const Quaternion& got, const Eigen::Quaterniond& want, double tol) {
  // The sign of the 4D dot product chooses which of want and -want to compare with; for example,
  // got (0,0,0,-1) against the identity gives a dot of -1, so got is compared with (0,0,0,-1) and
  // passes.
  const double sign =
      (got.x * want.x() + got.y * want.y() + got.z * want.z() + got.w * want.w()) < 0 ? -1 : 1;
  EXPECT_NEAR(got.x, sign * want.x(), tol);
  EXPECT_NEAR(got.y, sign * want.y(), tol);
  EXPECT_NEAR(got.z, sign * want.z(), tol);
  EXPECT_NEAR(got.w, sign * want.w(), tol);
}

// ---------------------------------------------------------------------------------------------
// Vector3d

TEST(Vector3d, ComponentsLargestAxisAndOrtho) {
  Vector3d v;
  // Indices 5 and -1 lie outside 0..2; the expectations show that any index other than 0 or 1
  // writes z.
  for (int i : {0, 1, 2, 5, -1}) {
    v.setZero();
    v.setComponent(i, 7);
    EXPECT_EQ(v.x, i == 0 ? 7 : 0) << i;
    EXPECT_EQ(v.y, i == 1 ? 7 : 0) << i;
    EXPECT_EQ(v.z, i != 0 && i != 1 ? 7 : 0) << i;
  }

  struct Case {
    Vector3d v;
    int largest;
  };
  // Ties go to the higher axis: (1,1,0) gives 1, (1,0,1) and (1,-1,-1) give 2, and the zero vector
  // gives 2.
  const Case cases[] = {{{1, 1, 0}, 1},  {{1, 0, 1}, 2},   {{2, 1, 1}, 0}, {{-3, 2, -1}, 0},
                        {{0, -4, 1}, 1}, {{1, -1, -1}, 2}, {{0, 0, 0}, 2}, {{0.5, -0.1, 3}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.toString());
    EXPECT_EQ(Vector3d::largestAbsComponent(&c.v), c.largest);
    Vector3d o;
    Vector3d::ortho(&c.v, &o);
    // A zero vector has nothing to be orthogonal to; any other input must give a unit vector with
    // zero dot product.
    if (c.v.length() == 0) {
      EXPECT_EQ(o.length(), 0);  // nothing to be orthogonal to: stays zero
    } else {
      EXPECT_NEAR(o.length(), 1, 1e-12);
      EXPECT_NEAR(Vector3d::dot(&o, &c.v), 0, 1e-12);
    }
  }
  // For the x axis the exact result (0, -1, 0) is required, not just any orthogonal unit vector.
  const Vector3d e(1, 0, 0), wantOrtho(0, -1, 0);
  Vector3d o;
  Vector3d::ortho(&e, &o);
  EXPECT_TRUE(o.sameValues(&wantOrtho));
}

TEST(Vector3d, ArithmeticAgainstEigenWithAliasedOutputs) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int i = 0; i < 20; ++i) {
    Vector3d a(u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng));
    const Eigen::Vector3d ea(a.x, a.y, a.z), eb(b.x, b.y, b.z);
    EXPECT_NEAR(Vector3d::dot(&a, &b), ea.dot(eb), 1e-12);
    EXPECT_NEAR(a.length(), ea.norm(), 1e-12);
    Vector3d c(&a);
    // The output is also the first input, so the result is correct only if both inputs are read
    // before c is written.
    Vector3d::cross(&c, &b, &c);  // output aliases an input
    const Eigen::Vector3d ec = ea.cross(eb);
    EXPECT_NEAR(c.x, ec.x(), 1e-12);
    EXPECT_NEAR(c.y, ec.y(), 1e-12);
    EXPECT_NEAR(c.z, ec.z(), 1e-12);
    Vector3d s(&a);
    // Adding b and then subtracting it through the same aliased output must return a to within
    // rounding.
    Vector3d::add(&s, &b, &s);
    Vector3d::sub(&s, &b, &s);
    EXPECT_NEAR(s.x, a.x, 1e-12);
    EXPECT_NEAR(s.z, a.z, 1e-12);
    s.normalize();
    EXPECT_NEAR(s.x, ea.normalized().x(), 1e-12);
  }
  // Normalizing a zero vector must leave zeros rather than dividing by a zero length.
  Vector3d zero;
  zero.normalize();
  EXPECT_EQ(zero.x, 0);
  EXPECT_EQ(zero.y, 0);
  EXPECT_EQ(zero.z, 0);
}

// ---------------------------------------------------------------------------------------------
// Matrix3x3d

TEST(Matrix3x3d, ProductsDeterminantAndInverseAgainstEigen) {
  std::mt19937 rng(5);
  for (int i = 0; i < 20; ++i) {
    Matrix3x3d a = randomMatrix3(rng), b = randomMatrix3(rng);
    const Eigen::Matrix3d ea = toEigen(a), eb = toEigen(b);
    Matrix3x3d p;
    // mult(&a, &b, &p) computes a * b in that order, as the Eigen product shows.
    Matrix3x3d::mult(&a, &b, &p);
    EXPECT_LT((toEigen(p) - ea * eb).cwiseAbs().maxCoeff(), 1e-12);

    Vector3d v(0.3, -1.2, 2.5), mv;
    Matrix3x3d::mult(&a, &v, &mv);
    const Eigen::Vector3d ev = ea * Eigen::Vector3d(0.3, -1.2, 2.5);
    EXPECT_NEAR(mv.x, ev.x(), 1e-12);
    EXPECT_NEAR(mv.y, ev.y(), 1e-12);
    EXPECT_NEAR(mv.z, ev.z(), 1e-12);

    EXPECT_NEAR(a.determinant(), ea.determinant(), 1e-12);
    Matrix3x3d inv(&a);
    // The tolerance scales with the inverse's largest entry, because a nearly singular random
    // matrix has large inverse entries and proportionally larger rounding.
    ASSERT_TRUE(inv.invert(&inv));  // output aliases the matrix itself
    EXPECT_LT((toEigen(inv) - ea.inverse()).cwiseAbs().maxCoeff(), 1e-9 * ea.inverse().cwiseAbs().maxCoeff());

    Matrix3x3d t;
    a.transpose(&t);
    EXPECT_EQ(toEigen(t), ea.transpose());
    // transpose() with no argument works in place; undoing transpose(&t) must give the original
    // exactly, since only entries move.
    t.transpose();
    EXPECT_EQ(toEigen(t), ea);

    Matrix3x3d s;
    // (a + b) - b + a = 2a, and halving gives a back.
    Matrix3x3d::add(&a, &b, &s);
    s.minusEquals(&b);
    s.plusEquals(&a);
    s.scale(0.5);
    EXPECT_LT((toEigen(s) - ea).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(Matrix3x3d, SingularInverseAndElementAccess) {
  // The zero middle row makes the determinant 0, so invert must return false and leave every 9 in
  // out untouched.
  Matrix3x3d zeroRow(1, 2, 3, 0, 0, 0, 4, 5, 6);
  Matrix3x3d out(9, 9, 9, 9, 9, 9, 9, 9, 9);
  EXPECT_FALSE(zeroRow.invert(&out));
  for (double e : out.m) EXPECT_EQ(e, 9);

  Matrix3x3d id = Matrix3x3d::Identity();
  ASSERT_TRUE(id.invert(&out));
  EXPECT_EQ(toEigen(out), Eigen::Matrix3d::Identity());

  Matrix3x3d m(1, 2, 3, 4, 5, 6, 7, 8, 9);
  // Only the diagonal is overwritten; the off-diagonal entries 2, 3, 4, 6, 7, 8 stay.
  m.setSameDiagonal(-1);
  EXPECT_EQ(toEigen(m), (Eigen::Matrix3d() << -1, 2, 3, 4, -1, 6, 7, 8, -1).finished());
  m.set(2, 0, 42);
  EXPECT_EQ(m.get(2, 0), 42);
  EXPECT_EQ(m.m[6], 42);
  Vector3d c;
  // After the diagonal change, column 1 reads (2, -1, 8).
  m.getColumn(1, &c);
  const Vector3d wantColumn(2, -1, 8);
  EXPECT_TRUE(c.sameValues(&wantColumn));
  const Vector3d col(10, 11, 12);
  // setColumn replaces only column 2, so the 42 written at (2, 0) remains.
  m.setColumn(2, &col);
  EXPECT_EQ(toEigen(m), (Eigen::Matrix3d() << -1, 2, 10, 4, -1, 11, 42, 8, 12).finished());
}

TEST(Matrix3x3d, EulerAnglesAgainstEigen) {
  // EulrAngle2Matrix(x, y, z) is Ry(x) * Rx(y) * Rz(z), angles in radians with no degree reduction.
  const double cases[][3] = {{0.3, -0.2, 0.5}, {-2.5, 1.2, 3.0}, {1.0, -1.5, -0.7}, {361, 0.1, -0.4}};
  // The angle 361 shows the inputs are radians with no reduction to degrees.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2]);
    const Vector3d angles(c[0], c[1], c[2]);
    Matrix3x3d m;
    Matrix3x3d::EulrAngle2Matrix(&angles, &m);
    const Eigen::Matrix3d want = (Eigen::AngleAxisd(c[0], Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(c[1], Eigen::Vector3d::UnitX()) *
                                  Eigen::AngleAxisd(c[2], Eigen::Vector3d::UnitZ()))
                                     .toRotationMatrix();
    EXPECT_LT((toEigen(m) - want).cwiseAbs().maxCoeff(), 1e-12);

    // Back to angles: the negated triple, for x and z within (-pi, pi].
    Vector3d back;
    Matrix3x3d::Matrix2eulerAngles(&m, &back);
    // std::remainder wraps into [-pi, pi]: 361 becomes 361 - 57*2pi, about 2.858. y is left as is
    // because every case keeps it within (-pi/2, pi/2).
    const double wx = std::remainder(c[0], 2 * kPi), wz = std::remainder(c[2], 2 * kPi);
    // Matrix2eulerAngles returns the negated triple of the angles that built the matrix.
    EXPECT_NEAR(back.x, -wx, 1e-9);
    EXPECT_NEAR(back.y, -c[1], 1e-9);
    EXPECT_NEAR(back.z, -wz, 1e-9);
  }

  // Within about half a degree of the pole only the combined turn is kept.
  Matrix3x3d nearPole(0.6, 0.8, 0, -0.8, 0.6, 0.99999, 0, 0, 0.1);
  Vector3d a;
  // m[5] = 0.99999 is treated as the sine of y, about 89.74 degrees; near the pole x becomes 0 and
  // z takes the whole turn, atan2(0.8, 0.6), about 0.927 rad.
  Matrix3x3d::Matrix2eulerAngles(&nearPole, &a);
  EXPECT_EQ(a.x, 0);
  EXPECT_NEAR(a.y, std::asin(0.99999), 1e-15);
  EXPECT_NEAR(a.z, std::atan2(0.8, 0.6), 1e-15);

  // A pole matrix rounded a little away from orthonormal holds a sine just past 1 (or -1): the
  // angles stay real, at the pole.
  for (double sine : {1.0000001, -1.0000001}) {
    SCOPED_TRACE(sine);
    // A sine just beyond plus or minus 1 would make asin NaN; y is expected at exactly plus or
    // minus pi/2, with the sign taken from the sine.
    const Matrix3x3d past(0.6, 0.8, 0, -0.8, 0.6, sine, 0, 0, 0);
    Matrix3x3d::Matrix2eulerAngles(&past, &a);
    EXPECT_EQ(a.x, 0);
    EXPECT_DOUBLE_EQ(a.y, std::copysign(kPi / 2, sine));
    EXPECT_NEAR(a.z, std::atan2(0.8, 0.6), 1e-15);
  }
}

// ---------------------------------------------------------------------------------------------
// Matrix4x4d

TEST(Matrix4x4d, ArithmeticAndSinglePrecisionInverse) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int i = 0; i < 10; ++i) {
    Matrix4x4d a, b;
    for (int k = 0; k < 16; ++k) {
      a.m[k] = u(rng);
      b.m[k] = u(rng);
    }
    const Eigen::Matrix4d ea = toEigen(a), eb = toEigen(b);
    Matrix4x4d p;
    Matrix4x4d::mult(&a, &b, &p);
    EXPECT_LT((toEigen(p) - ea * eb).cwiseAbs().maxCoeff(), 1e-12);
    Matrix4x4d::add(&a, &b, &p);
    EXPECT_LT((toEigen(p) - (ea + eb)).cwiseAbs().maxCoeff(), 1e-12);

    const Vector3d v(1.5, -0.5, 2);
    Vector3d mv;
    // Only the upper-left 3x3 block acts on the vector; the fourth row and column add nothing, as
    // the expected value shows.
    Matrix4x4d::mult(&a, &v, &mv);
    const Eigen::Vector3d ev = ea.topLeftCorner<3, 3>() * Eigen::Vector3d(1.5, -0.5, 2);
    EXPECT_NEAR(mv.x, ev.x(), 1e-12);
    EXPECT_NEAR(mv.y, ev.y(), 1e-12);
    EXPECT_NEAR(mv.z, ev.z(), 1e-12);

    Matrix4x4d inv;
    ASSERT_TRUE(a.invert(&inv));
    // The inverse is computed in single precision, so the expected value inverts the matrix
    // rounded to float and the tolerance is 1e-4 of its largest entry.
    const Eigen::Matrix4d want = ea.cast<float>().cast<double>().inverse();
    EXPECT_LT((toEigen(inv) - want).cwiseAbs().maxCoeff(), 1e-4 * want.cwiseAbs().maxCoeff());

    Matrix4x4d t;
    a.transpose(&t);
    EXPECT_EQ(toEigen(t), ea.transpose());
    t.transposeM();
    EXPECT_EQ(toEigen(t), ea);

    // Translation: the last row becomes (x, y, z, 1) times the matrix; the other rows are kept.
    Matrix4x4d tr;
    // Row 3 becomes (x, y, z, 1) * a; with a equal to the identity it would read (0.25, -2, 3.5,
    // 1).
    tr.translateM(&tr, &a, 0.25f, -2.0f, 3.5f);
    Eigen::Matrix4d wantTr = ea;
    wantTr.row(3) = Eigen::RowVector4d(0.25, -2.0, 3.5, 1.0) * ea;
    EXPECT_LT((toEigen(tr) - wantTr).cwiseAbs().maxCoeff(), 1e-12);
    // The in-place overload must give the same matrix as the out-of-place one.
    Matrix4x4d inPlace(&a);
    inPlace.translateM(0.25f, -2.0f, 3.5f);
    EXPECT_LT((toEigen(inPlace) - wantTr).cwiseAbs().maxCoeff(), 1e-12);
  }

  Matrix4x4d tiny, out;
  // The determinant is 1e-52, below the smallest float subnormal (about 1.4e-45), so it rounds to
  // 0 in single precision.
  tiny.setSameDiagonal(1e-13);
  out.setSameDiagonal(5);
  EXPECT_FALSE(tiny.invert(&out));  // the float determinant underflows to 0
  EXPECT_EQ(toEigen(out), 5 * Eigen::Matrix4d::Identity());

  Matrix4x4d d;
  d.setSameDiagonal(2);
  EXPECT_EQ(toEigen(d), 2 * Eigen::Matrix4d::Identity());
  // setIdentity must overwrite every entry, not only the diagonal.
  for (double& e : d.m) e = 7;
  d.setIdentity();
  EXPECT_EQ(toEigen(d), Eigen::Matrix4d::Identity());
}

TEST(Matrix4x4d, RotationsAgainstEigen) {
  // Angles are float degrees giving Rx * Ry * Rz; the 3e-7 tolerance allows for float rounding.
  // The case (90, 90, 0) sits at the pole, and (0, 0, 0) must give the identity.
  const float degrees[][3] = {{30, -45, 60}, {-120, 10, 170}, {90, 90, 0}, {0, 0, 0}};
  for (const auto& a : degrees) {
    SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
    Matrix4x4d m;
    // Filling with 9 shows that every entry, including the fourth row and column, is written.
    for (double& e : m.m) e = 9;
    Matrix4x4d::setRotateEulerM(&m, a[0], a[1], a[2]);
    Eigen::Matrix4d want = Eigen::Matrix4d::Identity();
    want.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(a[0] * kPi / 180, Eigen::Vector3d::UnitX()) *
                                  Eigen::AngleAxisd(a[1] * kPi / 180, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(a[2] * kPi / 180, Eigen::Vector3d::UnitZ()))
                                     .toRotationMatrix();
    EXPECT_LT((toEigen(m) - want).cwiseAbs().maxCoeff(), 3e-7);
  }

  std::mt19937 rng(21);
  for (int i = 0; i < 10; ++i) {
    Quaternion q = randomUnitQuaternion(rng);
    // w is not passed, so the expected rotation uses the sign of q with non-negative w.
    if (q.w < 0) q.set(-q.x, -q.y, -q.z, -q.w);  // only the vector part is passed
    Matrix4x4d m;
    for (double& e : m.m) e = 9;
    Matrix4x4d::getRotationMatrixFromVector(&m, Vector3d(q.x, q.y, q.z));
    Eigen::Matrix4d want = Eigen::Matrix4d::Identity();
    want.topLeftCorner<3, 3>() = toEigen(q).toRotationMatrix();
    EXPECT_LT((toEigen(m) - want).cwiseAbs().maxCoeff(), 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------
// Quaternion

TEST(Quaternion, EulerTriplesAgainstEigen) {
  // (about Y, about Z, about X) is qZ(v.y) * qY(v.x) * qX(v.z).
  const double cases[][3] = {
      {0.3, -0.2, 0.5}, {-1.2, 2.9, -3.0}, {1.5, 0.4, 0.2}, {0, 0, 0}, {-0.7, -2.2, 1.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2]);
    const Vector3d v(c[0], c[1], c[2]);
    Quaternion q;
    // EulrAngle2Quat reads v.x as the turn about Y, v.y about Z and v.z about X, matching the
    // Eigen product below.
    Quaternion::EulrAngle2Quat(&v, &q);
    const Eigen::Quaterniond want = Eigen::AngleAxisd(c[1], Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(c[0], Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(c[2], Eigen::Vector3d::UnitX());
    expectSameRotation(q, want, 1e-12);
    Vector3d back;
    // Each case keeps x within (-pi/2, pi/2) and the other two angles within (-pi, pi], so the
    // round trip returns the same triple.
    Quaternion::Quat2EulrAngle(&q, &back);
    EXPECT_NEAR(back.x, c[0], 1e-9);
    EXPECT_NEAR(back.y, c[1], 1e-9);
    EXPECT_NEAR(back.z, c[2], 1e-9);
  }

  // A quaternion a little longer than 1 at the pole still gives a real angle.
  const Quaternion longer(0, 0.7072, 0, 0.7072);
  Vector3d a;
  // 2 * 0.7072 * 0.7072 is about 1.00025, just past 1; the angle must still come out as exactly
  // pi/2.
  Quaternion::Quat2EulrAngle(&longer, &a);
  EXPECT_DOUBLE_EQ(a.x, kPi / 2);
}

TEST(Quaternion, MatrixConversionsAgainstEigen) {
  std::mt19937 rng(17);
  // Fixed cases are the identity, half turns about each axis, and a quaternion with negative w.
  std::vector<Quaternion> qs = {{0, 0, 0, 1},     {1, 0, 0, 0},      {0, 1, 0, 0},         {0, 0, 1, 0},
                                {0.6, 0, 0, 0.8}, {0, -0.8, 0.6, 0}, {0.5, 0.5, 0.5, -0.5}};
  for (int i = 0; i < 20; ++i) qs.push_back(randomUnitQuaternion(rng));
  for (const Quaternion& q : qs) {
    SCOPED_TRACE(q.toString());
    Matrix3x3d m;
    Quaternion::Quat2Matrix(&q, &m);
    // The transpose of the rotation matrix.
    EXPECT_LT((toEigen(m) - toEigen(q).toRotationMatrix().transpose()).cwiseAbs().maxCoeff(), 1e-12);
    Quaternion back;
    Quaternion::Matrix2Quat(&m, &back);
    // When w is at least 0.5, the recovered quaternion must match component by component, sign
    // included; below that only the rotation must agree.
    if (q.w >= 0.5) {
      EXPECT_NEAR(back.x, q.x, 1e-12);
      EXPECT_NEAR(back.y, q.y, 1e-12);
      EXPECT_NEAR(back.z, q.z, 1e-12);
      EXPECT_NEAR(back.w, q.w, 1e-12);
    } else {
      expectSameRotation(back, toEigen(q), 1e-12);
    }
    // Gravity: minus world Z in the rotated frame.
    Vector3d g;
    Quaternion::quat_2_gravity(q, g);
    // Gravity is the negated third row of Eigen's rotation matrix.
    const Eigen::Vector3d wantG = -toEigen(q).toRotationMatrix().row(2).transpose();
    EXPECT_NEAR(g.x, wantG.x(), 1e-12);
    EXPECT_NEAR(g.y, wantG.y(), 1e-12);
    EXPECT_NEAR(g.z, wantG.z(), 1e-12);
  }

  Vector3d g(5, 5, 5);
  // g starts at (5, 5, 5) to show that it is overwritten; the expected length is 0, with no NaN.
  Quaternion::quat_2_gravity(Quaternion(0, 0, 0.5, 0.5), g);  // zero-length result stays zero
  EXPECT_EQ(g.length(), 0);
}

TEST(Quaternion, ProductConjugateAndInverseAgainstEigen) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int i = 0; i < 20; ++i) {
    // The components are not normalized, so the product and inverse are tested on general
    // quaternions.
    const Quaternion a(u(rng), u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng), u(rng));
    const Quaternion p = Quaternion::mult(a, b);
    const Eigen::Quaterniond ep = toEigen(a) * toEigen(b);
    EXPECT_NEAR(p.x, ep.x(), 1e-12);
    EXPECT_NEAR(p.y, ep.y(), 1e-12);
    EXPECT_NEAR(p.z, ep.z(), 1e-12);
    EXPECT_NEAR(p.w, ep.w(), 1e-12);

    Quaternion c(&a);
    Quaternion::conjugate(&c);
    // Exact equality holds because the conjugate only negates x, y and z.
    EXPECT_EQ(toEigen(c).coeffs(), toEigen(a).conjugate().coeffs());

    // Not of unit length: the inverse divides by the squared norm.
    Quaternion inv(&a);
    ASSERT_TRUE(Quaternion::invert(&inv));
    const Eigen::Quaterniond ei = toEigen(a).inverse();
    EXPECT_NEAR(inv.x, ei.x(), 1e-12);
    EXPECT_NEAR(inv.y, ei.y(), 1e-12);
    EXPECT_NEAR(inv.z, ei.z(), 1e-12);
    EXPECT_NEAR(inv.w, ei.w(), 1e-12);
    // a times its inverse must give (0, 0, 0, 1).
    const Quaternion one = Quaternion::mult(a, inv);
    EXPECT_NEAR(one.w, 1, 1e-12);
    EXPECT_NEAR(std::abs(one.x) + std::abs(one.y) + std::abs(one.z), 0, 1e-12);
  }

  Quaternion zero;
  // A zero quaternion cannot be inverted: invert returns false and leaves it zero.
  EXPECT_FALSE(Quaternion::invert(&zero));
  EXPECT_EQ(zero.x, 0);
  EXPECT_EQ(zero.w, 0);
  zero.normalize();  // stays zero rather than turning into NaN
  EXPECT_EQ(zero.x, 0);
  EXPECT_EQ(zero.y, 0);
  EXPECT_EQ(zero.z, 0);
  EXPECT_EQ(zero.w, 0);
}

TEST(Quaternion, AxisAngleAgainstEigen) {
  // A unit axis gives the rotation by the angle about it.
  const struct {
    float angle;
    Vector3d axis;
  } cases[] = {{0.7f, {0, 0, 1}}, {-2.0f, {0.6, 0, -0.8}}, {3.0f, {0, 1, 0}}, {0, {1, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.angle << " " << c.axis.toString());
    Quaternion q;
    Quaternion::AxisAngle2Quat(c.angle, &c.axis, &q);
    const Eigen::Quaterniond want(Eigen::AngleAxisd(c.angle, Eigen::Vector3d(c.axis.x, c.axis.y, c.axis.z)));
    expectSameRotation(q, want, 1e-7);  // the sine is rounded to float
  }
  // Any other axis is scaled by sin(angle / 2) as it is and the result brought to unit length, so the
  // turn is not the given angle: (2, 0, 0) at 90 degrees gives (2 s, 0, 0, c) / |.|.
  const Vector3d longAxis(2, 0, 0);
  Quaternion q;
  Quaternion::AxisAngle2Quat(static_cast<float>(kPi / 2), &longAxis, &q);
  // s = sin 45 deg = cos 45 deg, about 0.7071, and n = sqrt(2.5), about 1.581, so x is about 0.894
  // and w about 0.447: a turn of about 126.9 degrees instead of 90.
  const double s = std::sqrt(0.5), n = std::sqrt(4 * s * s + s * s);
  EXPECT_NEAR(q.x, 2 * s / n, 1e-7);
  EXPECT_EQ(q.y, 0);
  EXPECT_EQ(q.z, 0);
  EXPECT_NEAR(q.w, s / n, 1e-7);
  EXPECT_NEAR(q.length(), 1, 1e-12);
}

TEST(Quaternion, SlerpAgainstEigen) {
  std::mt19937 rng(29);
  for (int i = 0; i < 30; ++i) {
    const Quaternion a = randomUnitQuaternion(rng), b = randomUnitQuaternion(rng);
    for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      SCOPED_TRACE(testing::Message() << "pair " << i << " t " << t);
      Quaternion r(&a);
      Quaternion::slerp(r, b, t);
      // The fast form runs in single precision.
      const double tol = (t == 0.0 || t == 0.5 || t == 1.0) ? 1e-6 : 2e-5;
      expectSameRotation(r, toEigen(a).slerp(t, toEigen(b)), tol);
    }
  }
  // End points exactly: b at 1, a (or -a on the far side) at 0.
  const Quaternion a(0.5, -0.5, 0.5, 0.5), b(0, 0, -0.6, -0.8);
  Quaternion r(&a);
  // At t = 1 the result is b itself, not -b.
  Quaternion::slerp(r, b, 1.0);
  EXPECT_NEAR(r.z, -0.6, 1e-6);
  EXPECT_NEAR(r.w, -0.8, 1e-6);
  r = a;
  Quaternion::slerp(r, b, 0.0);  // a . b = -0.7 < 0: the same rotation as a, negated
  EXPECT_NEAR(r.x, -0.5, 1e-6);
  EXPECT_NEAR(r.w, -0.5, 1e-6);
  r = a;
  // Identical end points, with zero angle between them, must still give a.
  Quaternion::slerp(r, a, 0.5);
  EXPECT_NEAR(r.x, a.x, 1e-6);
  EXPECT_NEAR(r.y, a.y, 1e-6);
  EXPECT_NEAR(r.z, a.z, 1e-6);
  EXPECT_NEAR(r.w, a.w, 1e-6);
}

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(RotationTypesText, ToStringFormats) {
  // Values print with six decimals. Vector3d and Matrix3x3d separate them with '_', Matrix4x4d and
  // Quaternion with ','. -9.0000006 rounds to -9.000001.
  EXPECT_EQ(Vector3d(1, -2.5, 1.0 / 3).toString(), "Vector3d(x,y,z) = {1.000000_-2.500000_0.333333}\n");
  EXPECT_EQ(Matrix3x3d(1, 2, 3, 4, 5, 6, 7, 8, -9.0000006).toString(),
            "Matrix3x3d = {\n1.000000_2.000000_3.000000\n4.000000_5.000000_6.000000\n"
            "7.000000_8.000000_-9.000001\n}\n");
  Matrix4x4d m;
  m.setIdentity();
  // m[3] is row 0, column 3, so 0.5 appears at the end of the first printed row; note the
  // "Matrix4X4d" spelling and the brace closing the last row.
  m.m[3] = 0.5;
  EXPECT_EQ(m.toString(),
            "Matrix4X4d = {\n1.000000,0.000000,0.000000,0.500000\n0.000000,1.000000,0.000000,0.000000\n"
            "0.000000,0.000000,1.000000,0.000000\n0.000000,0.000000,0.000000,1.000000}\n");
  EXPECT_EQ(Quaternion(0, 0.25, -1, 1e7).toString(),
            "Quaternion(x,y,z,w) = {0.000000,0.250000,-1.000000,10000000.000000}\n");
  // Huge values are printed in full, not cut off.
  EXPECT_EQ(Vector3d(1e300, 0, 0).toString().size(),
            std::string("Vector3d(x,y,z) = {_0.000000_0.000000}\n").size() + 301 + 7);
}

}  // namespace
