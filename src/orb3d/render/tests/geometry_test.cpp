// Grids, texture coordinates and model matrices of the primitive shapes on tiny grids, checked
// against lists worked out by hand, and the lazy upload of their buffers.
#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <cmath>
#include <cstring>
#include <vector>

#include "gltestsupport.h"
#include "material.h"
#include "mesh.h"
#include "planegeometry.h"
#include "polarchartletplanegeometry.h"
#include "spheregeometry.h"

namespace {

using Floats = std::vector<float>;
using Indices = std::vector<unsigned>;

TEST(PlaneGrid, VerticesIndicesAndTexcoords) {
  orb3d::PlaneGeometry plane(4, 2, 2, 1);
  plane.initGeometry();
  plane.initUV();
  EXPECT_EQ(plane.vertices(), (Floats{-2, 0, -1, 0, 0, -1, 2, 0, -1, -2, 0, 1, 0, 0, 1, 2, 0, 1}));
  EXPECT_EQ(plane.indices(), (Indices{4, 3, 0, 1, 4, 0, 5, 4, 1, 2, 5, 1}));
  EXPECT_EQ(plane.texcoords(), (Floats{0, 0, 0.5f, 0, 1, 0, 0, 1, 0.5f, 1, 1, 1}));

  orb3d::PlaneGeometry wide(2048, 1024, 150, 75);
  wide.initGeometry();
  wide.initUV();
  const Floats v = wide.vertices();
  const Floats uv = wide.texcoords();
  ASSERT_EQ(v.size(), 151u * 76u * 3u);
  EXPECT_EQ(wide.indices().size(), 150u * 75u * 6u);
  EXPECT_EQ((Floats{v[0], v[1], v[2]}), (Floats{-1024, 0, -512}));
  EXPECT_EQ((Floats{v[v.size() - 3], v[v.size() - 2], v[v.size() - 1]}), (Floats{1024, 0, 512}));
  EXPECT_EQ((Floats{uv[0], uv[1]}), (Floats{0, 0}));
  EXPECT_EQ((Floats{uv[uv.size() - 2], uv[uv.size() - 1]}), (Floats{1, 1}));
}

TEST(SphereGrid, FourByTwo) {
  orb3d::SphereGeometry sphere(1, 4, 2);
  sphere.initGeometry();
  sphere.initUV();
  const Floats v = sphere.vertices();
  ASSERT_EQ(v.size(), 15u * 3u);
  // Row 1 of 5: (1, 0, 0), (0, 0, 1), (-1, 0, 0), (0, 0, -1), then the seam copy of the first.
  const float ring[5][3] = {{1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, -1}, {1, 0, 0}};
  for (int j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ((Floats{v[3 * j], v[3 * j + 1], v[3 * j + 2]}), (Floats{0, 1, 0}));  // north pole
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[3 * (5 + j) + k], ring[j][k], 1e-6);
    EXPECT_NEAR(v[3 * (10 + j) + 1], -1, 1e-6);  // south pole
  }
  // The seam vertex is the row's first vertex bit for bit.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::memcmp(&v[3 * (5 * i + 4)], &v[3 * (5 * i)], 12), 0) << "row " << i;
  // Row 1 fans from the pole with (cur, left, upLeft), the last row with (cur, upLeft, up).
  EXPECT_EQ(sphere.indices(),
            (Indices{6, 5, 0, 7, 6, 1, 8, 7, 2, 9, 8, 3, 11, 5, 6, 12, 6, 7, 13, 7, 8, 14, 8, 9}));
  const Floats uv = sphere.texcoords();
  EXPECT_EQ((Floats{uv[0], uv[1]}), (Floats{1, 0}));
  EXPECT_EQ((Floats{uv[2], uv[3]}), (Floats{0.75f, 0}));
  EXPECT_EQ((Floats{uv[uv.size() - 2], uv[uv.size() - 1]}), (Floats{0, 1}));

  orb3d::SphereGeometry single(1, 3, 1);
  single.initGeometry();
  EXPECT_EQ(single.indices(), (Indices{5, 0, 1, 6, 1, 2, 7, 2, 3}));

  orb3d::SphereGeometry scene(1, 100, 50);
  scene.initGeometry();
  EXPECT_EQ(scene.vertices().size(), 101u * 51u * 3u);
  EXPECT_EQ(scene.indices().size(), 9800u * 3u);
}

