// Point transforms between the four spaces of the camera geometry: fisheye pixels of one lens,
// unit directions, points of an equirectangular panorama and pixels of a virtual rectilinear view.
//
// Lens frame: the optical axis is +z; a ray at angle t from the axis and image angle p is
// (sin t cos p, sin t sin p, cos t). A panorama point (u, v) of W x H has polar angle v*pi/H from +z
// and azimuth 2*pi - 2*pi*u/W. A view pixel (x, y) of W x H and field of view F has the plane point
// X = (2x - W)/f, Y = (H - 2y)/f with f = W*90/F, and the ray (-1, X, Y) in the view's frame.
//
// The explicit forms take a 3x3 CV_32F matrix M applied to column vectors. The record forms build
// M from a lens's angles with the rotation helpers of Dewarp: the lens rotation is
// L = Ry(pitch + 90) * Rz(yaw) * Rx(roll), a view seen from the lens K = L * Rz(yawOffset) * P.
//
// A point that has no answer (a fisheye radius no angle of the lens reaches, a direction behind
// the view plane) comes out with NaN coordinates; lists keep one result per input point.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "Lens.h"

namespace ksv {

class CalculateParams {
 public:
  CalculateParams();
  ~CalculateParams();
  void getEyePoints();
  void getMinDistance();

  // Single points.
  static cv::Point3f eyePoint2d2Point3d(const cv::Point2f& p, float cx, float cy, float radius,
                                        const cv::Mat& M, float fov, int type);
  static cv::Point2f eyePoint2d2Point2d(const cv::Point2f& p, int W, int H, float cx, float cy, float radius,
                                        const cv::Mat& M, float fov, int type);
  static cv::Point2f eyePoint2RectPoint(const cv::Point2f& p, int W, int H, float viewFov, float cx, float cy,
                                        float radius, const cv::Mat& M, float fov, int type);
  static cv::Point2f rectPoint2EyePoint(const cv::Point2f& p, int W, int H, float viewFov, float cx, float cy,
                                        float radius, const cv::Mat& M, float fov, int type);
  static cv::Point2f point2d2EyePoint2d(const cv::Point2f& p, int W, int H, float cx, float cy, float radius,
                                        const cv::Mat& M, float fov, int type);
  // M takes no part: q is already a direction in the lens frame.
  static cv::Point2f point3d2EyePoint2d(const cv::Point3f& q, float cx, float cy, float radius,
                                        const cv::Mat& M, float fov, int type);

  // Lists with explicit parameters.
  static std::vector<cv::Point3f> eyePoints2d2Points3d(std::vector<cv::Point2f>& points, float cx, float cy,
                                                       float radius, const cv::Mat& M, float fov, int type);
  static std::vector<cv::Point2f> eyePoints2d2Points2d(std::vector<cv::Point2f>& points, int W, int H,
                                                       float cx, float cy, float radius, const cv::Mat& M,
                                                       float fov, int type);
  static std::vector<cv::Point2f> eyePoints2RectPoints(std::vector<cv::Point2f>& points, int W, int H,
                                                       float viewFov, float cx, float cy, float radius,
                                                       const cv::Mat& M, float fov, int type);
  static std::vector<cv::Point2f> rectPoints2EyePoints(std::vector<cv::Point2f>& points, int W, int H,
                                                       float viewFov, float cx, float cy, float radius,
                                                       const cv::Mat& M, float fov, int type);
  static std::vector<cv::Point2f> points2d2EyePoints2d(std::vector<cv::Point2f>& points, int W, int H,
                                                       float cx, float cy, float radius, const cv::Mat& M,
                                                       float fov, int type);
  static std::vector<cv::Point2f> points3d2EyePoints2d(std::vector<cv::Point3f>& points, float cx, float cy,
                                                       float radius, const cv::Mat& M, float fov, int type);
  // View pixels to unit directions M * ray / |M * ray|, and directions back to view pixels.
  static std::vector<cv::Point3f> rectPoints2SpherePoints(std::vector<cv::Point2f>& points, int W, int H,
                                                          float viewFov, const cv::Mat& M);
  static std::vector<cv::Point2f> spherePoints2RectPoints(std::vector<cv::Point3f>& points, int W, int H,
                                                          float viewFov, const cv::Mat& M);

