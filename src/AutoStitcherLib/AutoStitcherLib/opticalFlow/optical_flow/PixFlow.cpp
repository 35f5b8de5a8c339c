#include "PixFlow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "Median5x5.h"
#include "llog.h"

namespace surround360 {
namespace optical_flow {

namespace {

constexpr float kAlphaValid = 0.9f;        // alpha strictly above this counts as a valid pixel
constexpr float kFiniteDiffStep = 0.001f;  // offset of the numerical cost gradient
constexpr int kPatchRadius = 2;            // 5 x 5 patches in the box search
constexpr float kZeroDisplacementHandicap = 0.8f;
constexpr int kPyramidMinSize = 25;
constexpr int kPyramidMaxLevels = 1000;

// One level's gradient planes, each picture's x and y derivatives interleaved, so that a cost fetches
// both derivatives of a pixel and of its right neighbour with one load.
struct LevelPlanes {
  cv::Mat I0xy;
  cv::Mat I1xy;
  const float* i0;
  const float* i1;
  size_t stride;  // in floats
  int W;
  int H;

  LevelPlanes(const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y) {
    const cv::Mat c0[2] = {I0x, I0y};
    const cv::Mat c1[2] = {I1x, I1y};
    cv::merge(c0, 2, I0xy);
    cv::merge(c1, 2, I1xy);
    bind();
  }
  LevelPlanes(const cv::Mat& I0, const cv::Mat& I1) {
    detail::gradientPlanes(I0, I0xy);
    detail::gradientPlanes(I1, I1xy);
    bind();
  }

  void bind() {
    i0 = I0xy.ptr<float>();
    i1 = I1xy.ptr<float>();
    stride = I0xy.step1();
    W = I0xy.cols;
    H = I0xy.rows;
  }
};

struct CostWeights {
  float smooth;
  float vertical;
  float horizontal;
};

__attribute__((always_inline)) inline float matchCost(const LevelPlanes& p, const CostWeights& w, int x,
                                                      int y, float fx, float fy, float bx, float by) {
  float px = static_cast<float>(x) + fx;
  float py = static_cast<float>(y) + fy;
  // Written so that a NaN position lands on 0 instead of indexing outside the planes; after the clamp
  // the position is non-negative, so truncation is the floor.
  px = px > 0.0f ? px : 0.0f;
  py = py > 0.0f ? py : 0.0f;
  px = std::min(px, static_cast<float>(p.W - 2));
  py = std::min(py, static_cast<float>(p.H - 2));
  const int x0 = static_cast<int>(px);
  const int y0 = static_cast<int>(py);
  const float ax = px - static_cast<float>(x0);
  const float ay = py - static_cast<float>(y0);
  // Lanes (x, y derivative) of (x0, row) and (x0 + 1, row), blended down the rows, then across.
  const float* top = p.i1 + static_cast<size_t>(y0) * p.stride + 2 * static_cast<size_t>(x0);
  const cv::v_float32x4 rows =
      cv::v_load(top) * cv::v_setall_f32(1.0f - ay) + cv::v_load(top + p.stride) * cv::v_setall_f32(ay);
  const cv::v_float32x4 i1 =
      rows * cv::v_setall_f32(1.0f - ax) + cv::v_combine_high(rows, rows) * cv::v_setall_f32(ax);
  const cv::v_float32x4 e =
      cv::v_load_low(p.i0 + static_cast<size_t>(y) * p.stride + 2 * static_cast<size_t>(x)) - i1;
  const cv::v_float32x4 e2 = e * e;
  const float gradientTerm = std::sqrt(cv::v_extract_n<0>(e2 + cv::v_rotate_right<1>(e2)));
  const float sx = bx - fx;
  const float sy = by - fy;
  const float smoothTerm = w.smooth * std::sqrt(sx * sx + sy * sy);
  const float W = static_cast<float>(p.W);
  const float regularisation = w.vertical * std::fabs(fy) / W + w.horizontal * std::fabs(fx) / W;
  return gradientTerm + smoothTerm + regularisation;
}

struct GradientOffsets {
  cv::Vec2f dx;
  cv::Vec2f dy;
};

const GradientOffsets& gradientOffsets() {
  static const GradientOffsets offsets{cv::Vec2f(kFiniteDiffStep, 0.0f), cv::Vec2f(0.0f, kFiniteDiffStep)};
  return offsets;
}

__attribute__((always_inline)) inline cv::Vec2f costGradient(const LevelPlanes& p, const CostWeights& w,
                                                             int x, int y, const cv::Vec2f& f,
                                                             const cv::Vec2f& b, float c) {
  const GradientOffsets& o = gradientOffsets();
  const cv::Vec2f fdx = f + o.dx;
  const cv::Vec2f fdy = f + o.dy;
  const float gx = (matchCost(p, w, x, y, fdx[0], fdx[1], b[0], b[1]) - c) / kFiniteDiffStep;
  const float gy = (matchCost(p, w, x, y, fdy[0], fdy[1], b[0], b[1]) - c) / kFiniteDiffStep;
  return cv::Vec2f(gx, gy);
}

// The 5 x 5 median is a per-channel filter (OpenCV's medianBlur takes no two-channel float picture):
// the channels are split, filtered and merged.
void medianPerChannel(cv::Mat& flow) {
  cv::Mat channels[2];
  cv::split(flow, channels);
  cv::Mat filtered;
  for (cv::Mat& c : channels) {
    detail::median5x5(c, filtered);
    std::swap(c, filtered);
  }
  cv::merge(channels, 2, flow);
}

template <int kStep>
void sweep(const LevelPlanes& p, const CostWeights& w, float stepSize, const cv::Mat& alpha0,
           const cv::Mat& alpha1, const cv::Mat& blurred, cv::Mat& flow) {
  const int W = p.W;
  const int H = p.H;
  const int yBegin = kStep > 0 ? 0 : H - 1;
  const int yEnd = kStep > 0 ? H : -1;
  const int xBegin = kStep > 0 ? 0 : W - 1;
  const int xEnd = kStep > 0 ? W : -1;
  for (int y = yBegin; y != yEnd; y += kStep) {
    const float* a0 = alpha0.ptr<float>(y);
    const float* a1 = alpha1.ptr<float>(y);
    const cv::Vec2f* b = blurred.ptr<cv::Vec2f>(y);
    cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    const bool hasNeighbourRow = kStep > 0 ? y > 0 : y < H - 1;
    const cv::Vec2f* fn = hasNeighbourRow ? flow.ptr<cv::Vec2f>(y - kStep) : nullptr;
    for (int x = xBegin; x != xEnd; x += kStep) {
      if (!(a0[x] > kAlphaValid && a1[x] > kAlphaValid)) continue;
      const cv::Vec2f& bx = b[x];
      float c = matchCost(p, w, x, y, f[x][0], f[x][1], bx[0], bx[1]);
      const bool hasNeighbourColumn = kStep > 0 ? x > 0 : x < W - 1;
      if (hasNeighbourColumn) {
        const cv::Vec2f cand = f[x - kStep];
        const float cc = matchCost(p, w, x, y, cand[0], cand[1], bx[0], bx[1]);
        if (c > cc) {
          f[x] = cand;
          c = cc;
        }
      }
      if (fn) {
        const cv::Vec2f cand = fn[x];
        const float cc = matchCost(p, w, x, y, cand[0], cand[1], bx[0], bx[1]);
        if (c > cc) {
          f[x] = cand;
          c = cc;
        }
      }
      const cv::Vec2f g = costGradient(p, w, x, y, f[x], bx, c);
      f[x] -= stepSize * g;
    }
  }
}

}  // namespace

namespace detail {

// Central differences (replicated border) followed by the 3 x 3 Gaussian (reflect-101 border), in one
// pass with three rows of scratch: the general filter engine costs more in set-up and memory than in
// arithmetic on planes this small.
void gradientPlanes(const cv::Mat& image, cv::Mat& gxy) {
  const int W = image.cols;
  const int H = image.rows;
  gxy.create(H, W, CV_32FC2);
  if (W == 0 || H == 0) return;
  const cv::Mat kernel = cv::getGaussianKernel(3, 0.5, CV_32F);
  const float kSide = kernel.at<float>(0);
  const float kMiddle = kernel.at<float>(1);
  auto reflect = [](int i, int n) { return n == 1 ? 0 : (i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i)); };