// M = S * Ry * Rz * Rx * T: a point is moved first, then turned about X, Z, Y, and scaled last.
TEST(ModelMatrix, TranslateThenRotateThenScale) {
  const struct {
    const char* name;
    bool sphere;
    QVector3D scale, position;
    float rx, ry, rz;
    QVector3D point, expected;
  } cases[] = {
      {"plane", false, {2, 2, 2}, {1, 0, 0}, 0, 90, 0, {0, 0, 0}, {0, 0, -2}},
      {"sphere turns 180 more about Y", true, {2, 2, 2}, {1, 0, 0}, 0, 90, 0, {0, 0, 0}, {0, 0, 2}},
      {"X before Z", false, {1, 1, 1}, {0, 0, 0}, 90, 0, 90, {0, 1, 0}, {0, 0, 1}},
      {"Z before Y", false, {1, 1, 1}, {0, 0, 0}, 0, 90, 90, {1, 0, 0}, {0, 1, 0}},
      {"identity sphere", true, {1, 1, 1}, {0, 0, 0}, 0, 0, 0, {1, 2, 3}, {-1, 2, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orb3d::PlaneGeometry plane(2, 2, 1, 1);
    orb3d::SphereGeometry sphere(1, 4, 2);
    orb3d::AbstractGeometry& g = c.sphere ? static_cast<orb3d::AbstractGeometry&>(sphere) : plane;
    g.setScale(c.scale);
    g.setPosition(c.position);
    g.setRotationX(c.rx);
    g.setRotationY(c.ry);
    g.setRotationZ(c.rz);
    const QVector3D p = g.modelMatrix().map(c.point);
    EXPECT_NEAR(p.x(), c.expected.x(), 1e-5);
    EXPECT_NEAR(p.y(), c.expected.y(), 1e-5);
    EXPECT_NEAR(p.z(), c.expected.z(), 1e-5);
  }
}

// A 200 x 200 patch on a panorama 1024 high spans (100 / 1024) pi around the nadir. One ring
// above the nadir of a 100 x 50 grid (theta = 0.98 pi) lies 0.02 / 0.09765625 * 100 = 20.48
// texels from the patch centre: straight down the patch at phi = 0, to its right at phi = pi/2.
TEST(PolarChartletGrid, PatchAroundTheNadir) {
  orb3d::PolarChartletPlaneGeometry geometry(1024, 200, 200, 100, 50);
  geometry.initGeometry();
  geometry.initUV();
  const Floats v = geometry.vertices();
  EXPECT_EQ((Floats{v[0], v[1], v[2]}), (Floats{-1024, 0, -512}));
  const Floats uv = geometry.texcoords();
  ASSERT_EQ(uv.size(), 101u * 51u * 2u);
  for (int j = 0; j <= 100; ++j) {
    const size_t k = (50 * 101 + j) * 2;
    EXPECT_NEAR(uv[k], 0.5, 1e-5) << j;
    EXPECT_NEAR(uv[k + 1], 0.5, 1e-5) << j;
  }
  const size_t ring = 49 * 101 * 2;
  EXPECT_NEAR(uv[ring], 0.5, 1e-5);
  EXPECT_NEAR(uv[ring + 1], (100 - 20.48) / 200, 1e-4);
  EXPECT_NEAR(uv[ring + 25 * 2], (100 + 20.48) / 200, 1e-4);
  EXPECT_NEAR(uv[ring + 25 * 2 + 1], 0.5, 1e-4);

  // Turning the panorama half a turn about X brings the zenith row to the patch centre.
  QMatrix4x4 flip;
  flip.rotate(180, 1, 0, 0);
  geometry.setPanoramaTransform(flip);
  geometry.initUV();
  EXPECT_NEAR(geometry.texcoords()[0], 0.5, 1e-5);
  EXPECT_NEAR(geometry.texcoords()[1], 0.5, 1e-5);
}

class CountingPlane : public orb3d::PlaneGeometry {
 public:
  CountingPlane() : orb3d::PlaneGeometry(4, 4, 2, 2) {}
  void initGeometry() override {
    ++geometryBuilds;
    orb3d::PlaneGeometry::initGeometry();
  }
  void initUV() override {
    ++uvBuilds;
    orb3d::PlaneGeometry::initUV();
  }
  int geometryBuilds = 0;
  int uvBuilds = 0;
};

// The first draw builds and uploads everything; a new rotation uploads nothing; invalidating the
// texture coordinates rebuilds only those. Attribute arrays are off again after each draw.
TEST(GeometryBuffers, UploadOnlyWhatIsDirty) {
  orb3dtest::OffscreenRig rig(4, 4);
  ASSERT_TRUE(rig.created);
  orb3d::Material material(orb3dtest::kQuadVertexShader, orb3dtest::kSampleFragmentShader, nullptr);
  ASSERT_TRUE(material.create());
  CountingPlane plane;
  orb3d::Mesh mesh(&material, &plane);
  ASSERT_TRUE(mesh.create());
  EXPECT_EQ(mesh.nextAttributeLocation(), 2);
  auto camera = orb3dtest::pixelCamera(4, 4);
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();

  mesh.render(camera.get(), f);
  EXPECT_EQ(plane.geometryBuilds, 1);
  EXPECT_EQ(plane.uvBuilds, 1);
  plane.setRotationY(30);
  mesh.render(camera.get(), f);
  EXPECT_EQ(plane.geometryBuilds, 1);
  EXPECT_EQ(plane.uvBuilds, 1);
  plane.invalidateUV();
  mesh.render(camera.get(), f);
  EXPECT_EQ(plane.geometryBuilds, 1);
  EXPECT_EQ(plane.uvBuilds, 2);
  plane.invalidateGeometry();
  mesh.render(camera.get(), f);
  EXPECT_EQ(plane.geometryBuilds, 2);
  EXPECT_EQ(plane.uvBuilds, 2);

  for (const char* name : {"orb_vertex", "orb_texcoord"}) {
    const int location = material.program()->attributeLocation(name);
    ASSERT_GE(location, 0) << name;
    GLint enabled = 1;
    f->glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    EXPECT_EQ(enabled, 0) << name;
  }
  // A mesh whose buffers were never made draws nothing (its indices would be read from address 0).
  CountingPlane bare;
  orb3d::Mesh uncreated(&material, &bare);
  uncreated.render(camera.get(), f);
  EXPECT_EQ(bare.geometryBuilds, 0);
  EXPECT_EQ(f->glGetError(), GLenum(GL_NO_ERROR));
  // A second creation reuses the buffers but counts two more locations.
  ASSERT_TRUE(mesh.create());
  EXPECT_EQ(mesh.nextAttributeLocation(), 4);
  mesh.render(camera.get(), f);
  EXPECT_EQ(plane.geometryBuilds, 2);
}

}  // namespace
