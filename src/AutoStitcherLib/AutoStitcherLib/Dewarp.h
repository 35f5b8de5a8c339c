// Fisheye lens unrolling: the rotations every lens and virtual view of the geometry core is turned
// with, remap tables that unroll one lens into an equirectangular panorama or a rectilinear view,
// and the remaps that push an 8-bit picture through such a table.
//
// Matrices are 9 floats, row-major, applied to column vectors; angles in degrees. A remap table
// holds one (x, y) source position per output pixel, row by row, in source pixels (MAPTYPE 0) or
// divided by (source width - 1, source height - 1) (MAPTYPE 1); (0, 0) marks a pixel without
// source. Arrays returned by the allocating forms are zero-filled, owned by the caller and freed
// with delete[].
#pragma once

#include <string>
#include <vector>

#include "Lens.h"
#include "Transform.h"

namespace ksv {

// The six faces of a cube around the camera, named by the axis each looks along.
enum CUBETYPE : int {
  CUBETYPE_POS_Y = 0,
  CUBETYPE_NEG_Y = 1,
  CUBETYPE_POS_Z = 2,
  CUBETYPE_NEG_Z = 3,
  CUBETYPE_NEG_X = 4,
  CUBETYPE_POS_X = 5,
};

// Besides its static remap functions, a Dewarp object describes a whole camera with any number of
// lenses and makes tables, weight maps and masks for it on request. Every array an object
// operation returns belongs to the object until clear(), init() or destruction; an operation
// asked for a lens the object does not have returns nullptr.
class Dewarp {
 public:
  Dewarp();
  ~Dewarp();
  Dewarp(const Dewarp&) = delete;
  Dewarp& operator=(const Dewarp&) = delete;

  // Frees every owned array; lens data and sizes stay.
  void clear();
  // Lens records and angles from an offset text: "2" with 15 more tokens (both lenses share the
  // frame, layout 2), or N and 9 tokens per lens (radius, cx, cy, yaw, pitch, roll, width, height,
  // type word; layout 1). A text with too few tokens, a negative count or a value that is not a
  // finite number changes nothing and gives false.
  bool setOffset(std::string& offset);
  // Frees every owned array, then keeps the sizes and the mode: mode 1 with exactly two lenses
  // turns lens 0's tables by a yaw of -180 degrees.
  void init(std::vector<int> sourceWidths, std::vector<int> sourceHeights, int outputWidth, int outputHeight,
            int mode);
  // Lens i from entry i of each list (layout 1). Lists shorter than cx change nothing and give false.
  bool initParams(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                  std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw,
                  std::vector<int>& width, std::vector<int>& height, std::vector<int>& typeWord,
                  Lens::LENSVER unused);

  // Equirectangular table of one lens over the output size; with spread 1 the lenses are spread
  // evenly around the yaw circle (lens i turned by -360 * i / N).
  float* getMap(int lens, MAPTYPE type, int spread);
  // Seam weight of the lens per output pixel: 1 up to 87 degrees from the lens's seam axis on its
  // side of the panorama, falling to 0 at 93.
  float* getAlpha(int lens, MAPTYPE type, int unused);
  // Column weights of lens i of a six-lens ring (at yaw 60 * i), the same in every row.
  float* getAlphaLeft(int lens, MAPTYPE type);
  float* getAlphaRight(int lens, MAPTYPE type);

  // Square faces of a cube around the camera, n = the output width: the lens's source positions of
  // a face, and the face's blending weights for lens i of a six-lens ring.
  float* getCubeMap(int lens, CUBETYPE face, float* rotation, MAPTYPE type);
  float* getCubeMap(int lens, CUBETYPE face, MAPTYPE type);
  float* getCubeAlpha(int lens, CUBETYPE face, int kind, MAPTYPE unused);
  float* getCubeAlphaLeft(int lens, CUBETYPE face, MAPTYPE unused);
  float* getCubeAlphaRight(int lens, CUBETYPE face, MAPTYPE unused);

  // Equirectangular table of one lens from its record, in single precision on six row bands. The
  // lens is turned by Ry(pitch + 90) * Rz(yaw) * Rx(roll) * Rz(yawOffset); its circle is given in
  // pixels of the record's width x height and scaled to the source. Layout 2 keeps the lens to its
  // half of a shared frame; a layout other than 1 or 2 writes nothing. fov 0 takes the lens type's
  // field of view. A window (width and height non-zero) computes that rectangle of the full grid
  // with row stride windowWidth; the allocating form's table holds the full output or the window,
  // whichever is larger.
  static void getMap(float* table, _LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight,
                     int outputWidth, int outputHeight, int windowX, int windowY, int windowWidth,
                     int windowHeight, float yawOffset, float fov, MAPTYPE type);
  static float* getMap(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int outputWidth,
                       int outputHeight, int windowX, int windowY, int windowWidth, int windowHeight,
                       float yawOffset, float fov, MAPTYPE type);
  // 1 where both values of a table pair are >= 0, else 0.
  static void getMask(unsigned char* mask, float* table, int unused1, int unused2, int width, int height);
  static unsigned char* getMask(float* table, int unused1, int unused2, int width, int height);