  // Horizontally smoothed raw differences of padded row py (image row reflect(py - 1)): x part, then y.
  std::vector<float> raw(2 * static_cast<size_t>(W + 2));
  std::vector<float> ring(3 * 2 * static_cast<size_t>(W));
  int tags[3] = {-1, -1, -1};
  auto smoothedRow = [&](int py) -> const float* {
    float* dst = &ring[static_cast<size_t>(py % 3) * 2 * W];
    if (tags[py % 3] == py) return dst;
    tags[py % 3] = py;
    const int y = reflect(py - 1, H);
    const float* row = image.ptr<float>(y);
    const float* up = image.ptr<float>(std::max(y - 1, 0));
    const float* down = image.ptr<float>(std::min(y + 1, H - 1));
    float* rx = raw.data();
    float* ry = raw.data() + W + 2;
    for (int px = 0; px < W + 2; ++px) {
      const int x = reflect(px - 1, W);
      rx[px] = row[std::min(x + 1, W - 1)] - row[std::max(x - 1, 0)];
      ry[px] = down[x] - up[x];
    }
    for (int x = 0; x < W; ++x) {
      dst[x] = kSide * (rx[x] + rx[x + 2]) + kMiddle * rx[x + 1];
      dst[W + x] = kSide * (ry[x] + ry[x + 2]) + kMiddle * ry[x + 1];
    }
    return dst;
  };
  for (int y = 0; y < H; ++y) {
    const float* t0 = smoothedRow(y);
    const float* t1 = smoothedRow(y + 1);
    const float* t2 = smoothedRow(y + 2);
    cv::Vec2f* out = gxy.ptr<cv::Vec2f>(y);
    for (int x = 0; x < W; ++x) {
      out[x] = cv::Vec2f(kSide * (t0[x] + t2[x]) + kMiddle * t1[x],
                         kSide * (t0[W + x] + t2[W + x]) + kMiddle * t1[W + x]);
    }
  }
}

// Bilinear resize with OpenCV's pixel-centre mapping, scaling of both components, then the 3 x 3
// Gaussian of sigma 1 (reflect-101 border), row by row with three rows of scratch, so that the only
// full-resolution buffer is the result.
void upscaleAndSmooth(const cv::Mat& flow, cv::Size size, float scale, cv::Mat& out) {
  const int W = size.width;
  const int H = size.height;
  out.create(size, CV_32FC2);
  if (W == 0 || H == 0) return;
  const int sw = flow.cols;
  const int sh = flow.rows;
  // Source index and weight of the far neighbour per output column and row.
  auto mapping = [](int n, int sn, std::vector<int>& index, std::vector<float>& weight) {
    const double ratio = static_cast<double>(sn) / n;
    index.resize(n);
    weight.resize(n);
    for (int i = 0; i < n; ++i) {
      const float f = static_cast<float>((i + 0.5) * ratio - 0.5);
      int s = static_cast<int>(std::floor(f));
      float a = f - static_cast<float>(s);
      if (s < 0) {
        s = 0;
        a = 0.0f;
      }
      if (s >= sn - 1) {
        s = sn - 1;
        a = 0.0f;
      }
      index[i] = s;
      weight[i] = a;
    }
  };
  std::vector<int> sx, sy;
  std::vector<float> ax, ay;
  mapping(W, sw, sx, ax);
  mapping(H, sh, sy, ay);

  const cv::Mat kernel = cv::getGaussianKernel(3, 1.0, CV_32F);
  const float kSide = kernel.at<float>(0);
  const float kMiddle = kernel.at<float>(1);
  auto reflect = [](int i, int n) { return n == 1 ? 0 : (i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i)); };

