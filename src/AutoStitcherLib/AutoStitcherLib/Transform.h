#ifndef KSV_TRANSFORM_H
#define KSV_TRANSFORM_H

namespace ksv {

// Coordinate form of a remap table: pixel coordinates of the picture it points into, or those
// coordinates divided by (width - 1) and (height - 1) so that 0 and 1 are the first and last pixel.
enum MAPTYPE {
  MAPTYPE_PIXEL = 0,
  MAPTYPE_NORMALIZED = 1,
};

// Rotation matrices are 9 floats, row-major, applied to column vectors. Images are interleaved,
// rows packed back to back. Every sampler treats its image as periodic in both directions (the
// column after the last is column 0), so a panorama's seam blends across the wrap.
//
// Arrays returned by the allocating forms are zero-filled, owned by the caller and freed with
// delete[].
class Transform {
 public:
  Transform();
  ~Transform();

  // m <- m * R(angle), angle in degrees.
  static void rotRoll(float angle, float* m);
  static void rotPitch(float angle, float* m);
  static void rotYaw(float angle, float* m);
  // a <- a * b
  static void mul(float* a, const float* b);

  // Wrap-around bilinear sample at (x, y) into out[0 .. channels - 1]. A non-finite coordinate
  // samples as 0.
  static void slerpFloat(const float* image, float x, float y, float* out, int width, int height,
                         int channels);

  static void slerpColor(const unsigned char* image, float x, float y, float* out, int width, int height,
                         int channels);
  // Reads min(pixelChannels, wantedChannels) channels of pixels that are pixelChannels wide.
  static void slerpColor(const unsigned char* image, float x, float y, float* out, int width, int height,
                         int pixelChannels, int wantedChannels);
  static void slerpColor(const unsigned char* image, float x, float y, unsigned char* out, int width,
                         int height, int pixelChannels, int wantedChannels);

  // Table-driven: samples the table at (x, y), then the image at the position found there.
  static void slerpColor(const unsigned char* image, const float* table, float x, float y, float* out,
                         int imageWidth, int imageHeight, int tableWidth, int tableHeight, int channels,
                         MAPTYPE type);
  static void slerpColor(const unsigned char* image, const float* table, float x, float y, float* out,
                         int imageWidth, int imageHeight, int tableWidth, int tableHeight, int pixelChannels,
                         int wantedChannels, MAPTYPE type);
  static void slerpColor(const unsigned char* image, const float* table, float x, float y, unsigned char* out,
                         int imageWidth, int imageHeight, int tableWidth, int tableHeight, int pixelChannels,
                         int wantedChannels, MAPTYPE type);

  // out = second after first, over first's width x height grid. first holds pixel coordinates of
  // second's grid; the result keeps second's coordinate form. The type is not read.
  static void mapMerge(const float* first, const float* second, float* out, int width, int height,
                       int secondWidth, int secondHeight, MAPTYPE type);
  static float* mapMerge(const float* first, const float* second, int width, int height, int secondWidth,
                         int secondHeight, MAPTYPE type);

  // One-channel float image sampled through a width x height table of pixel coordinates.
  static void getFloat(const float* image, float* out, const float* table, int imageWidth, int imageHeight,
                       int width, int height);
  static float* getFloat(const float* image, const float* table, int imageWidth, int imageHeight, int width,
                         int height);

  // Parallel remap on six row bands. The one-count forms clear the destination first; the two-count
  // forms write min(sourceChannels, destChannels) bytes per pixel and keep the rest.
  static void getImage(const unsigned char* source, unsigned char* destination, const float* table,
                       int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int channels,
                       MAPTYPE type);
  static unsigned char* getImage(const unsigned char* source, const float* table, int sourceWidth,
                                 int sourceHeight, int outputWidth, int outputHeight, int channels,
                                 MAPTYPE type);
  static void getImage(const unsigned char* source, unsigned char* destination, const float* table,
                       int sourceWidth, int sourceHeight, int outputWidth, int outputHeight,
                       int sourceChannels, int destChannels, MAPTYPE type);
  static unsigned char* getImage(const unsigned char* source, const float* table, int sourceWidth,
                                 int sourceHeight, int outputWidth, int outputHeight, int sourceChannels,
                                 int destChannels, MAPTYPE type);

