/*
 * Computes the two-way flow between a left and a right BGRA picture and synthesises in-between
 * views from it. prepare clones the pictures and fills flowLtoR and flowRtoL, running one
 * direction on a per-thread helper thread and the other on the caller. generateNovelView and
 * combineLazyNovelViews only read those four members, so prepare must run first. The NovelViewUtil
 * functions do the remapping along a flow and the blending of the two warped pictures.
 */
#include "NovelView.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <thread>

#include "PixFlow.h"

namespace surround360 {
namespace optical_flow {

namespace {

// The parameters every flow object of the generator is made with.
constexpr float kLevelScale = 0.9f;
constexpr float kSmoothWeight = 0.001f;
constexpr float kVerticalWeight = 0.01f;
constexpr float kHorizontalWeight = 0.01f;
constexpr float kStepSize = 0.5f;
constexpr float kWorkScale = 0.5f;

// Makes a new flow object on each call. PixFlow<false, 20> runs the direction-hinted box search
// when a level has no flow yet, and pixflow_low skips it; any other name throws.
std::unique_ptr<OpticalFlowInterface> makeFlowAlgorithm(const std::string& name) {
  if (name == "pixflow_search_20") {
    return std::make_unique<PixFlow<false, 20>>(kLevelScale, kSmoothWeight, kVerticalWeight,
                                                kHorizontalWeight, kStepSize, kWorkScale);
  }
  if (name == "pixflow_low") {
    return std::make_unique<PixFlow<false, 0>>(kLevelScale, kSmoothWeight, kVerticalWeight, kHorizontalWeight,
                                               kStepSize, kWorkScale);
  }
  throw std::invalid_argument("unrecognized flow algorithm name: " + name);
}

// A helper thread kept for the life of the thread that uses it. Starting a thread for every
// picture would leave OpenCV's per-thread data of each one behind (about 1.6 KB a video frame);
// one long-lived helper per caller keeps that data fixed.
//
// Threads: run() is called by the owning thread only (the helper is thread_local); the helper's
// own thread runs the jobs. The owning thread's end joins the helper.
class FlowHelper {
 public:
  // thread_ is declared last, so the mutex, the conditions and the flags exist before the new
  // thread enters loop().
  FlowHelper() : thread_([this] { loop(); }) {}
  ~FlowHelper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock so that loop's wait predicate sees it; loop exits only when no job is
      // pending.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FlowHelper(const FlowHelper&) = delete;
  FlowHelper& operator=(const FlowHelper&) = delete;