  const size_t rowFloats = 2 * static_cast<size_t>(W);
  std::vector<int> near(static_cast<size_t>(W)), far(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) {
    near[x] = 2 * sx[x];
    far[x] = 2 * std::min(sx[x] + 1, sw - 1);
  }
  // Source rows interpolated across, each kept while two output rows use it.
  std::vector<float> across(2 * rowFloats);
  int acrossTags[2] = {-1, -1};
  auto acrossRow = [&](int s) -> const float* {
    float* dst = &across[static_cast<size_t>(s % 2) * rowFloats];
    if (acrossTags[s % 2] == s) return dst;
    acrossTags[s % 2] = s;
    const float* r = flow.ptr<float>(s);
    for (int x = 0; x < W; ++x) {
      const float a1 = ax[x];
      const float a0 = 1.0f - a1;
      dst[2 * x] = r[near[x]] * a0 + r[far[x]] * a1;
      dst[2 * x + 1] = r[near[x] + 1] * a0 + r[far[x] + 1] * a1;
    }
    return dst;
  };
  std::vector<float> resized(rowFloats);
  std::vector<float> ring(3 * rowFloats);
  int tags[3] = {-1, -1, -1};
  // Resized, scaled and horizontally smoothed output row y, channels interleaved.
  auto smoothedRow = [&](int y) -> const float* {
    float* dst = &ring[static_cast<size_t>(y % 3) * rowFloats];
    if (tags[y % 3] == y) return dst;
    tags[y % 3] = y;
    const float* h0 = acrossRow(sy[y]);
    const float* h1 = acrossRow(std::min(sy[y] + 1, sh - 1));
    const cv::v_float32x4 b1 = cv::v_setall_f32(ay[y]);
    const cv::v_float32x4 b0 = cv::v_setall_f32(1.0f - ay[y]);
    const cv::v_float32x4 factor = cv::v_setall_f32(scale);
    float* rs = resized.data();
    size_t j = 0;
    for (; j + 4 <= rowFloats; j += 4) {
      cv::v_store(rs + j, (cv::v_load(h0 + j) * b0 + cv::v_load(h1 + j) * b1) * factor);
    }
    for (; j < rowFloats; ++j) rs[j] = (h0[j] * (1.0f - ay[y]) + h1[j] * ay[y]) * scale;
    for (int x : {0, W - 1}) {
      const int left = 2 * reflect(x - 1, W);
      const int right = 2 * reflect(x + 1, W);
      dst[2 * x] = (rs[left] + rs[right]) * kSide + rs[2 * x] * kMiddle;
      dst[2 * x + 1] = (rs[left + 1] + rs[right + 1]) * kSide + rs[2 * x + 1] * kMiddle;
    }
    size_t i = 2;
    const cv::v_float32x4 side = cv::v_setall_f32(kSide);
    const cv::v_float32x4 middle = cv::v_setall_f32(kMiddle);
    for (; i + 4 + 2 <= rowFloats; i += 4) {
      cv::v_store(dst + i,
                  (cv::v_load(rs + i - 2) + cv::v_load(rs + i + 2)) * side + cv::v_load(rs + i) * middle);
    }
    for (; i + 2 < rowFloats; ++i) dst[i] = (rs[i - 2] + rs[i + 2]) * kSide + rs[i] * kMiddle;
    return dst;
  };
  for (int y = 0; y < H; ++y) {
    const float* above = smoothedRow(reflect(y - 1, H));
    const float* middle = smoothedRow(y);
    const float* below = smoothedRow(reflect(y + 1, H));
    float* o = out.ptr<float>(y);
    size_t i = 0;
    const cv::v_float32x4 side = cv::v_setall_f32(kSide);
    const cv::v_float32x4 centre = cv::v_setall_f32(kMiddle);
    for (; i + 4 <= rowFloats; i += 4) {
      cv::v_store(o + i,
                  (cv::v_load(above + i) + cv::v_load(below + i)) * side + cv::v_load(middle + i) * centre);
    }
    for (; i < rowFloats; ++i) o[i] = (above[i] + below[i]) * kSide + middle[i] * kMiddle;
  }
}

}  // namespace detail