  // Tables between an equirectangular panorama (the sphere) and two other layouts of it. Rotations
  // may be null (the identity) and turn the layout's direction into the sphere (sphere2*) or the
  // sphere's direction into the layout (*2Sphere). Equirectangular coordinates: u = atan2(-y, x) /
  // 2pi in [0, 1), v = acos(z) / pi. MAPTYPE 1 keeps coordinates normalised, otherwise they are
  // multiplied by (target width - 1, target height - 1); cube2Sphere and pyramid2Sphere scale only
  // for MAPTYPE 0.
  //
  // Cube layout: faces of n = cubeWidth / 3 pixels in 3 columns and 2 rows: +Y, -Y, +Z over -Z, -X,
  // +X. Only the 3n x 2n layout within the table's own size is written.
  static void sphere2Cube(float* table, int sphereWidth, int sphereHeight, int cubeWidth, int cubeHeight,
                          float* rotation, MAPTYPE type);
  static float* sphere2Cube(int sphereWidth, int sphereHeight, int cubeWidth, int cubeHeight, float* rotation,
                            MAPTYPE type);
  // Sphere pixel (i, j) is sampled at its centre, (i + 0.5, j + 0.5) steps of pi / (height - 1) and
  // 2pi / (width - 1); a sphere of fewer than 2 rows or columns has no such step and is not written.
  static void cube2Sphere(float* table, int cubeWidth, int cubeHeight, int sphereWidth, int sphereHeight,
                          float* rotation, MAPTYPE type);
  static float* cube2Sphere(int cubeWidth, int cubeHeight, int sphereWidth, int sphereHeight, float* rotation,
                            MAPTYPE type);
  // Pyramid layout: an N x N picture (N = pyramidWidth) holding the base of a four-sided pyramid
  // around -x as a centred diamond and its side faces, apex at +x, folded into the corners. Only
  // the rows the table holds (pyramidHeight) are written.
  static void sphere2Pyramid(float* table, int sphereWidth, int sphereHeight, int pyramidWidth,
                             int pyramidHeight, float* rotation, MAPTYPE type);
  static float* sphere2Pyramid(int sphereWidth, int sphereHeight, int pyramidWidth, int pyramidHeight,
                               float* rotation, MAPTYPE type);
  // A sphere pixel whose direction falls on no face (only a degenerate rotation does that) keeps
  // whatever the table held.
  static void pyramid2Sphere(float* table, int pyramidWidth, int pyramidHeight, int sphereWidth,
                             int sphereHeight, float* rotation, MAPTYPE type);
  static float* pyramid2Sphere(int pyramidWidth, int pyramidHeight, int sphereWidth, int sphereHeight,
                               float* rotation, MAPTYPE type);
};

// Plane arithmetic of the pyramid layout: a plane is (a, b, c, d), the points with
// a*x + b*y + c*z + d = 0. The solvers leave their result as it was and return false when the
// plane does not determine it (a zero coefficient, a line parallel to the plane).
class PlaneEquation {
 public:
  PlaneEquation() {}
  ~PlaneEquation() {}

  // The plane through three points; their order fixes the sign of the whole equation.
  static void getEquation(float* p1, float* p2, float* p3, float* eq);
  static bool getX(float& x, float y, float z, float* eq);
  static bool getY(float x, float& y, float z, float* eq);
  static bool getZ(float x, float y, float& z, float* eq);
  // Unnormalised signed distance.
  static float getValue(float x, float y, float z, float* eq);
  // Moves (x, y, z) along the line from the origin onto the plane.
  static bool getXYZFromVector(float& x, float& y, float& z, float* eq);
};

}  // namespace ksv

#endif  // KSV_TRANSFORM_H
