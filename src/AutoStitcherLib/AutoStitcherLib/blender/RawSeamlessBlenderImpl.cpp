/*
 * Bayer variant of the colour seam blender that overrides only the steps touching pixels, while
 * the base init and prepare do the geometry, flow and map warping. It scales lens maps to mosaic
 * pixels, demosaics the two seam strips and removes hot pixels from stills. alphaBlend then
 * samples each output site through the lens maps and the left alpha. setImage and setFrame clear
 * prepared first, so a refused picture leaves it false and the blend returns an empty matrix.
 */
#include "RawSeamlessBlenderImpl.h"

#include <algorithm>
#include <cmath>

#include "BlenderTaskPool.h"
#include "Offset.h"
#include "Transform.h"
#include "llog.h"
#include "raw_warpper.h"

namespace ksv {
namespace raw {

namespace {

constexpr float kTau = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;
// The hot-pixel test's factor: a sample stays unless it is this much brighter than all around it.
constexpr double kHotPixelFactor = 1.6;

}  // namespace

SeamlessBlenderImpl::SeamlessBlenderImpl() = default;
SeamlessBlenderImpl::~SeamlessBlenderImpl() = default;

void SeamlessBlenderImpl::setOffset(const std::string& offset, bool stackedFromSideBySide) {
  ksv::SeamlessBlenderImpl::setOffset(offset);
  if (!stackedFromSideBySide || widths.size() < 2 || heights.size() < 2 || centerX.size() < 2 ||
      centerY.size() < 2)
    return;
  // Doubling a frame beyond any camera's could overflow; such an offset is refused by init as read.
  for (int i = 0; i < 2; ++i)
    if (heights[i] > Offset::kMaxFrameSide || heights[i] < -Offset::kMaxFrameSide) return;
  // Lens 1 moves from the right half to the lower half of a picture half as wide and twice as
  // tall. Widths 4000, heights 2000 and a lens-1 centre of (3000, 1000) become widths 2000,
  // heights 4000 and a centre of (1000, 3000).
  centerX[1] = static_cast<float>(static_cast<double>(centerX[1]) - static_cast<double>(widths[1]) * 0.5);
  centerY[1] = centerY[1] + static_cast<float>(heights[1]);
  widths[0] = static_cast<int>(widths[0] * 0.5);
  widths[1] = static_cast<int>(widths[1] * 0.5);
  heights[0] = 2 * heights[0];
  heights[1] = 2 * heights[1];
}

void SeamlessBlenderImpl::setMapSrcSize(cv::Mat& map, const cv::Size& size) {
  if (map.type() != CV_32FC2) return;
  for (int r = 0; r < map.rows; ++r) {
    float* p = map.ptr<float>(r);
    for (int c = 0; c < map.cols; ++c) {
      p[2 * c] *= static_cast<float>(size.width);
      p[2 * c + 1] *= static_cast<float>(size.height);
    }
  }
}

void SeamlessBlenderImpl::init(const std::string& offset, int srcW, int srcH, int outW, int outH,
                               MAPTYPE mapType) {
  ksv::SeamlessBlenderImpl::init(offset, srcW, srcH, outW, outH, mapType);
  cleaned_.release();
  // The blend writes whole 2 x 2 cells of the pattern.
  if (usable && ((outW & 1) || (outH & 1))) {
    LLOG(LOG_ERROR) << "Bayer seam blender: the output " << outW << " x " << outH
                    << " must have an even width and height";
    usable = false;
  }
}

float SeamlessBlenderImpl::nadirHalfAngle() const {
  // Only the version-5 lenses narrow the band toward the nadir on the raw road.
  return lensVersion == 5 ? minAngle * 0.5f : blendAngle * 0.5f;
}

void SeamlessBlenderImpl::finishLensMap(cv::Mat& map, int lens) {
  // From coordinates normalised by the size minus one to mosaic pixels; (0, 0) marks no source.
  const float w = static_cast<float>(srcWidth), h = static_cast<float>(srcHeight);
  pool().runBands(map.rows, 4, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      float* p = map.ptr<float>(r);
      for (int c = 0; c < map.cols; ++c) {
        // Exact (0, 0) is skipped so the no-source marker survives scaling. Any other point
        // becomes pixels: (0.5, 0.25) on a 4000 x 6000 mosaic gives (2000, 1500).
        if (p[2 * c] == 0.0f && p[2 * c + 1] == 0.0f) continue;
        p[2 * c] *= w;
        p[2 * c + 1] *= h;
      }
    }
  });
  // Version-5 left lens maps are mirrored after scaling, so the flip works in mosaic pixels.
  if (lens == 0 && lensVersion == 5) flipLeftMap(map, 4);
}

void SeamlessBlenderImpl::flipLeftMap(cv::Mat& map, int threads) {
  const float w = static_cast<float>(srcWidth);
  pool().runBands(map.rows, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      float* p = map.ptr<float>(r);
      for (int c = 0; c < map.cols; ++c) p[2 * c] = w - p[2 * c];
    }
  });
}

void SeamlessBlenderImpl::buildStrips(const cv::Mat& mosaic) {
  const cv::Rect strip(0, 0, stripWidth, stripHeight);
  // One item per lens. run() also works on the calling thread, so both strips are done when it
  // returns.
  pool().run(2, [&](int lens) {
    if (lens == 0)
      remap_raw2rgb(mosaic, leftLineImage, leftLineMap, strip);
    else
      remap_raw2rgb(mosaic, rightLineImage, rightLineMap, strip);
  });
}

void SeamlessBlenderImpl::setImage(const cv::Mat& mosaic) {
  prepared = false;
  if (!acceptsPicture(mosaic, "setImage")) return;
  // A private copy, so removing hot pixels never writes to the caller's mosaic.
  cleaned_ = mosaic.clone();
  removeBadPixels(cleaned_, kHotPixelFactor);
  prepare(cleaned_, false);
}