template <bool kFlag, int kSearchRange>
void PixFlow<kFlag, kSearchRange>::computeOpticalFlow(const cv::Mat& I0, const cv::Mat& I1,
                                                      const cv::Mat& previousFlow, const cv::Mat& previousI0,
                                                      const cv::Mat& previousI1, cv::Mat& flow,
                                                      DirectionHint hint) {
  // Pictures are read as four bytes per pixel and a previous flow as two floats; anything else
  // would be read past its end.
  CV_CheckTypeEQ(I0.type(), CV_8UC4, "PixFlow picture");
  CV_CheckTypeEQ(I1.type(), CV_8UC4, "PixFlow picture");
  if (!previousFlow.empty()) {
    CV_CheckTypeEQ(previousFlow.type(), CV_32FC2, "PixFlow previous flow");
    CV_CheckTypeEQ(previousI0.type(), CV_8UC4, "PixFlow previous picture");
    CV_CheckTypeEQ(previousI1.type(), CV_8UC4, "PixFlow previous picture");
  }
  const int rows = I0.rows;
  const int cols = I0.cols;
  const cv::Size work(static_cast<int>(static_cast<float>(cols) * workScale),
                      static_cast<int>(static_cast<float>(rows) * workScale));
  // The bilinear cost reads a 2 x 2 neighbourhood of the working planes; a picture that shrinks below
  // that has nothing to match, and reading it would leave the planes. (An empty picture is left to
  // the image library, which refuses it.)
  if (!I0.empty() && (work.width < 2 || work.height < 2)) {
    flow = cv::Mat::zeros(rows, cols, CV_32FC2);
    return;
  }

  // Everything but the level flow is released before the full-size result is made, which keeps the
  // flow threads' heaps small.
  cv::Mat levelFlow;
  {
    cv::Mat I0s, I1s;
    cv::resize(I0, I0s, work, 0, 0, cv::INTER_CUBIC);
    cv::resize(I1, I1s, work, 0, 0, cv::INTER_CUBIC);

    const bool temporal = !previousFlow.empty();
    cv::Mat motion;
    cv::Mat previousFlowS;
    if (temporal) {
      motion.create(work, CV_32FC1);
      cv::resize(previousFlow, previousFlowS, work, 0, 0, cv::INTER_CUBIC);
      previousFlowS *= static_cast<float>(previousFlowS.rows) / static_cast<float>(previousFlow.rows);
      cv::Mat P0, P1;
      cv::resize(previousI0, P0, work, 0, 0, cv::INTER_CUBIC);
      cv::resize(previousI1, P1, work, 0, 0, cv::INTER_CUBIC);
      for (int y = 0; y < work.height; ++y) {
        const cv::Vec4b* c0 = I0s.ptr<cv::Vec4b>(y);
        const cv::Vec4b* c1 = I1s.ptr<cv::Vec4b>(y);
        const cv::Vec4b* p0 = P0.ptr<cv::Vec4b>(y);
        const cv::Vec4b* p1 = P1.ptr<cv::Vec4b>(y);
        float* m = motion.ptr<float>(y);
        for (int x = 0; x < work.width; ++x) {
          int sum = 0;
          for (int c = 0; c < 3; ++c) sum += std::abs(c0[x][c] - p0[x][c]) + std::abs(c1[x][c] - p1[x][c]);
          m[x] = static_cast<float>(sum / 765.0);
        }
      }
    }

    auto greyAndAlpha = [](const cv::Mat& bgra, cv::Mat& grey, cv::Mat& alpha) {
      cv::Mat g8, a8;
      cv::cvtColor(bgra, g8, cv::COLOR_BGRA2GRAY);
      g8.convertTo(grey, CV_32F, 1.0 / 255.0);
      cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0.25);
      cv::extractChannel(bgra, a8, 3);
      a8.convertTo(alpha, CV_32F, 1.0 / 255.0);
    };
    cv::Mat grey0, grey1, alpha0, alpha1;
    greyAndAlpha(I0s, grey0, alpha0);
    greyAndAlpha(I1s, grey1, alpha1);
    I0s.release();
    I1s.release();

    std::vector<cv::Mat> pyrGrey0 = buildPyramid(grey0);
    std::vector<cv::Mat> pyrGrey1 = buildPyramid(grey1);
    std::vector<cv::Mat> pyrAlpha0 = buildPyramid(alpha0);
    std::vector<cv::Mat> pyrAlpha1 = buildPyramid(alpha1);
    std::vector<cv::Mat> pyrPreviousFlow, pyrMotion;
    if (temporal) {
      pyrPreviousFlow = buildPyramid(previousFlowS);
      pyrMotion = buildPyramid(motion);
      for (size_t i = 1; i < pyrPreviousFlow.size(); ++i) {
        pyrPreviousFlow[i] *=
            static_cast<float>(pyrPreviousFlow[i].rows) / static_cast<float>(pyrPreviousFlow[0].rows);
      }
    }

    const float levelUp = 1.0f / levelScale;
    for (int l = static_cast<int>(pyrGrey0.size()) - 1; l >= 0; --l) {
      patchMatchPropagationAndSearch(pyrGrey0[l], pyrGrey1[l], pyrAlpha0[l], pyrAlpha1[l], levelFlow, hint);
      if (temporal) {
        for (int y = 0; y < levelFlow.rows; ++y) {
          cv::Vec2f* f = levelFlow.ptr<cv::Vec2f>(y);
          const cv::Vec2f* pf = pyrPreviousFlow[l].ptr<cv::Vec2f>(y);
          const float* m = pyrMotion[l].ptr<float>(y);
          for (int x = 0; x < levelFlow.cols; ++x) {
            const float change = 10.0f * m[x];
            const float weight = change < 0.3f ? 0.3f : std::min(1.0f, change);
            f[x] = weight * f[x] + (1.0f - weight) * pf[x];
          }
        }
      }
      if (l > 0) {
        cv::resize(levelFlow, levelFlow, pyrGrey0[l - 1].size(), 0, 0, cv::INTER_CUBIC);
        levelFlow *= levelUp;
      }
      // A finished level's planes are not needed again.
      for (std::vector<cv::Mat>* pyramid :
           {&pyrGrey0, &pyrGrey1, &pyrAlpha0, &pyrAlpha1, &pyrPreviousFlow, &pyrMotion}) {
        if (static_cast<int>(pyramid->size()) > l) (*pyramid)[l].release();
      }
    }
  }

  cv::Mat result;
  detail::upscaleAndSmooth(levelFlow, cv::Size(cols, rows), 1.0f / workScale, result);
  flow = result;
}

