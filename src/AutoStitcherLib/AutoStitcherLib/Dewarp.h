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

#include "Lens.h"
#include "Transform.h"

namespace ksv {

class Dewarp {
 public:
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
};

}  // namespace ksv
