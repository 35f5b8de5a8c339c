// Lens model of the dual-fisheye cameras: per lens type the polynomial from ray angle to image
// radius and the field of view, per layout version the lenses' starting angles, and the records
// that carry one lens's calibration through the geometry core.
#pragma once

#include <vector>

namespace ksv {

// One lens. The sizes are those of the frame the calibration was made on.
struct _LenParam {
  float fov;  // field of view, degrees
  float cx;   // image-circle centre, source pixels
  float cy;
  float radius;  // image-circle radius, source pixels
  int width;
  int height;
  int type;  // type word: version * 256 + lens type
  int panoWidth;
  int panoHeight;
  int layout;  // 2: both lenses share one frame; 1: each lens has its own frame
  int reserved;
};

// Angles of one lens in degrees; index is the lens number in Lens::getEuler's tables.
struct _Euler {
  float roll;
  float pitch;
  float yaw;
  int index;
};

// One virtual rectilinear view rendered from two neighbouring lenses during calibration.
struct _MatchCamera {
  int index = 0;
  int group = 0;
  int lensA = 0;
  int lensB = 0;
  int width = 240;
  int height = 320;
  float fov = 30.0f;
  float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float* mapA = nullptr;  // owned and freed by the calibration
  float* mapB = nullptr;
};

// Multi-lens rig layouts. Only 0, 6, 7 and 9 have tables in Lens::getCamera and Lens::getEuler.
enum _CAMTYPE : int {};

class Lens {
 public:
  // LENSTYPE is the low byte of a type word, LENSVER the word shifted right by 8.
  using LENSTYPE = int;
  using LENSVER = int;

  Lens() {}
  ~Lens() {}

  // c0..c4 of the polynomial row of the type word's low byte; coeff holds exactly five values.
  static void getCoeff(std::vector<double>& coeff, int typeWord);
  // Same as the free function ksv::lensFov.
  static float lensFov(int typeWord);
  // Angle in degrees whose polynomial value is r, searched between 0 and half the table field of
  // view of the type; -1 when no such angle exists.
  static double radius2Fov(float r, int typeWord);
  static void getRollPitchYaw(std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw,
                              int typeWord);

  static void getCamera(std::vector<_MatchCamera>& cams, _CAMTYPE camType);
  static void getEuler(std::vector<_Euler>& eulers, _CAMTYPE camType);
  static void getLenParam(std::vector<_LenParam>& params, std::vector<float>& cx, std::vector<float>& cy,
                          std::vector<float>& radius, std::vector<int>& width, std::vector<int>& height,
                          std::vector<int>& typeWord, _CAMTYPE camType);
};

// Full field of view in degrees of the type word's lens type: the table value for types 1 to 17,
// 236 for any other. Every reader of the field-of-view table goes through here.
float lensFov(int typeWord);

}  // namespace ksv