template <bool kFlag, int kSearchRange>
std::vector<cv::Mat> PixFlow<kFlag, kSearchRange>::buildPyramid(const cv::Mat& image) const {
  std::vector<cv::Mat> pyramid{image};
  while (pyramid.size() < static_cast<size_t>(kPyramidMaxLevels)) {
    const cv::Mat& last = pyramid.back();
    const int nextRows = static_cast<int>(static_cast<float>(last.rows) * levelScale + 0.5f);
    if (nextRows < kPyramidMinSize) break;
    const int nextCols = static_cast<int>(static_cast<float>(last.cols) * levelScale + 0.5f);
    if (nextCols < kPyramidMinSize) break;
    cv::Mat next;
    cv::resize(last, next, cv::Size(nextCols, nextRows), 0, 0, cv::INTER_LINEAR);
    pyramid.push_back(next);
  }
  return pyramid;
}

template <bool kFlag, int kSearchRange>
void PixFlow<kFlag, kSearchRange>::patchMatchPropagationAndSearch(const cv::Mat& I0, const cv::Mat& I1,
                                                                  const cv::Mat& alpha0,
                                                                  const cv::Mat& alpha1, cv::Mat& flow,
                                                                  DirectionHint hint) const {
  if (flow.empty()) {
    flow = cv::Mat::zeros(I0.size(), CV_32FC2);
    if constexpr (kSearchRange > 0) {
      if (hint != UNKNOWN) adjustInitialFlow(I0, I1, alpha0, alpha1, flow, hint);
    }
  }

  cv::Mat blurred;
  cv::GaussianBlur(flow, blurred, cv::Size(15, 15), 8.0);

  const LevelPlanes planes(I0, I1);
  const CostWeights weights{smoothWeight, verticalWeight, horizontalWeight};
  sweep<1>(planes, weights, stepSize, alpha0, alpha1, blurred, flow);
  medianPerChannel(flow);
  sweep<-1>(planes, weights, stepSize, alpha0, alpha1, blurred, flow);
  medianPerChannel(flow);
  lowAlphaFlowDiffusion(alpha0, alpha1, flow);
}

template <bool kFlag, int kSearchRange>
float PixFlow<kFlag, kSearchRange>::computeCost(const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x,
                                                const cv::Mat& I1y, int x, int y, const cv::Vec2f& f,
                                                const cv::Vec2f& blurred) const {
  return matchCost(LevelPlanes(I0x, I0y, I1x, I1y), {smoothWeight, verticalWeight, horizontalWeight}, x, y,
                   f[0], f[1], blurred[0], blurred[1]);
}

