#include "Dewarp.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

using Mat = std::array<float, 9>;

constexpr Mat kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

void expectNear(const Mat& got, const Mat& want, float tol = 1e-6f) {
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], tol) << "element " << k;
}

std::array<float, 3> apply(const Mat& m, std::array<float, 3> v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

TEST(DewarpRotation, AxisRotationsOnIdentity) {
  const float c = std::sqrt(3.0f) / 2.0f, s = 0.5f;  // 30 degrees
  struct Case {
    const char* name;
    void (*fn)(float, float*);
    float angle;
    Mat want;
  } cases[] = {
      {"yaw 30", ksv::Dewarp::rotYaw, 30, {c, -s, 0, s, c, 0, 0, 0, 1}},
      {"pitch 30", ksv::Dewarp::rotPitch, 30, {c, 0, s, 0, 1, 0, -s, 0, c}},
      {"roll 30", ksv::Dewarp::rotRoll, 30, {1, 0, 0, 0, c, -s, 0, s, c}},
      // The remainder keeps the sign: -30 is a rotation the other way, not 330 re-read.
      {"roll -30", ksv::Dewarp::rotRoll, -30, {1, 0, 0, 0, c, s, 0, -s, c}},
      {"yaw 390", ksv::Dewarp::rotYaw, 390, {c, -s, 0, s, c, 0, 0, 0, 1}},
      {"yaw -330", ksv::Dewarp::rotYaw, -330, {c, -s, 0, s, c, 0, 0, 0, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mat m = kIdentity;
    tc.fn(tc.angle, m.data());
    expectNear(m, tc.want);
  }
}

TEST(DewarpRotation, AngleIsReducedBy360BeforeConversion) {
  Mat a = kIdentity, b = kIdentity;
  ksv::Dewarp::rotYaw(400, a.data());
  ksv::Dewarp::rotYaw(40, b.data());
  EXPECT_EQ(a, b);  // the remainder 40 is exact, so the matrices are bit for bit the same
}

TEST(DewarpRotation, LensRotationWithZeroAnglesTurnsAxisOntoX) {
  Mat m = kIdentity;
  ksv::Dewarp::rotPitch(90, m.data());
  ksv::Dewarp::rotYaw(0, m.data());
  ksv::Dewarp::rotRoll(0, m.data());
  expectNear(m, {0, 0, 1, 0, 1, 0, -1, 0, 0});
}

TEST(DewarpRotation, CallsMultiplyOnTheRight) {
  // Ry(90)*Rz(90) sends +x to +y; the opposite order Rz(90)*Ry(90) would send it to -z.
  Mat m = kIdentity;
  ksv::Dewarp::rotPitch(90, m.data());
  ksv::Dewarp::rotYaw(90, m.data());
  auto v = apply(m, {1, 0, 0});
  EXPECT_NEAR(v[0], 0, 1e-6);
  EXPECT_NEAR(v[1], 1, 1e-6);
  EXPECT_NEAR(v[2], 0, 1e-6);

  // Rz(90)*Rx(90) sends +y to +z: Rx first turns y into z, which Rz keeps.
  Mat n = kIdentity;
  ksv::Dewarp::rotYaw(90, n.data());
  ksv::Dewarp::rotRoll(90, n.data());
  auto w = apply(n, {0, 1, 0});
  EXPECT_NEAR(w[0], 0, 1e-6);
  EXPECT_NEAR(w[1], 0, 1e-6);
  EXPECT_NEAR(w[2], 1, 1e-6);
}

TEST(DewarpRotation, MulIsRowMajorProductAndKeepsSecondOperand) {
  Mat a = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  Mat b = {2, 0, 1, -1, 3, 0, 0, 1, -2};
  const Mat bBefore = b;
  ksv::Dewarp::mul(a.data(), b.data());
  // Worked by hand: row i of a times column j of b.
  EXPECT_EQ(a, (Mat{0, 9, -5, 3, 21, -8, 6, 34, -13}));
  EXPECT_EQ(b, bBefore);

  // Multiplying a matrix by itself reads only the old values.
  Mat c = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  ksv::Dewarp::mul(c.data(), c.data());
  EXPECT_EQ(c, (Mat{-1, 0, 0, 0, -1, 0, 0, 0, 1}));
}

}  // namespace
