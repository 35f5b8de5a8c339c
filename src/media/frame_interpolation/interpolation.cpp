#include "interpolation.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "outputline.h"

FrameInterpolationBuffers::FrameInterpolationBuffers(int preset) : optFlow0(cv::DISOpticalFlow::create(preset)) {}

namespace {

// "光流时间: " in the code page the desktop application's log reader expects.
const char kFlowTimeLabel[] = "\xb9\xe2\xc1\xf7\xca\xb1\xbc\xe4\x3a\x20";

void printFlowTime(std::clock_t ticks) {
  ksv::writeOutputLine(std::string(kFlowTimeLabel) + std::to_string(static_cast<long long>(ticks)));
}

enum class Rounding { beforeHalf, afterHalf };

// Where the pixel at (y, x) lands; false when it leaves the frame. The half-pixel shift puts the
// sample at the pixel's centre before truncation, which is why a target between -1 and 0 still
// lands in row or column 0.
template <Rounding rounding>
inline bool target(float d, int i, int limit, int& t) {
  if constexpr (rounding == Rounding::beforeHalf) {
    const float v = d + (static_cast<float>(i) + 0.5f);
    // NaN fails both comparisons, so a damaged flow value drops its pixel instead of indexing with it.
    if (!(v > -1.0f && v < static_cast<float>(limit))) return false;
    t = static_cast<int>(v);
  } else {
    const double v = static_cast<double>(d + static_cast<float>(i)) + 0.5;
    if (!(v > -1.0 && v < static_cast<double>(limit))) return false;
    t = static_cast<int>(v);
  }
  return true;
}

// Forward splat in row order, so a later source pixel wins a shared target. A zero byte would read
// as "nothing landed here", so landed zeros are written as 1.
template <Rounding rounding>
void splat(const cv::Mat& I0, const cv::Mat& flowField, cv::Mat& out) {
  const int rows = I0.rows;
  const int cols = I0.cols;
  for (int y = 0; y < rows; ++y) {
    const cv::Vec2f* flow = flowField.ptr<cv::Vec2f>(y);
    const uchar* src = I0.ptr<uchar>(y);
    for (int x = 0; x < cols; ++x) {
      int r = 0;
      int c = 0;
      if (!target<rounding>(flow[x][1], y, rows, r) || !target<rounding>(flow[x][0], x, cols, c)) continue;
      uchar* dst = out.ptr<uchar>(r) + 3 * c;
      for (int k = 0; k < 3; ++k) {
        const uchar v = src[3 * x + k];
        dst[k] = v == 0 ? 1 : v;
      }
    }
  }
}

// A byte where the frames agree from the earlier frame, any other from the splat. gcc leaves such a
// loop scalar at -O2; it is worth its vectors here.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void selectUnchanged(const uchar* __restrict a, const uchar* __restrict z, const uchar* __restrict t,
                     uchar* __restrict o, size_t n) {
  for (size_t i = 0; i < n; ++i) o[i] = a[i] == z[i] ? a[i] : t[i];
}