template <bool kFlag, int kSearchRange>
cv::Vec2f PixFlow<kFlag, kSearchRange>::errorGradient(const cv::Mat& I0, const cv::Mat& I0x,
                                                      const cv::Mat& I0y, const cv::Mat& I1x,
                                                      const cv::Mat& I1y, int x, int y, const cv::Mat& flow,
                                                      const cv::Mat& blurredFlow, float currentCost) const {
  LevelPlanes planes(I0x, I0y, I1x, I1y);
  planes.W = I0.cols;
  return costGradient(planes, {smoothWeight, verticalWeight, horizontalWeight}, x, y,
                      flow.at<cv::Vec2f>(y, x), blurredFlow.at<cv::Vec2f>(y, x), currentCost);
}

template <bool kFlag, int kSearchRange>
void PixFlow<kFlag, kSearchRange>::lowAlphaFlowDiffusion(const cv::Mat& alpha0, const cv::Mat& alpha1,
                                                         cv::Mat& flow) const {
  // Where both pictures are fully valid everywhere (the stitcher's strips), every vector stays as it is,
  // and the smoothed field need not be made.
  bool allValid = true;
  for (int y = 0; y < flow.rows && allValid; ++y) {
    const float* a0 = alpha0.ptr<float>(y);
    const float* a1 = alpha1.ptr<float>(y);
    for (int x = 0; x < flow.cols; ++x) {
      if (a0[x] * a1[x] != 1.0f) {
        allValid = false;
        break;
      }
    }
  }
  if (allValid) return;

  cv::Mat smooth;
  cv::GaussianBlur(flow, smooth, cv::Size(15, 15), 8.0);
  for (int y = 0; y < flow.rows; ++y) {
    const float* a0 = alpha0.ptr<float>(y);
    const float* a1 = alpha1.ptr<float>(y);
    const cv::Vec2f* s = smooth.ptr<cv::Vec2f>(y);
    cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    for (int x = 0; x < flow.cols; ++x) {
      const float a = a0[x] * a1[x];
      f[x] = a * f[x] + (1.0f - a) * s[x];
    }
  }
}

template <bool kFlag, int kSearchRange>
template <int R, typename>
cv::Rect PixFlow<kFlag, kSearchRange>::computeSearchBox(DirectionHint hint) const {
  switch (hint) {
    case RIGHT:
      return cv::Rect(0, -1, 6, 3);
    case DOWN:
      return cv::Rect(-1, 0, 3, 6);
    case LEFT:
      return cv::Rect(-5, -1, 6, 3);
    case UP:
      return cv::Rect(-1, -5, 3, 6);
    default:
      LLOG(ksv::LOG_ERROR) << "unexpected direction " << static_cast<int>(hint);
      return cv::Rect(0, 0, 0, 0);
  }
}

template <bool kFlag, int kSearchRange>
template <int R, typename>
float PixFlow<kFlag, kSearchRange>::computePatchError(const cv::Mat& I0, const cv::Mat& alpha0, int x0,
                                                      int y0, const cv::Mat& I1, const cv::Mat& alpha1,
                                                      int x1, int y1) const {
  float D = 0.0f;
  float A = 0.0f;
  for (int dy = -kPatchRadius; dy <= kPatchRadius; ++dy) {
    const int ya = y0 + dy;
    if (ya < 0 || ya >= I0.rows) continue;
    const int yb = std::min(std::max(y1 + dy, 0), I1.rows - 1);
    const float* i0 = I0.ptr<float>(ya);
    const float* a0 = alpha0.ptr<float>(ya);
    const float* i1 = I1.ptr<float>(yb);
    const float* a1 = alpha1.ptr<float>(yb);
    for (int dx = -kPatchRadius; dx <= kPatchRadius; ++dx) {
      const int xa = x0 + dx;
      if (xa < 0 || xa >= I0.cols) continue;
      const int xb = std::min(std::max(x1 + dx, 0), I1.cols - 1);
      D += std::fabs(i0[xa] - i1[xb]);
      A += a0[xa] * a1[xb];
    }
  }
  const int ddx = x1 - x0;
  const int ddy = y1 - y0;
  const float d = static_cast<float>(std::sqrt(static_cast<double>(ddx * ddx + ddy * ddy)));
  return (D / A) * (1.0f + d / 5.0f);
}

namespace {

// The box search's rows with margins, so that one vector loop serves every pixel: outside I0 the
// patch terms are multiplied by 0 and add exactly nothing (computePatchError skips them), and I1
// repeats its border (computePatchError clamps). The margins also cover the lanes past a row's end.
// Rows are padded when first asked for and kept in small rings: the search walks down the picture and
// never needs more than 5 rows of I0 and 15 of I1 at a time, so no padded copy of a plane is made.
class PaddedSearchPlanes {
 public:
  static constexpr int kMargin = 12;

