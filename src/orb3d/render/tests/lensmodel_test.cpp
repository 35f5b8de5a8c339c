// The renderer's lens model and fisheye meshes on the CPU: offset texts read or refused, the
// per-type tables, and where the meshes put a lens's view of a direction (hand-worked values).
#include <gtest/gtest.h>

#include <QMatrix4x4>
#include <cmath>
#include <string>

#include "dualfisheyeplanegeometry.h"
#include "fisheyelens.h"
#include "fisheyespheregeometry.h"
#include "panomath.h"
#include "singlefisheyeplanegeometry.h"

namespace {

struct OffsetCase {
  const char* name;
  const char* offset;
  bool valid;
  int version;
  int type;
  float radius0;  // lens 0 radius after reading
  int width;
  int height;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class OffsetReading : public testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetReading, GivesTheLensesOrKeepsTheDefaults) {
  const OffsetCase& c = GetParam();
  const orb3d::DualFisheyeModel model{QString::fromLatin1(c.offset)};
  EXPECT_EQ(model.valid, c.valid);
  EXPECT_EQ(model.version, c.version);
  EXPECT_EQ(model.lens0.type, c.type);
  EXPECT_EQ(model.lens1.type, c.type);
  EXPECT_FLOAT_EQ(model.lens0.radius, c.radius0);
  EXPECT_EQ(model.lens0.width, c.width);
  EXPECT_EQ(model.lens0.height, c.height);
  if (c.valid) {
    EXPECT_FLOAT_EQ(model.lens0.centerX, 721);
    EXPECT_FLOAT_EQ(model.lens0.roll, 3);
    EXPECT_FLOAT_EQ(model.lens1.centerX, 2160);
    EXPECT_FLOAT_EQ(model.lens1.pitch, 5);
    EXPECT_EQ(model.lens1.width, c.width);
  } else {
    EXPECT_FLOAT_EQ(model.lens0.centerX, 720);
    EXPECT_FLOAT_EQ(model.lens1.radius, 720);
    EXPECT_FLOAT_EQ(model.lens1.yaw, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OffsetReading,
    testing::Values(
        OffsetCase{"FifteenTokens", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440", true, 1, 4, 700.5f,
                   2880, 1440},
        OffsetCase{"Version5", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440_1284", true, 5, 4, 700.5f,
                   2880, 1440},
        OffsetCase{"VersionByteZero", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440_4", true, 1, 4,
                   700.5f, 2880, 1440},
        OffsetCase{"TypeWordNotAnInteger", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440_x", true, 1, 4,
                   700.5f, 2880, 1440},
        OffsetCase{"Type10ExtraTokens", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440_266_9_9", true, 1,
                   10, 700.5f, 2880, 1440},
        OffsetCase{"FractionalSizeTruncated", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880.9_1440.2", true,
                   1, 4, 700.5f, 2880, 1440},
        OffsetCase{"WidthNotANumber", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_w_1440", true, 1, 4, 700.5f,
                   0, 1440},
        OffsetCase{"CountThree", "3_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440", false, 1, 4, 720, 2880,
                   1440},
        OffsetCase{"CountNotAnInteger", "two_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440", false, 1, 4,
                   720, 2880, 1440},
        OffsetCase{"FourteenTokens", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880", false, 1, 4, 720, 2880,
                   1440},
        OffsetCase{"Empty", "", false, 1, 4, 720, 2880, 1440},
        // A failed lens read keeps the default lenses (type 4) but the version of the type word.
        OffsetCase{"EmptyLensToken", "2_700.5__719_1_2_3_701_2160_720_4_5_6_2880_1440_1290", false, 5, 4, 720,
                   2880, 1440},
        OffsetCase{"NotFinite", "2_700.5_721_719_1_2_3_701_2160_720_4_nan_6_2880_1440", false, 1, 4, 720,
                   2880, 1440},
        OffsetCase{"Infinite", "2_inf_721_719_1_2_3_701_2160_720_4_5_6_2880_1440", false, 1, 4, 720, 2880,
                   1440},
        // Numbers read as every other reader of the program reads them: a count written
        // as a real, lens values too small for a float (0), a size by its integer reading.
        OffsetCase{"CountWrittenAsAReal", "2.0_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440_1284", true,
                   5, 4, 700.5f, 2880, 1440},
        OffsetCase{"CountWithAnExponent", "2e0_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440_1284", true,
                   5, 4, 700.5f, 2880, 1440},
        OffsetCase{"LensValuesBelowAFloat", "2_700.5_721_719_1e-50_1e-320_3_701_2160_720_4_5_6_2880_1440",
                   true, 1, 4, 700.5f, 2880, 1440},
        OffsetCase{"SizeWithAnExponentReadsAsAnInteger",
                   "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2.88e3_1440", true, 1, 4, 700.5f, 2, 1440},
        OffsetCase{"LensValueBeyondAFloat", "2_700.5_721_719_1e39_2_3_701_2160_720_4_5_6_2880_1440", false, 1,
                   4, 720, 2880, 1440},
        OffsetCase{"TypeWordBeyondTwoBytes", "2_700.5_721_719_1_2_3_701_2160_720_4_5_6_2880_1440_70000", true,
                   1, 4, 700.5f, 2880, 1440}),
    [](const testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

TEST(LensTables, FieldOfViewBlendAngleAndPolynomialPerType) {
  const struct {
    int type;
    float fov, blend;
    double map0;
  } rows[] = {{1, 236, 30, 0.0007}, {2, 210, 25, 0.0004}, {3, 236, 30, 0.0007}, {4, 236, 30, 0.0007},
              {5, 220, 25, 0},      {10, 200, 15, 0},     {11, 214, 15, 0},     {12, 236, 30, 0.0007},
              {13, 210, 25, 0},     {16, 210, 18, 0},     {17, 210, 8, 0},      {18, 236, 30, 0.0007},
              {0, 236, 30, 0.0007}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type);
    const orb3d::FisheyeLens lens(r.type);
    EXPECT_EQ(lens.fieldOfView(), r.fov);
    EXPECT_EQ(lens.blendAngle(), r.blend);
    EXPECT_DOUBLE_EQ(lens.map(0), r.map0);
  }
  // Hand-worked: the default row at 90 degrees; type 13 and 17 share a polynomial.
  EXPECT_NEAR(orb3d::FisheyeLens(4).map(90), 0.0007 + 1.647 + 0.0686394 - 0.43411950 + 0.06652854, 1e-9);
  EXPECT_DOUBLE_EQ(orb3d::FisheyeLens(13).map(50), orb3d::FisheyeLens(17).map(50));
}

TEST(LensTables, MirroredVersionAndUpsideDown) {
  for (int v : {0, 1, 4, 6, 261, -5}) EXPECT_FALSE(ksvutil::needFlipHorizontal(v)) << v;
  EXPECT_TRUE(ksvutil::needFlipHorizontal(5));

  QMatrix4x4 m;
  orb3d::PanoMath::upsidedownPreRotation(m);
  EXPECT_TRUE(qFuzzyCompare(m * QVector3D(0, 1, 0), QVector3D(0, -1, 0)));
  EXPECT_TRUE(qFuzzyCompare(m * QVector3D(0, 0, 1), QVector3D(0, 0, -1)));
  EXPECT_TRUE(qFuzzyCompare(m * QVector3D(1, 0, 0), QVector3D(1, 0, 0)));
  orb3d::PanoMath::upsidedownPreRotation(m);
  EXPECT_TRUE(qFuzzyCompare(m, QMatrix4x4()));
}

// Coordinates of vertex (row, column) of a grid of `columns` + 1 per row.
QPointF uvAt(const std::vector<float>& uv, unsigned columns, unsigned row, unsigned column) {
  const size_t k = (size_t(row) * (columns + 1) + column) * 2;
  return QPointF(uv[k], uv[k + 1]);
}

// Distance in pixels of a texture coordinate on a w x h texture from the pixel (cx, cy): pixel
// indices, the first pixel's centre at 0, as the calibration gives a circle centre.
double distanceFrom(const QPointF& uv, float cx, float cy, int w, int h) {
  return std::hypot(uv.x() * w - 0.5 - cx, uv.y() * h - 0.5 - cy);
}

// Where the plane puts a direction: the middle vertex looks along lens 0's axis, the edge of its
// row along lens 1's, each at the centre of the texel the calibration names; a half turn of the
// panorama swaps them; version 5 mirrors lens 0 column by column.
TEST(FisheyeMeshes, PlaneLooksUpEachLensAtItsCentre) {
  const QString offset = "2_700_720_720_0_0_0_700_2160_720_0_0_0_2880_1440_266";  // type 10
  orb3d::DualFisheyePlaneGeometry plane(orb3d::DualFisheyeModel(offset), 960, 100, 50);
  plane.initUV();
  const std::vector<float> lens0 = plane.texcoords(), lens1 = plane.blendUVs();
  ASSERT_EQ(lens0.size(), 10302u);
  ASSERT_EQ(lens1.size(), 10302u);
  EXPECT_NEAR(uvAt(lens0, 100, 25, 50).x(), 720.5 / 2880, 1e-6);
  EXPECT_NEAR(uvAt(lens0, 100, 25, 50).y(), 720.5 / 1440, 1e-6);
  EXPECT_NEAR(uvAt(lens1, 100, 25, 0).x(), 2160.5 / 2880, 1e-6);
  EXPECT_NEAR(uvAt(lens1, 100, 25, 100).y(), 720.5 / 1440, 1e-6);

  QMatrix4x4 halfTurn;
  halfTurn.rotate(180, 0, 0, 1);
  plane.setPanoramaTransform(halfTurn);
  plane.initUV();
  EXPECT_NEAR(uvAt(plane.blendUVs(), 100, 25, 50).x(), 2160.5 / 2880, 1e-6);
  EXPECT_NEAR(uvAt(plane.texcoords(), 100, 25, 0).x(), 720.5 / 2880, 1e-6);

  // A picture of twice the offset's size: the same place in the frame, the centre of the texel
  // there (pixel 1440 of 5760 is pixel 720 of 2880), not half an offset pixel on.
  plane.setPanoramaTransform(QMatrix4x4());
  plane.setTextureSize(5760, 2880);
  plane.initUV();
  EXPECT_NEAR(uvAt(plane.texcoords(), 100, 25, 50).x(), 1440.5 / 5760, 1e-6);
  EXPECT_NEAR(uvAt(plane.texcoords(), 100, 25, 50).y(), 1440.5 / 2880, 1e-6);
  EXPECT_NEAR(uvAt(plane.blendUVs(), 100, 25, 0).x(), 4320.5 / 5760, 1e-6);

  // Version 5: u <= 0.5 becomes 0.5 - u. Lens 0 pointed 30 degrees off the middle column lands
  // left of 0.25 unmirrored, so mirrored it lands right of it by the same amount.
  const QString v5 = "2_700_720_720_0_0_0_700_2160_720_0_0_0_2880_1440_1290";
  orb3d::DualFisheyePlaneGeometry mirrored(orb3d::DualFisheyeModel(v5), 960, 100, 50);
  orb3d::DualFisheyePlaneGeometry plain(orb3d::DualFisheyeModel(offset), 960, 100, 50);
  mirrored.initUV();
  plain.initUV();
  for (unsigned column : {42u, 50u, 58u}) {
    SCOPED_TRACE(column);
    const double u = uvAt(plain.texcoords(), 100, 25, column).x();
    EXPECT_NEAR(uvAt(mirrored.texcoords(), 100, 25, column).x(), 0.5 - u, 1e-6);
    EXPECT_NEAR(uvAt(mirrored.blendUVs(), 100, 25, column).x(), uvAt(plain.blendUVs(), 100, 25, column).x(),
                1e-7);
  }
  // The column flip of the camera: pixel 720 of the left half is stored in column 1440 - 1 - 720.
  EXPECT_NEAR(uvAt(mirrored.texcoords(), 100, 25, 50).x() * 2880 - 0.5, 719, 1e-3);
}

// A default lens (type 4, radius 720, 236 degrees): 90 degrees off the axis lands about 649 pixels
// out, 118 degrees on the circle; 120 degrees lands outside it on the plane, on it on the sphere.
TEST(FisheyeMeshes, RadiusRuleAndClampOnTheSphere) {
  const QString offset = "2_720_720_720_0_0_0_720_2160_720_0_0_0_2880_1440_260";
  const orb3d::DualFisheyeModel model(offset);
  // Row 25 of 50 is the equator; column j is 3.6 j degrees of azimuth from lens 0's axis.
  orb3d::DualFisheyePlaneGeometry plane(model, 960, 100, 50);
  plane.initUV();
  EXPECT_NEAR(distanceFrom(uvAt(plane.texcoords(), 100, 25, 25), 720, 720, 2880, 1440), 649.3, 0.5);
  orb3d::DualFisheyePlaneGeometry fine(model, 960, 300, 150);  // 1.2 degrees a step
  fine.initUV();
  EXPECT_NEAR(distanceFrom(uvAt(fine.texcoords(), 300, 75, 150 - 100), 720, 720, 2880, 1440), 722, 1.5);

  orb3d::FisheyeSphereGeometry sphere(model, 500, 300, 150);
  sphere.initGeometry();
  sphere.initUV();
  double farthest = 0;
  const std::vector<float> uv = sphere.texcoords();
  for (size_t k = 0; k < uv.size(); k += 2) {
    if (uv[k] > 0.5f) continue;  // lens 0 stays in its half
    farthest = std::max(farthest, distanceFrom(QPointF(uv[k], uv[k + 1]), 720, 720, 2880, 1440));
  }
  EXPECT_NEAR(farthest, 720, 0.01);

  // The bottom pole is one point, bit for bit.
  const std::vector<float> v = sphere.vertices();
  const size_t last = size_t(150) * 301 * 3;
  for (unsigned j = 0; j <= 300; ++j)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(v[last + j * 3 + c], v[last + c]) << j;
}

// The single-lens plane spans the clip angle around lens axis: its edge columns look 90 degrees
// off the axis for 180, and the same way for 360.
TEST(FisheyeMeshes, SingleLensPlaneSpansItsClipAngle) {
  orb3d::FisheyeLens lens(10);
  lens.centerX = 720;
  lens.centerY = 720;
  lens.radius = 700;
  orb3d::SingleFisheyePlaneGeometry half(lens, 1920, 1920, 180, 100, 50);
  half.initUV();
  const std::vector<float> uv = half.texcoords();
  EXPECT_NEAR(uvAt(uv, 100, 25, 50).x(), 720.5 / 2880, 1e-6);
  const double edge = 700 * lens.map(90) / lens.map(100);
  EXPECT_NEAR(distanceFrom(uvAt(uv, 100, 25, 0), 720, 720, 2880, 1440), edge, 0.5);
  EXPECT_NEAR(distanceFrom(uvAt(uv, 100, 25, 100), 720, 720, 2880, 1440), edge, 0.5);
  // The two edges lie on opposite sides of the centre.
  EXPECT_LT((uvAt(uv, 100, 25, 0).y() * 1440 - 720) * (uvAt(uv, 100, 25, 100).y() * 1440 - 720), -1e4);

  orb3d::SingleFisheyePlaneGeometry full(lens, 3840, 960, 360, 100, 50);
  full.initUV();
  const std::vector<float> all = full.texcoords();
  // (Row 10: on the equator the edges look straight away from the lens, where the azimuth is not
  // defined.)
  EXPECT_NEAR(uvAt(all, 100, 10, 0).x(), uvAt(all, 100, 10, 100).x(), 1e-5);
  EXPECT_NEAR(uvAt(all, 100, 10, 0).y(), uvAt(all, 100, 10, 100).y(), 1e-5);
}

}  // namespace