void SeamlessBlenderImpl::setFrame(const cv::Mat& mosaic) {
  prepared = false;
  if (!acceptsPicture(mosaic, "setFrame")) return;
  // The first frame goes through setImage, so it is cleaned of hot pixels and prepared without
  // flow history. Later frames are neither copied nor cleaned, and cleaned_ shares the caller's
  // pixel data.
  if (firstFrame) {
    firstFrame = false;
    setImage(mosaic);
    return;
  }
  cleaned_ = mosaic;
  prepare(mosaic, true);
}

cv::Mat SeamlessBlenderImpl::blendImage(const cv::Mat& mosaic) {
  setImage(mosaic);
  if (!prepared) return cv::Mat();
  return alphaBlend(cleaned_, 8);
}

cv::Mat SeamlessBlenderImpl::blendFrame(const cv::Mat& mosaic) {
  setFrame(mosaic);
  if (!prepared) return cv::Mat();
  return alphaBlend(cleaned_, 8);
}

cv::Mat SeamlessBlenderImpl::alphaBlend(const cv::Mat& mosaic, int threads) {
  if (!acceptsPicture(mosaic, "alphaBlend")) return cv::Mat();
  threads = std::max(threads, 1);
  cv::Mat out(outHeight, outWidth, mosaic.type());
  // Output pixels map to map coordinates corner to corner. With a 2048-wide map and a 4096-wide
  // output, sx = 2047 / 4095, so column 4095 reads map column 2047.
  const float sx = static_cast<float>(mapWidth - 1) / static_cast<float>(outWidth - 1);
  const float sy = static_cast<float>(mapHeight - 1) / static_cast<float>(outHeight - 1);
  const rawImageData<unsigned short> view(mosaic.cols, mosaic.rows, static_cast<int>(mosaic.step[0]),
                                          mosaic.data);
  const bool rotate = !rotation.empty();
  float rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (rotate)
    for (int i = 0; i < 9; ++i) rot[i] = rotation.at<float>(i / 3, i % 3);
  const float mapW1 = static_cast<float>(mapWidth - 1), mapH1 = static_cast<float>(mapHeight - 1);
  const float* alpha = leftAlpha.ptr<float>();
  const float* left = leftMap.ptr<float>();
  const float* right = rightMap.ptr<float>();
  const float* sphere = sphereMap.ptr<float>();
  using Sampler = unsigned short (rawImageData<unsigned short>::*)(float, float) const;

  // The blended sample for one output site. With a rotation, the sphere direction at (u, v) is
  // normalised, rotated and turned back into map coordinates, with the azimuth wrapped into [0,
  // 2π) and mirrored, and the polar angle taken from acos. A rotated direction (0, 1, 0) has
  // azimuth π/2, so u = 0.75 mapW1 and v = mapH1 / 2.
  auto site = [&](int c, int r, Sampler sample) -> unsigned short {
    float u = static_cast<float>(c) * sx, v = static_cast<float>(r) * sy;
    if (rotate) {
      float d[3];
      Transform::slerpFloat(sphere, u, v, d, mapWidth, mapHeight, 3);
      const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      d[0] = d[0] / len;
      d[1] = d[1] / len;
      d[2] = d[2] / len;
      const float rx = rot[0] * d[0] + rot[1] * d[1] + rot[2] * d[2];
      const float ry = rot[3] * d[0] + rot[4] * d[1] + rot[5] * d[2];
      const float rz = rot[6] * d[0] + rot[7] * d[1] + rot[8] * d[2];
      float az = std::atan2(ry, rx) + kTau;
      if (az >= kTau) az = az - kTau;
      u = mapW1 * (kTau - az) / kTau;
      v = static_cast<float>(static_cast<double>(mapH1 * std::acos(rz)) / kPi);
    }
    float a = 0.0f;
    Transform::slerpFloat(alpha, u, v, &a, mapWidth, mapHeight, 1);
    float acc = 0.0f;
    float p[2];
    // Each lens is read only where its weight is positive, so a lens map is never sampled where
    // alpha gives it nothing.
    if (a > 0.0f) {
      Transform::slerpFloat(left, u, v, p, mapWidth, mapHeight, 2);
      acc = a * static_cast<float>((view.*sample)(p[0], p[1]));
    }
    if (1.0f - a > 0.0f) {
      Transform::slerpFloat(right, u, v, p, mapWidth, mapHeight, 2);
      acc = acc + (1.0f - a) * static_cast<float>((view.*sample)(p[0], p[1]));
    }
    return detail::store<unsigned short>(acc);
  };

  // Bands of even height, so that every band starts on a red row.
  const int band = (outHeight / threads) & ~1;
  pool().run(threads, [&](int k) {
    const int begin = k * band, end = k == threads - 1 ? outHeight : (k + 1) * band;
    for (int y = begin; y + 1 < end; y += 2) {
      unsigned short* top = out.ptr<unsigned short>(y);
      unsigned short* bottom = out.ptr<unsigned short>(y + 1);
      for (int x = 0; x + 1 < outWidth; x += 2) {
        // In RGGB cells, red sits at even row and column, green at the two mixed sites and blue at
        // odd row and column. Each site is read from the source with the sampler of its colour.
        top[x] = site(x, y, &rawImageData<unsigned short>::R2);
        top[x + 1] = site(x + 1, y, &rawImageData<unsigned short>::GG2);
        bottom[x] = site(x, y + 1, &rawImageData<unsigned short>::GG2);
        bottom[x + 1] = site(x + 1, y + 1, &rawImageData<unsigned short>::B2);
      }
    }
  });
  return out;
}

}  // namespace raw
}  // namespace ksv