  // Runs helperJob on the helper and ownJob on the calling thread at the same time; returns when
  // both have ended, then rethrows the first exception either raised.
  void run(const std::function<void()>& helperJob, const std::function<void()>& ownJob) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A pointer to the caller's std::function; it stays valid because run does not return until
      // the helper has cleared job_.
      job_ = &helperJob;
      // Clears any error left by the previous run.
      error_ = nullptr;
    }
    wake_.notify_all();
    std::exception_ptr own;
    try {
      ownJob();
    } catch (...) {
      own = std::current_exception();
    }
    std::exception_ptr helper;
    {
      // The helper's job refers to the caller's frame: it must end before the caller goes on.
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers spurious wake-ups and a helper that finished before this wait began.
      done_.wait(lock, [this] { return job_ == nullptr; });
      helper = error_;
    }
    // When both jobs throw, the caller's exception wins and the helper's is dropped.
    if (own) std::rethrow_exception(own);
    if (helper) std::rethrow_exception(helper);
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr || stopping_; });
      // Woken with no job means stopping_ is set.
      if (job_ == nullptr) return;
      const std::function<void()>* job = job_;
      // The job runs without the lock, so the mutex is not held for the job's whole length.
      lock.unlock();
      std::exception_ptr error;
      try {
        (*job)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      // The error is stored before job_ is cleared, both under the lock, so run reads the error
      // that belongs to this job.
      error_ = error;
      job_ = nullptr;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
  bool stopping_ = false;
  std::thread thread_;
};

FlowHelper& flowHelper() {
  // One helper per calling thread; it is destroyed, and its thread joined, when that thread exits.
  thread_local FlowHelper helper;
  return helper;
}

cv::Mat remapCubic(const cv::Mat& src, const cv::Mat& map) {
  cv::Mat out;
  // Samples outside the source become 0 in every channel, alpha included, so alpha 0 later marks
  // pixels with no data.
  cv::remap(src, out, map, cv::Mat(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

}  // namespace

void NovelViewGenerator::prepare(const cv::Mat& imageL, const cv::Mat& imageR) {
  prepare(imageL, imageR, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
}

void NovelViewGeneratorAsymmetricFlow::prepare(const cv::Mat& inImageL, const cv::Mat& inImageR,
                                               const cv::Mat& prevFlowLtoR, const cv::Mat& prevFlowRtoL,
                                               const cv::Mat& prevImageL, const cv::Mat& prevImageR) {
  // The clones belong to the generator, and the flow lambdas and later renders read these members.
  imageL = inImageL.clone();
  imageR = inImageR.clone();
  // One flow object serves both directions at once.
  const std::unique_ptr<OpticalFlowInterface> flowAlg = makeFlowAlgorithm(flowAlgorithmName);

  // Each direction writes only its own output member; both read the two pictures.
  flowHelper().run(
      [&] {
        // Right-to-left runs on the helper with hint RIGHT, and left-to-right runs on the caller
        // with hint LEFT. The captures by reference are valid because run waits for both.
        flowAlg->computeOpticalFlow(imageR, imageL, prevFlowRtoL, prevImageR, prevImageL, flowRtoL,
                                    OpticalFlowInterface::RIGHT);
      },
      [&] {
        flowAlg->computeOpticalFlow(imageL, imageR, prevFlowLtoR, prevImageL, prevImageR, flowLtoR,
                                    OpticalFlowInterface::LEFT);
      });
}

void NovelViewGeneratorLazyFlow::generateNovelView(double shift, cv::Mat& outNovelViewMerged,
                                                   cv::Mat& outNovelViewFromL, cv::Mat& outNovelViewFromR) {
  // The two calls get shift and 1 - shift, so each picks the opposite ramp direction; for example,
  // shift 0.3 gives t 0.3 and 0.7.
  outNovelViewFromL = NovelViewUtil::generateNovelViewSimpleCvRemap(imageL, flowRtoL, shift);
  outNovelViewFromR = NovelViewUtil::generateNovelViewSimpleCvRemap(imageR, flowLtoR, 1.0 - shift);
  outNovelViewMerged =
      NovelViewUtil::combineNovelViews(outNovelViewFromL, static_cast<float>(1.0 - shift), outNovelViewFromR,
                                       static_cast<float>(shift), flowLtoR, flowRtoL);
}

std::pair<cv::Mat, cv::Mat> NovelViewGeneratorLazyFlow::renderLazyNovelView(
    int width, int height, const std::vector<std::vector<cv::Point3_<float>>>& warp, const cv::Mat& srcImage,
    const cv::Mat& opticalFlow, bool invertT) {
  // warp is indexed [x][y]: it needs width columns of height entries each.
  cv::Mat warpMap(height, width, CV_32FC2);
  for (int y = 0; y < height; ++y) {
    cv::Point2f* w = warpMap.ptr<cv::Point2f>(y);
    for (int x = 0; x < width; ++x) w[x] = cv::Point2f(warp[x][y].x, warp[x][y].y);
  }
  // Samples the flow at each output pixel's source position, so the shift below uses the flow
  // found there.
  const cv::Mat warpedFlow = remapCubic(opticalFlow, warpMap);

  cv::Mat novelMap(height, width, CV_32FC2);
  for (int y = 0; y < height; ++y) {
    cv::Point2f* m = novelMap.ptr<cv::Point2f>(y);
    const cv::Point2f* f = warpedFlow.ptr<cv::Point2f>(y);
    for (int x = 0; x < width; ++x) {
      const cv::Point3_<float>& p = warp[x][y];
      // invertT makes the right picture travel from the opposite end. With z 0.25, the left view
      // moves 0.25 of its flow and the right view 0.75.
      const float t = invertT ? 1.0f - p.z : p.z;
      m[x] = cv::Point2f(p.x + t * f[x].x, p.y + t * f[x].y);
    }
  }
  cv::Mat view = remapCubic(srcImage, novelMap);

  cv::Mat magnitude(height, width, CV_32FC1);
  for (int y = 0; y < height; ++y) {
    cv::Vec4b* v = view.ptr<cv::Vec4b>(y);
    const cv::Point2f* f = warpedFlow.ptr<cv::Point2f>(y);
    float* mag = magnitude.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      const cv::Point3_<float>& p = warp[x][y];
      const float t = invertT ? 1.0f - p.z : p.z;
      // Fades each view by how far it travelled: z 0.25 turns alpha 255 into 191 for the left view
      // and into 63 for the right. The view must be 8-bit BGRA.
      v[x][3] = static_cast<uchar>(static_cast<float>(v[x][3]) * (1.0f - t));
      // The flow magnitude at the source position, which combineLazyViews uses to favour the view
      // with the larger flow.
      mag[x] = std::sqrt(f[x].x * f[x].x + f[x].y * f[x].y);
    }
  }
  return {view, magnitude};
}

std::pair<cv::Mat, cv::Mat> NovelViewGeneratorLazyFlow::combineLazyNovelViews(
    const LazyNovelViewBuffer& buffer, int unusedA, int unusedB) {
  // Each warp table is rendered from both pictures, and the two renders of a table are merged.
  const auto a =
      renderLazyNovelView(buffer.width, buffer.height, buffer.firstViewWarp, imageL, flowRtoL, false);
  const auto b =
      renderLazyNovelView(buffer.width, buffer.height, buffer.firstViewWarp, imageR, flowLtoR, true);
  const auto c =
      renderLazyNovelView(buffer.width, buffer.height, buffer.secondViewWarp, imageL, flowRtoL, false);
  const auto d =
      renderLazyNovelView(buffer.width, buffer.height, buffer.secondViewWarp, imageR, flowLtoR, true);
  return {NovelViewUtil::combineLazyViews(a.first, b.first, a.second, b.second, unusedA, unusedB),
          NovelViewUtil::combineLazyViews(c.first, d.first, c.second, d.second, unusedA, unusedB)};
}

namespace NovelViewUtil {

cv::Mat generateNovelViewSimpleCvRemap(const cv::Mat& srcImage, const cv::Mat& flow, double t) {
  cv::Mat map(srcImage.rows, srcImage.cols, CV_32FC2);
  const float lastColumn = static_cast<float>(srcImage.cols - 1);
  for (int y = 0; y < srcImage.rows; ++y) {
    cv::Point2f* m = map.ptr<cv::Point2f>(y);
    const cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    for (int x = 0; x < srcImage.cols; ++x) {
      // Runs 0 to 1 across the columns. With 5 columns, x = 2 gives 0.5. For t > 0.5, column 0
      // moves by its full flow and column 4 not at all; t = 0.5 takes the rising ramp.
      const float ramp = static_cast<float>(x) / lastColumn;
      const float s = t > 0.5 ? 1.0f - ramp : ramp;
      m[x] = cv::Point2f(static_cast<float>(x) + s * f[x].x, static_cast<float>(y) + s * f[x].y);
    }
  }
  // Positions that fall off the picture come back transparent black.
  return remapCubic(srcImage, map);
}

cv::Mat combineNovelViews(const cv::Mat& imageL, float blendL, const cv::Mat& imageR, float blendR,
                          const cv::Mat& flowLtoR, const cv::Mat& flowRtoL) {
  cv::Mat out(imageL.size(), CV_8UC4);
  const int C = imageL.cols;
  // With C = 60: quarter is 15 and half is 30.
  const int quarter = C / 4;
  const float half = static_cast<float>(C / 2);
  auto isBlack = [](const cv::Vec4b& c) { return c[0] == 0 && c[1] == 0 && c[2] == 0; };
  auto opaque = [](const cv::Vec4b& c) { return cv::Vec4b(c[0], c[1], c[2], 255); };
  for (int y = 0; y < out.rows; ++y) {
    const cv::Vec4b* l = imageL.ptr<cv::Vec4b>(y);
    const cv::Vec4b* r = imageR.ptr<cv::Vec4b>(y);
    cv::Vec4b* o = out.ptr<cv::Vec4b>(y);
    for (int x = 0; x < C; ++x) {
      // Transparent where neither view has data. When only one view is usable, it is taken as is
      // and made opaque.
      if (l[x][3] == 0 && r[x][3] == 0) {
        o[x] = cv::Vec4b(0, 0, 0, 0);
      } else if (r[x][3] == 0 || isBlack(r[x])) {
        o[x] = opaque(l[x]);
      } else if (l[x][3] == 0 || isBlack(l[x])) {
        o[x] = opaque(r[x]);
      } else {
        // The left weight is 1 up to the quarter point, falls linearly and reaches 0 at three
        // quarters. For C = 60: x 15 gives 1, x 30 gives 0.5, x 45 and beyond give 0.
        const float m = std::min(std::max(1.0f - static_cast<float>(x - quarter) / half, 0.0f), 1.0f);
        for (int c = 0; c < 3; ++c) {
          // The channel values are truncated, not rounded.
          o[x][c] = static_cast<uchar>(static_cast<int>(m * l[x][c] + (1.0f - m) * r[x][c]));
        }
        o[x][3] = 255;
      }
    }
  }
  return out;
}

cv::Mat combineLazyViews(const cv::Mat& imageL, const cv::Mat& imageR, const cv::Mat& flowMagL,
                         const cv::Mat& flowMagR, int unusedA, int unusedB) {
  cv::Mat out(imageL.size(), CV_8UC4);
  const float N = static_cast<float>(imageL.cols);
  for (int y = 0; y < out.rows; ++y) {
    const cv::Vec4b* l = imageL.ptr<cv::Vec4b>(y);
    const cv::Vec4b* r = imageR.ptr<cv::Vec4b>(y);
    const float* magL = flowMagL.ptr<float>(y);
    const float* magR = flowMagR.ptr<float>(y);
    cv::Vec4b* o = out.ptr<cv::Vec4b>(y);
    for (int x = 0; x < out.cols; ++x) {
      const int aL = l[x][3];
      const int aR = r[x][3];
      // The output alpha is 255 when the larger input alpha is at least 26 (above 0.1 of 255), and
      // 0 otherwise.
      const uchar alpha = static_cast<float>(std::max(aL, aR)) / 255.0f > 0.1f ? 255 : 0;
      if (aL == 0) {
        o[x] = aR != 0 ? cv::Vec4b(r[x][0], r[x][1], r[x][2], alpha) : cv::Vec4b(0, 0, 0, alpha);
        continue;
      }
      if (aR == 0) {
        o[x] = cv::Vec4b(l[x][0], l[x][1], l[x][2], alpha);
        continue;
      }
      // Flow magnitudes are taken as a fraction of the view width.
      const float fL = magL[x] / N;
      const float fR = magR[x] / N;
      // The alpha-proportional weights, which sum to 1.
      const float wL = static_cast<float>(aL) / static_cast<float>(aL + aR);
      const float wR = static_cast<float>(aR) / static_cast<float>(aL + aR);
      const int colourDistance =
          std::abs(l[x][0] - r[x][0]) + std::abs(l[x][1] - r[x][1]) + std::abs(l[x][2] - r[x][2]);
      // Colour disagreement: 0 for equal colours, rising quickly towards 1. A summed distance of
      // 25.5 gives tanh(1), about 0.76.
      const float d = std::tanh(static_cast<float>(colourDistance) / 255.0f * 10.0f);
      // A softmax over (20 f + 1) * 10 * w favours larger flow and larger alpha. With wL = wR =
      // 0.5, fL = 0 and fR = 0.05, the exponents are 5 and 10, so sR is about 0.993.
      const double eL = std::exp(static_cast<double>((20.0f * fL + 1.0f) * 10.0f * wL));
      const double eR = std::exp(static_cast<double>((20.0f * fR + 1.0f) * 10.0f * wR));
      const double sL = eL / (eL + eR + 0.00001);
      const double sR = eR / (eL + eR + 0.00001);
      // Colours that agree blend by alpha, and colours that disagree lean towards the larger flow.
      // The weights sum to at most 1, so a channel cannot exceed 255.
      const double weightL = d * sL + (1.0 - d) * wL;
      const double weightR = d * sR + (1.0 - d) * wR;
      for (int c = 0; c < 3; ++c) {
        o[x][c] = static_cast<uchar>(static_cast<int>(l[x][c] * weightL + r[x][c] * weightR));
      }
      o[x][3] = 255;
    }
  }
  return out;
}

}  // namespace NovelViewUtil

}  // namespace optical_flow
}  // namespace surround360