  PaddedSearchPlanes(const cv::Mat& i0, const cv::Mat& a0, const cv::Mat& i1, const cv::Mat& a1, float gain)
      : W(i0.cols), H(i0.rows), i0_(i0), a0_(a0), i1_(i1), a1_(a1), gain_(gain), width_(W + 2 * kMargin) {
    ring0_.assign(static_cast<size_t>(kRing0) * 3 * width_, 0.0f);
    ring1_.assign(static_cast<size_t>(kRing1) * 2 * width_, 0.0f);
    tag0_.fill(kNone);
    tag1_.fill(kNone);
  }

  // Pointers to column 0 of row y of I0, alpha0 and the inside mask (y may lie outside I0).
  void rows0(int y, const float*& i0, const float*& a0, const float*& inside) {
    const int slot = (y + kRing0) % kRing0;
    float* base = &ring0_[static_cast<size_t>(slot) * 3 * width_];
    if (tag0_[slot] != y) {
      tag0_[slot] = y;
      std::fill(base, base + 3 * width_, 0.0f);
      if (y >= 0 && y < H) {
        std::copy(i0_.ptr<float>(y), i0_.ptr<float>(y) + W, base + kMargin);
        std::copy(a0_.ptr<float>(y), a0_.ptr<float>(y) + W, base + width_ + kMargin);
        std::fill(base + 2 * width_ + kMargin, base + 2 * width_ + kMargin + W, 1.0f);
      }
    }
    i0 = base + kMargin;
    a0 = base + width_ + kMargin;
    inside = base + 2 * width_ + kMargin;
  }

  // Pointers to column 0 of row y (0 <= y < H) of the gained I1 and of alpha1.
  void rows1(int y, const float*& i1, const float*& a1) {
    const int slot = y % kRing1;
    float* base = &ring1_[static_cast<size_t>(slot) * 2 * width_];
    if (tag1_[slot] != y) {
      tag1_[slot] = y;
      const float* src = i1_.ptr<float>(y);
      const float* alpha = a1_.ptr<float>(y);
      for (int i = 0; i < width_; ++i) {
        const int x = std::min(std::max(i - kMargin, 0), W - 1);
        base[i] = src[x] * gain_;
        base[width_ + i] = alpha[x];
      }
    }
    i1 = base + kMargin;
    a1 = base + width_ + kMargin;
  }

  const int W;
  const int H;

 private:
  static constexpr int kRing0 = 8;
  static constexpr int kRing1 = 16;
  static constexpr int kNone = -1000000;
  const cv::Mat& i0_;
  const cv::Mat& a0_;
  const cv::Mat& i1_;
  const cv::Mat& a1_;
  const float gain_;
  const int width_;
  std::vector<float> ring0_;
  std::vector<float> ring1_;
  std::array<int, kRing0> tag0_;
  std::array<int, kRing1> tag1_;
};

constexpr int kPatchSide = 2 * kPatchRadius + 1;

// Row pointers of the 5 patch rows on both sides, and the distance factor of one displacement.
struct PatchRows {
  const float* i0[kPatchSide];
  const float* a0[kPatchSide];
  const float* in0[kPatchSide];
  const float* i1[kPatchSide];
  const float* a1[kPatchSide];
  float factor;