  // Panorama positions of a square view face looking along -x through the rotation (required).
  static void getMapCube(float* table, int panoWidth, int panoHeight, int n, float* rotation, MAPTYPE type);
  static float* getMapCube(int panoWidth, int panoHeight, int n, float* rotation, MAPTYPE type);
  // Panorama positions of a cube face, turned by the rotation when one is given.
  static void getMapCube(float* table, int panoWidth, int panoHeight, int n, CUBETYPE face, MAPTYPE unused,
                         float* rotation);
  static float* getMapCube(int panoWidth, int panoHeight, int n, CUBETYPE face, MAPTYPE unused,
                           float* rotation);
  // Source positions of a square view face of one lens (getMapRect's geometry, the plane running
  // over [-1, 1]); the half-frame bound of a shared frame applies whatever the layout.
  static float* getMapCube(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int n,
                           float* rotation, float yawOffset, MAPTYPE type);
  // Source positions of a cube face of one lens. MAPTYPE 1 divides by the source size itself.
  static float* getCubeMap(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int n,
                           CUBETYPE face, float* rotation, MAPTYPE type);
  static float* getCubeMap(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int n,
                           CUBETYPE face, MAPTYPE type);

  // Each multiplies m on the right by one axis rotation, so a sequence of calls on the identity
  // builds the product in call order: rotPitch(p), rotYaw(y), rotRoll(r) gives Ry(p)*Rz(y)*Rx(r).
  static void rotRoll(float angle, float* m);   // m <- m * Rx(angle)
  static void rotPitch(float angle, float* m);  // m <- m * Ry(angle)
  static void rotYaw(float angle, float* m);    // m <- m * Rz(angle)
  // a <- a * b; b is left as it is.
  static void mul(float* a, float* b);

  // Equirectangular table of one lens. Output row r looks at polar angle r*pi/H' from +z, column c
  // at azimuth 2*pi - c*2*pi/W' (W', H' the output size, minus 1 each for MAPTYPE 1); the
  // direction is turned by `rotation` into the lens frame. The lens circle is given in pixels of
  // the calibration frame and scaled to the source. A window (all of width and height non-zero)
  // computes only that rectangle of the full grid, with row stride windowWidth. fov 0 takes the
  // lens type's field of view; `unused` has no effect.
  static void getMap(float* table, float cx, float cy, float radius, int calibWidth, int calibHeight,
                     int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int typeWord,
                     const float* rotation, int windowX, int windowY, int windowWidth, int windowHeight,
                     float unused, float fov, MAPTYPE type);
  static float* getMap(float cx, float cy, float radius, int calibWidth, int calibHeight, int sourceWidth,
                       int sourceHeight, int outputWidth, int outputHeight, int typeWord,
                       const float* rotation, int windowX, int windowY, int windowWidth, int windowHeight,
                       float unused, float fov, MAPTYPE type);

  // Rectilinear view of one lens, as seen through the lens rotation
  // Ry(pitch + 90)*Rz(yaw)*Rx(roll)*Rz(yawOffset) times the view rotation. The view spans the plane
  // points +-viewFov/90 at unit distance. The lens record's circle is in source pixels; its layout
  // 2 keeps each lens to its own half of a side-by-side frame.
  static float* getMapRect(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int viewWidth,
                           int viewHeight, float viewFov, const float* viewRotation, float yawOffset,
                           MAPTYPE type);

  // Bilinear remap on eight row bands. The destination is cleared first; pixels whose table
  // position is negative, NaN or beyond the source's last row or column stay 0.
  static void getImage(const unsigned char* source, unsigned char* destination, const float* table,
                       int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int channels,
                       MAPTYPE type);
  static unsigned char* getImage(const unsigned char* source, const float* table, int sourceWidth,
                                 int sourceHeight, int outputWidth, int outputHeight, int channels);

  // Wrap-around bilinear remap on six row bands through Transform::slerpColor. Writes
  // min(sourceChannels, destChannels) bytes per pixel and leaves the rest of the destination.
  static void getImage(const unsigned char* source, unsigned char* destination, const float* table,
                       int sourceWidth, int sourceHeight, int outputWidth, int outputHeight,
                       int sourceChannels, int destChannels, MAPTYPE type);
  static unsigned char* getImage(const unsigned char* source, const float* table, int sourceWidth,
                                 int sourceHeight, int outputWidth, int outputHeight, int sourceChannels,
                                 int destChannels, MAPTYPE type);

 private:
  bool hasLens(int lens) const;
  float* own(float* array);
  float* columnWeights(int lens, MAPTYPE type, float low, float high);
  float* cubeWeights(int lens, CUBETYPE face, float low, float high);

  int mode = 0;
  std::vector<_LenParam> lensParams;
  std::vector<_Euler> lensAngles;
  std::vector<int> sourceWidths;
  std::vector<int> sourceHeights;
  int outputWidth = 0;
  int outputHeight = 0;
  std::vector<float*> ownedTables;
};

}  // namespace ksv