void interpolate(const cv::Mat& in0, const cv::Mat& in1, double scale, cv::Mat& out,
                 FrameInterpolationBuffers& b, Rounding rounding) {
  // Headers first: out may be one of the inputs.
  const cv::Mat first = in0;
  const cv::Mat second = in1;
  out.release();
  if (first.empty() || first.type() != CV_8UC3 || second.size() != first.size() || second.type() != first.type() ||
      !(scale > 0.0 && scale <= 1.0) || !b.optFlow0) {
    return;
  }
  const int rows = first.rows;
  const int cols = first.cols;
  const cv::Size reduced(static_cast<int>(cols * scale), static_cast<int>(rows * scale));
  if (reduced.width < 1 || reduced.height < 1) return;
  // The hole filling reads neighbours across row ends through the flat array: both frames must be
  // one block.
  const cv::Mat I0 = first.isContinuous() ? first : first.clone();
  const cv::Mat I1 = second.isContinuous() ? second : second.clone();

  cv::resize(I0, b.scaleImg1, reduced, 0, 0, cv::INTER_NEAREST);
  cv::resize(I1, b.scaleImg2, reduced, 0, 0, cv::INTER_NEAREST);
  // The gray weights are applied as if the channels were R, G, B; both frames get the same
  // weights, which is all the flow needs.
  cv::cvtColor(b.scaleImg1, b.gray1, cv::COLOR_RGB2GRAY);
  cv::cvtColor(b.scaleImg2, b.gray2, cv::COLOR_RGB2GRAY);

  // The flow engine starts from the flow it is handed when that has the right size: the fine form
  // keeps its last flow for that, the fast form starts every pair afresh.
  cv::Mat freshFlow;
  cv::Mat& flow = rounding == Rounding::afterHalf ? b.scaleFlow : freshFlow;
  const std::clock_t start = std::clock();
  b.optFlow0->calc(b.gray1, b.gray2, flow);
  printFlowTime(std::clock() - start);

  // Back to full-resolution pixels and halved (the flow to the midpoint), then a 5 x 5 box blur;
  // the scaling rides in the blur's horizontal kernel so the full-size field is walked once less.
  cv::resize(flow, b.srcFlow, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
  const float factor = static_cast<float>(1.0 / (2.0 * scale));
  const cv::Mat horizontal(1, 5, CV_32F, cv::Scalar(factor / 5.0f));
  const cv::Mat vertical(5, 1, CV_32F, cv::Scalar(1.0f / 5.0f));
  cv::sepFilter2D(b.srcFlow, b.srcFlow, -1, horizontal, vertical);

  // The splat goes to the working copy; the output is then written whole from it and the frames.
  b.tmp.create(rows, cols, CV_8UC3);
  b.tmp.setTo(cv::Scalar::all(0));
  if (rounding == Rounding::beforeHalf) {
    splat<Rounding::beforeHalf>(I0, b.srcFlow, b.tmp);
  } else {
    splat<Rounding::afterHalf>(I0, b.srcFlow, b.tmp);
  }
  out.create(rows, cols, CV_8UC3);

  // Holes, byte by byte. What did not change between the frames keeps its value whatever the
  // splat put there; a byte nothing reached takes the first landed neighbour of the same channel
  // within two pixels or two rows. Neighbours come from the splat's copy, so filled bytes never
  // fill others, which makes the rows independent.
  const long long n = static_cast<long long>(rows) * cols * 3;
  const long long row = 3LL * cols;
  const uchar* __restrict a = I0.ptr<uchar>();
  const uchar* __restrict z = I1.ptr<uchar>();
  const uchar* __restrict t = b.tmp.ptr<uchar>();
  uchar* __restrict o = out.ptr<uchar>();
  const long long offsets[8] = {3, -3, -row, row, 6, -6, -2 * row, 2 * row};
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    const long long begin = static_cast<long long>(range.start) * row;
    const long long end = static_cast<long long>(range.end) * row;
    // Most bytes are settled by a plain select, which the compiler vectorises; the rare holes (the
    // only zero bytes of the splat) are then found with memchr.
    selectUnchanged(a + begin, z + begin, t + begin, o + begin, static_cast<size_t>(end - begin));
    for (const uchar* hole = t + begin;
         (hole = static_cast<const uchar*>(std::memchr(hole, 0, static_cast<size_t>(t + end - hole)))) != nullptr;
         ++hole) {
      const long long i = hole - t;
      if (a[i] == z[i]) continue;
      for (const long long d : offsets) {
        const long long j = i + d;
        if (j >= 0 && j < n && t[j] != 0) {
          o[i] = t[j];
          break;
        }
      }
    }
  });
}

}  // namespace

void frameInterpolation(const cv::Mat& I0, const cv::Mat& I1, double scale, cv::Mat& out,
                        FrameInterpolationBuffers& buffers) {
  interpolate(I0, I1, scale, out, buffers, Rounding::beforeHalf);
}

void frameInterpolation2(const cv::Mat& I0, const cv::Mat& I1, double scale, cv::Mat& out,
                         FrameInterpolationBuffers& buffers) {
  interpolate(I0, I1, scale, out, buffers, Rounding::afterHalf);
}
