// The frame render's vector trigonometry against double-precision libm over the whole sphere.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AimAngles.h"

namespace {

double ulpOf(double v) {
  const float f = static_cast<float>(std::fabs(v));
  return std::nextafter(f, INFINITY) - f;
}

TEST(AimAngles, WithinOneUlpAndFarBelowASixtyFourthPixel) {
  std::mt19937 engine(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double worstAzimuthUlps = 0, worstPolarUlps = 0, worstRad = 0;
  for (int i = 0; i < 200000; ++i) {
    double d[3] = {u(engine), u(engine), u(engine)};
    // Include the axes and the poles, where atan2 and acos have their awkward cases.
    if (i < 6) {
      d[0] = d[1] = d[2] = 0;
      d[i / 2] = (i % 2) ? -1 : 1;
    }
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (n == 0) continue;
    float x = float(d[0] / n), y = float(d[1] / n), z = float(d[2] / n);
    float xs[4] = {x, -x, y, z}, ys[4] = {y, y, -z, x}, zs[4] = {z, -z, x, y};
    float az[4], po[4];
    ksv::blender_detail::aimAngles4(ys, xs, zs, az, po);
    for (int l = 0; l < 4; ++l) {
      const double a = std::atan2(double(ys[l]), double(xs[l])), p = std::acos(double(zs[l]));
      worstAzimuthUlps = std::max(worstAzimuthUlps, std::fabs(az[l] - a) / ulpOf(a));
      worstPolarUlps = std::max(worstPolarUlps, std::fabs(po[l] - p) / ulpOf(p));
      worstRad = std::max({worstRad, std::fabs(az[l] - a), std::fabs(po[l] - p)});
    }
    float one, two;
    ksv::blender_detail::aimAngles(y, x, z, one, two);
    ASSERT_EQ(one, az[0]);
    ASSERT_EQ(two, po[0]);
    // The eight-wide kernels must give the frame render the very same angles.
    if (ksv::blender_detail::aimAngles8Usable()) {
      float xs8[8] = {x, -x, y, z, -y, z, x, -z}, ys8[8] = {y, y, -z, x, x, -x, -y, y},
            zs8[8] = {z, -z, x, y, z, -y, -x, x};
      float az8[8], po8[8], az4[8], po4[8];
      ksv::blender_detail::aimAngles8(ys8, xs8, zs8, az8, po8);
      ksv::blender_detail::aimAngles4(ys8, xs8, zs8, az4, po4);
      ksv::blender_detail::aimAngles4(ys8 + 4, xs8 + 4, zs8 + 4, az4 + 4, po4 + 4);
      for (int l = 0; l < 8; ++l) {
        ASSERT_EQ(az8[l], az4[l]) << "lane " << l;
        ASSERT_EQ(po8[l], po4[l]) << "lane " << l;
      }
    }
  }
  EXPECT_LE(worstAzimuthUlps, 1.0);
  EXPECT_LE(worstPolarUlps, 1.0);
  // An 8192-column map: 1/64 pixel is 2 pi / (64 * 8191) radians.
  EXPECT_LT(worstRad, 2 * M_PI / (64.0 * 8191) / 20);
}

}  // namespace