  // Record forms.
  // Onto a 2048 x 1024 panorama, whatever the record's panorama size.
  static std::vector<cv::Point2f> eyePoints2d2Points2d(std::vector<cv::Point2f>& points, _LenParam& lens,
                                                       _Euler& angles);
  static std::vector<cv::Point3f> eyePoints2d2Points3d(std::vector<cv::Point2f>& points, _LenParam& lens,
                                                       _Euler& angles, float yawOffset);
  static std::vector<cv::Point2f> eyePoints2RectPoints(std::vector<cv::Point2f>& points, _LenParam& lens,
                                                       _Euler& angles, float* P, int W, int H, float viewFov,
                                                       float yawOffset);
  static std::vector<cv::Point2f> rectPoints2EyePoints(std::vector<cv::Point2f>& points, _LenParam& lens,
                                                       _Euler& angles, float* P, int W, int H, float viewFov,
                                                       float yawOffset);
  static std::vector<cv::Point3f> rectPoints2SpherePoints(std::vector<cv::Point2f>& points, _Euler& angles,
                                                          float* P, int W, int H, float viewFov,
                                                          float yawOffset);
  // The inverse of the record form of rectPoints2SpherePoints for the same angles and view.
  static std::vector<cv::Point2f> spherePoints2RectPoints(std::vector<cv::Point3f>& points, _Euler& angles,
                                                          float* P, int W, int H, float viewFov,
                                                          float yawOffset);
  // From the record's panorama size.
  static std::vector<cv::Point2f> points2d2EyePoints2d(std::vector<cv::Point2f>& points, _LenParam& lens,
                                                       _Euler& angles);
  static std::vector<cv::Point2f> points3d2EyePoints2d(std::vector<cv::Point3f>& points, _LenParam& lens,
                                                       _Euler& angles, float yawOffset);

  // Calibration refinement from matched fisheye points. A[i][k] (a pixel of view i's lensA) and
  // B[i][k] (of its lensB) show the same scene point. The two ints after the lists take no part.
  // Kind 2 measures in each view's rectilinear pixels (lensB seen with yaw offset lensB * 180),
  // kind 3 between unit directions; any other kind measures nothing and gives 0. Views past the
  // shortest of A, B and cams, and pairs past the shorter list of a view, are not measured. A view
  // that names a lens without a record, or any other failure, logs "error" and gives +infinity.
  // A point without an answer (outside the lens's reach, behind the view) makes the sum NaN.
  static double getDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                            std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                            std::vector<_LenParam> lenses, std::vector<_Euler>& angles,
                            std::vector<_MatchCamera>& cams, int kind);
  // Only the views that involve one lens (kind 2: those whose lensA it is; kind 3: lensA or lensB),
  // every list seen with yaw offset 0.
  static double getDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                            std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                            std::vector<_LenParam> lenses, std::vector<_Euler>& angles,
                            std::vector<_MatchCamera>& cams, int lens, int kind);
  // Greedy search: from the current state, tries one step of one value at a time (yaw, pitch and
  // roll of every lens but lens 0 by 0.2 degrees; centre and radius of every lens by 0.5 pixels),
  // keeps the best trial that does not raise the distance over a random subset of at most 30 pairs
  // per view, and stops in the third iteration in a row without improvement. Rewrites lenses and
  // angles in place; an unknown kind leaves them as they are.
  static void getMinDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                             std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                             std::vector<_LenParam>& lenses, std::vector<_Euler>& angles,
                             std::vector<_MatchCamera>& cams, int kind);
  static void getMinDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                             std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                             std::vector<_LenParam>& lenses, std::vector<_Euler>& angles,
                             std::vector<_MatchCamera>& cams);
};

}  // namespace ksv
