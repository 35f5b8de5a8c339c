// Renders what a dual-fisheye camera with a given calibration records from a known scene, and the
// equirectangular panorama a perfect stitcher would make of it. This is the known truth of the
// stitching, calibration and video tests, so it shares no code with the geometry it checks: the
// offset text, the lens table, the lens rotations and the camera layout are all worked out here again.
//
// Conventions (the stitcher's):
// - World directions are unit vectors. The panorama of W x H pixels has at column x the azimuth
//   2*pi - x*2*pi/(W - 1) and at row y the polar angle y*pi/(H - 1) from +z; the direction is
//   (sin(polar) cos(azimuth), sin(polar) sin(azimuth), cos(polar)). Row 0 is the zenith (+z), columns
//   0 and W - 1 both look along +x, the middle column along -x.
// - Pixel coordinates are those of pixel centres: pixel (i, j) is the sample at position (i, j).
// - The side-by-side picture holds lens 0 in its left half and lens 1 in its right half. With all
//   angles 0, lens 0 looks along +x and lens 1 along -x. A lens with roll r, pitch p and yaw y turns a
//   world direction v into its own frame (optical axis +z) by Ry(p + 90)·Rz(y)·Rx(r), and lens 0
//   additionally by Rz(-180) applied first. A ray at angle t degrees from the axis lands at
//   poly(t)·R/poly(F/2) pixels from the circle centre, in the direction (cos psi, sin psi) where the
//   lens-frame ray is (sin t cos psi, sin t sin psi, cos t).
// - The calibration puts the half turn on lens 1 instead of lens 0 (lens 1 by Ry(p + 90)·Rz(y)·Rx(r)·
//   Rz(180)); its directions are these turned by 180 degrees about z, for the same offset.
// - Lens version 5 mirrors the left lens: the picture holds at column W/2 - 1 - x (W/2 by integer
//   division) what the lens model puts at column x (W the picture width), the left half flipped
//   column by column. That is what the calibration measures and what offsets of version 5 mean.
// - A picture of another size than the calibration frame is the calibration frame scaled by
//   (picture width / frame width, picture height / frame height).
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace ksv::test {

// A calibration that looks like the camera's: version 5 (left lens mirrored), lens type 4, 3040 x 1520.
extern const char* const kDefaultOffset;

// One row of the lens table: poly(t) = c0 + c1 t + c2 t^2 + c3 t^3 + c4 t^4 (t in degrees) and the
// full field of view in degrees.
struct LensShape {
  std::array<double, 5> coeff{};
  double fovDeg = 0;

  double poly(double tDeg) const;
  // Distance from the circle centre, in pixels, of a ray at tDeg from the axis, for a circle of
  // radius circleRadius (which the ray at half the field of view reaches). Negative for the few
  // hundredths of a degree nearest the axis of lenses whose polynomial starts below zero.
  double radiusForAngle(double tDeg, double circleRadius) const;
  // The inverse, found by bisection on [-10, fov/2] (the polynomial rises there for every type):
  // the signed angle whose radius is rho. A negative angle is a ray on the far side of the axis.
  double angleForRadius(double rho, double circleRadius) const;
};

// The lens table row of a lens type (the low byte of a type word); unknown types get the default row.
LensShape lensShape(int lensType);

struct LensCalibration {
  double radius = 0;  // image-circle radius, calibration-frame pixels
  double cx = 0;      // circle centre
  double cy = 0;
  double yaw = 0;  // degrees
  double pitch = 0;
  double roll = 0;
};

// A two-lens camera as its offset text describes it.
struct CameraModel {
  std::array<LensCalibration, 2> lens;
  int width = 0;   // calibration frame (both lenses side by side)
  int height = 0;
  int typeWord = 0;  // version * 256 + lens type

  int lensType() const { return typeWord & 0xFF; }
  int version() const { return typeWord >> 8; }
  bool leftLensMirrored() const { return version() == 5; }
  LensShape shape() const { return lensShape(lensType()); }

  // The canonical 16-token offset text.
  std::string offset() const;
  // The offset of the stacked raw mosaic (renderRawMosaic): frame width/2 x 2*height, lens 1's circle
  // moved by (-width/2, +height).
  std::string stackedOffset() const;
};

// Parses the two-lens offset form: "2", then radius, centre x, centre y, yaw, pitch, roll of lens 0,
// the same six of lens 1, frame width, frame height and type word; 16 tokens separated by "_".
// Throws std::invalid_argument with a readable message for anything else.
CameraModel parseOffset(const std::string& offset);

// Rotation taking a world direction into the frame of the given lens (optical axis +z).
cv::Matx33d worldToLens(const CameraModel& camera, int lens);

// Pixel of the side-by-side picture (of the given size; empty = calibration frame) where lens
// `lens` images the world direction dir (need not be unit length). False, and *pixel untouched, when
// the direction lies outside that lens's field of view.
bool projectToFisheye(const CameraModel& camera, int lens, const cv::Vec3d& dir, cv::Point2d* pixel,
                      cv::Size picture = cv::Size());
// The world direction (unit) that a picture position sees through the given lens; false outside its
// image circle.
bool fisheyeToDirection(const CameraModel& camera, int lens, const cv::Point2d& pixel, cv::Vec3d* dir,
                        cv::Size picture = cv::Size());

// The stitcher's panorama layout (see the top of this file).
cv::Vec3d directionFromAngles(double azimuthDeg, double polarDeg);
cv::Vec3d truthDirection(double x, double y, int width, int height);
// Column in [0, width - 1] (azimuth 0 gives width - 1), row in [0, height - 1].
cv::Point2d truthPixel(const cv::Vec3d& dir, int width, int height);

// A black disc with a soft edge at a known direction, inside a flat light halo (level kHaloLevel)
// that hides the background, so that its centre can be measured to a fraction of a pixel.
struct Dot {
  cv::Vec3d direction;  // unit
  double radiusDeg = 1.2;
  double haloDeg = 3.5;
};

class Scene {
 public:
  static constexpr float kHaloLevel = 240.f;  // every channel inside a halo
  static constexpr float kDotLevel = 0.f;     // every channel at a dot's core

  // Smooth colour gradients over the sphere, several octaves of value noise (texture for optical
  // flow and feature matching), a latitude/longitude grid every 15 degrees and dots.
  static Scene procedural();  // with defaultDots()
  static Scene procedural(std::vector<Dot> dots);
  // An equirectangular picture (8-bit, 3 channels, at least 2 x 2) in the layout of truthPixel,
  // sampled bilinearly with wrap-around in azimuth. It has no dots.
  static Scene panorama(const cv::Mat& picture);

  // Dots at elevations -60, -30, 0, 30, 60 degrees and every 45 degrees of azimuth (polar 30 to 150):
  // the optical axes of the uncalibrated lenses and the seam at azimuth 90 and 270 are among them.
  static std::vector<Dot> defaultDots();

  // Colour seen in a direction (need not be unit length): B, G, R in 0..255.
  cv::Vec3f colour(const cv::Vec3d& dir) const;
  const std::vector<Dot>& dots() const { return dots_; }

 private:
  cv::Mat pano_;  // CV_32FC3 when the scene is a panorama
  std::vector<Dot> dots_;
  std::vector<double> haloCos_;  // cosine of each dot's halo radius
};

// Side-by-side dual-fisheye picture, CV_8UC3 (or CV_32FC3 for the Float form, unrounded), of the
// given size (empty = the calibration frame). The left half shows lens 0, the right half lens 1; a
// pixel outside its lens's image circle is black.
cv::Mat renderDualFisheye(const Scene& scene, const CameraModel& camera, cv::Size picture = cv::Size());
cv::Mat renderDualFisheyeFloat(const Scene& scene, const CameraModel& camera,
                               cv::Size picture = cv::Size());

// The raw photo: a CV_16UC1 RGGB mosaic of width/2 x 2*height holding lens 0's half of the
// side-by-side picture above lens 1's half (describe it with camera.stackedOffset()). The frame
// width must be even.
cv::Mat renderRawMosaic(const Scene& scene, const CameraModel& camera);

// Ground truth panorama of width x height (both at least 2) in the stitcher's layout: CV_8UC3, or
// CV_32FC3 unrounded; the Raw form is its RGGB mosaic. With a rotation, the pixel of direction d
// shows the scene at rotation * d: the truth of a stitch that re-aims its output.
cv::Mat renderTruth(const Scene& scene, int width, int height,
                    const cv::Matx33d& rotation = cv::Matx33d::eye());
cv::Mat renderTruthFloat(const Scene& scene, int width, int height,
                         const cv::Matx33d& rotation = cv::Matx33d::eye());
cv::Mat renderTruthRaw(const Scene& scene, int width, int height);

// RGGB mosaic (red at even row and even column) of a BGR picture (CV_8UC3 or CV_32FC3, 0..255):
// red and blue sites hold 16 times the value, green sites 32 times, rounded, so that the raw
// stitcher's 8-bit reading of a site (>> 4 for red and blue, >> 5 for green) gives the colour back.
cv::Mat mosaicRGGB(const cv::Mat& bgr);
// Lens 0's half (left) of a side-by-side picture above lens 1's half (right); the width must be even.
cv::Mat stackLenses(const cv::Mat& sideBySide);

// Measures the centre of a dot in a picture (8-bit, 16-bit or float; 1 or 3 channels): the centroid,
// weighted by darkness below the halo level, of the pixels within windowRadius of guess. The window
// must stay inside the dot's halo and inside the image circle, so pass the projected position and a radius of about twice the
// dot's radius in pixels. levelScale is what one unit of the 8-bit scale is worth in the picture
// (16 for a 16-bit picture scaled like the red sites of a mosaic). False when the window holds no
// dark pixel.
bool locateDot(const cv::Mat& picture, const cv::Point2d& guess, double windowRadius, cv::Point2d* centre,
               double levelScale = 1.0);

// Path of the built dualfisheye-gen program.
std::string generatorProgram();

}  // namespace ksv::test