  PatchRows(PaddedSearchPlanes& p, int y0, int y1, int dx) {
    for (int r = 0; r < kPatchSide; ++r) {
      p.rows0(y0 + r - kPatchRadius, i0[r], a0[r], in0[r]);
      p.rows1(std::min(std::max(y1 + r - kPatchRadius, 0), p.H - 1), i1[r], a1[r]);
      i1[r] += dx;
      a1[r] += dx;
    }
    const int dy = y1 - y0;
    const float d = static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
    factor = 1.0f + d / 5.0f;
  }
};

// Patch errors of pixels xBegin..xEnd-1 of row y0 against row y1 shifted by dx: the sums of
// computePatchError, term by term in its order, four pixels at a time.
void rowPatchErrors4(const PatchRows& rows, int xBegin, int xEnd, float* errors) {
  const cv::v_float32x4 factor = cv::v_setall_f32(rows.factor);
  for (int x = xBegin; x < xEnd; x += 4) {
    cv::v_float32x4 D = cv::v_setzero_f32();
    cv::v_float32x4 A = cv::v_setzero_f32();
    for (int r = 0; r < kPatchSide; ++r) {
      for (int c = x - kPatchRadius; c <= x + kPatchRadius; ++c) {
        const cv::v_float32x4 inside = cv::v_load(rows.in0[r] + c);
        D = D + inside * cv::v_absdiff(cv::v_load(rows.i0[r] + c), cv::v_load(rows.i1[r] + c));
        A = A + cv::v_load(rows.a0[r] + c) * cv::v_load(rows.a1[r] + c);
      }
    }
    cv::v_store(errors + x, (D / A) * factor);
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KSV_PIXFLOW_AVX2 1
// The same sums eight pixels at a time where the processor has AVX2; the operations are the same
// IEEE single-precision ones (no fused multiply-add), so the errors are identical.
typedef float Float8 __attribute__((vector_size(32)));
typedef int Int8 __attribute__((vector_size(32)));

__attribute__((target("avx2"), always_inline)) inline Float8 load8(const float* p) {
  Float8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

__attribute__((target("avx2"))) void rowPatchErrors8(const PatchRows& rows, int xBegin, int xEnd,
                                                     float* errors) {
  const Int8 absMask = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                        0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  const Float8 factor = {rows.factor, rows.factor, rows.factor, rows.factor,
                         rows.factor, rows.factor, rows.factor, rows.factor};
  for (int x = xBegin; x < xEnd; x += 8) {
    Float8 D = {};
    Float8 A = {};
    for (int r = 0; r < kPatchSide; ++r) {
      for (int c = x - kPatchRadius; c <= x + kPatchRadius; ++c) {
        const Float8 diff = load8(rows.i0[r] + c) - load8(rows.i1[r] + c);
        const Float8 absDiff = reinterpret_cast<Float8>(reinterpret_cast<Int8>(diff) & absMask);
        D = D + load8(rows.in0[r] + c) * absDiff;
        A = A + load8(rows.a0[r] + c) * load8(rows.a1[r] + c);
      }
    }
    const Float8 e = (D / A) * factor;
    std::memcpy(errors + x, &e, sizeof(e));
  }
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

void rowPatchErrors(PaddedSearchPlanes& p, int y0, int y1, int dx, int xBegin, int xEnd, float* errors) {
  const PatchRows rows(p, y0, y1, dx);
#ifdef KSV_PIXFLOW_AVX2
  if (haveAvx2()) {
    rowPatchErrors8(rows, xBegin, xEnd, errors);
    return;
  }
#endif
  rowPatchErrors4(rows, xBegin, xEnd, errors);
}

}  // namespace

template <bool kFlag, int kSearchRange>
template <int R, typename>
void PixFlow<kFlag, kSearchRange>::adjustInitialFlow(const cv::Mat& I0, const cv::Mat& I1,
                                                     const cv::Mat& alpha0, const cv::Mat& alpha1,
                                                     cv::Mat& flow, DirectionHint hint) const {
  float s0 = 0.0f;
  float s1 = 0.0f;
  for (int y = 0; y < I0.rows; ++y) {
    const float* i0 = I0.ptr<float>(y);
    const float* i1 = I1.ptr<float>(y);
    const float* a0 = alpha0.ptr<float>(y);
    const float* a1 = alpha1.ptr<float>(y);
    for (int x = 0; x < I0.cols; ++x) {
      s0 += i0[x] * a0[x] * a1[x];
      s1 += i1[x] * a0[x] * a1[x];
    }
  }
  const cv::Rect box = computeSearchBox(hint);
  const int W = I0.cols;
  const int H = I0.rows;
  // I1 is scaled by s0 / s1 as its rows are padded.
  PaddedSearchPlanes planes(I0, alpha0, I1, alpha1, s0 / s1);

  // A whole row per displacement, so that the patch sums vectorise across pixels; every pixel still
  // sees the zero displacement first and then the box in scan order (dy outer, dx inner).
  const size_t lanes = static_cast<size_t>(W) + 8;
  std::vector<float> best(lanes), errors(lanes);
  std::vector<int> bestX(lanes), bestY(lanes);
  for (int y = 0; y < H; ++y) {
    const float* a0 = alpha0.ptr<float>(y);
    rowPatchErrors(planes, y, y, 0, 0, W, errors.data());
    for (int x = 0; x < W; ++x) {
      best[x] = kZeroDisplacementHandicap * errors[x];
      bestX[x] = x;
      bestY[x] = y;
    }
    if (box.height > 0) {
      for (int dy = box.y; dy < box.y + box.height; ++dy) {
        const int y1 = y + dy;
        if (y1 < 0 || y1 >= H) continue;
        for (int dx = box.x; dx < box.x + box.width; ++dx) {
          const int xBegin = std::max(0, -dx);
          const int xEnd = std::min(W, W - dx);
          if (xBegin >= xEnd) continue;
          rowPatchErrors(planes, y, y1, dx, xBegin, xEnd, errors.data());
          for (int x = xBegin; x < xEnd; ++x) {
            if (errors[x] < best[x]) {
              best[x] = errors[x];
              bestX[x] = x + dx;
              bestY[x] = y1;
            }
          }
        }
      }
    }
    cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    for (int x = 0; x < W; ++x) {
      if (!(a0[x] > kAlphaValid)) continue;
      f[x] = cv::Vec2f(static_cast<float>(bestX[x] - x), static_cast<float>(bestY[x] - y));
    }
  }
}

template class PixFlow<false, 20>;
template class PixFlow<false, 0>;
template void PixFlow<false, 20>::adjustInitialFlow<20, void>(const cv::Mat&, const cv::Mat&, const cv::Mat&,
                                                              const cv::Mat&, cv::Mat&, DirectionHint) const;
template cv::Rect PixFlow<false, 20>::computeSearchBox<20, void>(DirectionHint) const;
template float PixFlow<false, 20>::computePatchError<20, void>(const cv::Mat&, const cv::Mat&, int, int,
                                                               const cv::Mat&, const cv::Mat&, int,
                                                               int) const;

}  // namespace optical_flow
}  // namespace surround360
