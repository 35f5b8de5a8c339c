/*
 * Runs the circle search behind CircleFinder. Paths and pictures are queued under lock_ and taken
 * by two worker threads, and each picture is fitted in every ROI at once, one thread per ROI,
 * appending a centre and radius per ROI to candidate lists. A fit scales the ROI to a 400-pixel
 * work image and stretches its contrast. It keeps Canny edges inside a ring where the grey level
 * rises inwards, then searches random three-point circles and refines the best by least squares.
 * getResult waits until both queues are empty and busy_ is zero, then votes each list and clears
 * it for the next batch.
 */
#include "CircleFinderImpl.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>

#include "GreyPicture.h"
#include "RandomSeed.h"
#include "inputpicture.h"
#include "llog.h"

namespace ksv {
namespace {

// Columns the stricter edge filter looks past a pixel towards the centre.
constexpr int kStrictRun = 10;

}  // namespace

// Starts workerCount_ threads, two by default, each running findThread until the destructor clears
// running_.
CircleFinderImpl::CircleFinderImpl() {
  for (int k = 0; k < workerCount_.load(); ++k) {
    try {
      workers_.emplace_back(&CircleFinderImpl::findThread, this);
    } catch (...) {
      // Workers already started must not outlive a finder that failed to be made. The stop is
      // set under the lock, or a worker between its check and its wait would sleep through it.
      {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
      }
      workReady_.notify_all();
      for (auto& t : workers_) t.join();
      throw;
    }
  }
}

// Workers exit only when running_ is false and both queues are empty, so pictures still queued are
// fitted before the joins return.
CircleFinderImpl::~CircleFinderImpl() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
  }
  workReady_.notify_all();
  for (auto& t : workers_) {
    try {
      if (t.joinable()) t.join();
    } catch (...) {
      LLOG(LOG_ERROR) << "error";
    }
  }
}

// Copies width*height bytes, so the data must be one byte per pixel with rows packed without gaps.
void CircleFinderImpl::setMask(const unsigned char* data, int width, int height) {
  if (!data || width <= 0 || height <= 0) return;
  mask_ = cv::Mat(height, width, CV_8UC1);
  std::copy(data, data + static_cast<size_t>(width) * static_cast<size_t>(height), mask_.data);
}

void CircleFinderImpl::setMask(cv::Mat& mask) {
  if (mask.empty() || mask.type() != CV_8UC1) return;
  mask_ = mask.clone();
  // Any non-zero value becomes 255, which makes the mask strictly binary.
  mask_.setTo(255, mask_ != 0);
}

void CircleFinderImpl::addImagePath(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    paths_.push_back(path);
  }
  // Notified after the lock is released, so the woken worker does not block on it at once.
  workReady_.notify_one();
}

void CircleFinderImpl::push(cv::Mat grey) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pictures_.push_back(std::move(grey));
  }
  workReady_.notify_one();
}

void CircleFinderImpl::addImage(const cv::Mat& picture) {
  // greyPicture returns an empty Mat for an unsupported depth or channel count, and such a picture
  // is dropped here without a message.
  cv::Mat grey = greyPicture(picture);
  if (!grey.empty()) push(std::move(grey));
}

void CircleFinderImpl::addImage(const unsigned char* data, int width, int height, int format) {
  if (!data || width <= 0 || height <= 0) return;
  int channels = 0, code = -1;
  switch (format) {
    case 1:
      channels = 1;
      break;
    case 2:
      channels = 3;
      code = cv::COLOR_RGB2GRAY;
      break;
    case 3:
      channels = 3;
      code = cv::COLOR_BGR2GRAY;
      break;
    case 4:
      channels = 4;
      code = cv::COLOR_BGRA2GRAY;
      break;
    case 5:
      channels = 4;
      code = cv::COLOR_RGBA2GRAY;
      break;
    default:
      return;
  }
  // Wraps the caller's buffer without copying. The clone or cvtColor below gives the queued
  // picture its own data, so the caller may reuse the buffer once this returns.
  const cv::Mat view(height, width, CV_8UC(channels), const_cast<unsigned char*>(data));
  cv::Mat grey;
  if (code < 0) {
    grey = view.clone();
  } else {
    cv::cvtColor(view, grey, code);
  }
  push(std::move(grey));
}

void CircleFinderImpl::addROI(float x, float y, float width, float height) {
  std::lock_guard<std::mutex> guard(lock_);
  // The ROI, its three candidate lists and its fitted count are appended together, so index k
  // names the same ROI in all five vectors.
  rois_.emplace_back(x, y, width, height);
  candX_.emplace_back();
  candY_.emplace_back();
  candR_.emplace_back();
  fittedCount_.push_back(0);
}

void CircleFinderImpl::setRadius(int width, int height, int lensType, int lensVersion) {
  // Only the low byte selects the lens type, so 0x10B counts as 11. The window is a factor band
  // around half the height or a quarter of the width: type 11 at height 1440 gives base 720 and
  // radii 691.2 to 763.2.
  lensType_ = lensType & 0xFF;
  lensVersion_ = lensVersion;
  float base;
  double lo, hi;
  switch (lensType_) {
    case 11:
      base = height * 0.5f, lo = 0.96, hi = 1.06;
      break;
    case 13:
    case 17:
      base = width * 0.25f, lo = 0.90, hi = 1.02;
      break;
    case 15:
      base = width * 0.25f, lo = 0.85, hi = 1.05;
      break;
    default:
      base = height * 0.5f, lo = 0.95, hi = 1.05;
      break;
  }
  minRadius_ = static_cast<float>(lo * base);
  maxRadius_ = static_cast<float>(hi * base);
}

void CircleFinderImpl::setRadius(float minRadius, float maxRadius) {
  minRadius_ = minRadius;
  maxRadius_ = maxRadius;
}

void CircleFinderImpl::setRandomSeed(std::uint32_t seed) {
  seeded_ = true;
  seed_ = seed;
}

// A set seed is returned on every call, so every fit of every ROI and picture draws the same
// sequence; otherwise the clock in seconds is passed through seedOrFixed.
std::uint32_t CircleFinderImpl::nextSeed() {
  if (seeded_) return seed_;
  return seedOrFixed(static_cast<std::uint32_t>(std::time(nullptr)));
}

void CircleFinderImpl::findThread() {
  for (;;) {
    // Paths are served before pictures. busy_ is raised before the lock is dropped, so getResult
    // never sees empty queues and busy_ at zero while an item taken here is still being fitted.
    std::unique_lock<std::mutex> guard(lock_);
    workReady_.wait(guard, [&] { return !paths_.empty() || !pictures_.empty() || !running_; });
    if (!paths_.empty()) {
      const std::string path = paths_.front();
      paths_.pop_front();
      ++busy_;
      guard.unlock();
      cv::Mat picture;
      try {
        std::string why;
        picture = ksv::readInputPicture(path, why);
        if (!picture.empty()) cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
      } catch (...) {
        picture.release();
      }
      // A read that throws or yields nothing is logged and only undoes busy_; it adds no
      // candidates to any ROI.
      if (picture.empty()) {
        LLOG(LOG_ERROR) << "read " << path << " error";
        guard.lock();
        --busy_;
        guard.unlock();
        workDone_.notify_all();
        continue;
      }
      // process lowers busy_ itself once the picture's candidates are stored.
      process(picture);
      continue;
    }
    if (!pictures_.empty()) {
      cv::Mat picture = pictures_.front();
      pictures_.pop_front();
      ++busy_;
      guard.unlock();
      process(picture);
      continue;
    }
    return;  // stopped with both queues empty
  }
}

// Each ROI thread writes only its own slot and flag, so the threads need no lock. Slots start at
// zero and flags at false (the array is value-initialised), so an ROI whose thread never started
// adds zeros, which the vote ignores.
void CircleFinderImpl::process(const cv::Mat& picture) {
  const size_t n = rois_.size();
  std::vector<cv::Point3_<float>> slots(n, cv::Point3_<float>(0.f, 0.f, 0.f));
  std::unique_ptr<bool[]> fitted(new bool[n]());
  std::vector<std::thread> fits;
  try {
    for (size_t k = 0; k < n; ++k) {
      fits.emplace_back([this, &picture, &slots, &fitted, k] {
        // find takes a non-const Mat, so each thread passes its own header over the shared data;
        // find clones it before changing anything.
        cv::Mat shared = picture;
        find(shared, slots[k], static_cast<int>(k), &fitted[k]);
      });
    }
  } catch (...) {
    // A fit thread that cannot start leaves its slot empty; the vote ignores zeros.
    LLOG(LOG_ERROR) << "error";
  }
  for (auto& t : fits) t.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Stored under the lock because the other worker may be storing its own picture's candidates
    // at the same time.
    for (size_t k = 0; k < n; ++k) {
      candX_[k].push_back(slots[k].x);
      candY_[k].push_back(slots[k].y);
      candR_[k].push_back(slots[k].z);
      if (fitted[k]) ++fittedCount_[k];
    }
    --busy_;
  }
  workDone_.notify_all();
}

// Sorting in descending order puts zero candidates last, and the loop stops at the first zero, so
// failed fits never form a run. Equality is exact. For example, {702, 701, 0, 702} sorts to 702,
// 702, 701, 0, and the run of two 702s wins. With no repeated value, {5, 3, 0} returns v[1] = 3,
// because the middle index is counted with the zeros included.
float CircleFinderImpl::vote(std::vector<float> v) {
  const size_t n = v.size();
  if (n == 0) return 0.0f;
  std::sort(v.begin(), v.end(), std::greater<float>());
  if (n == 1) return v[0];
  float best = v[0];
  int run = 1, longest = 1;
  size_t j = 1;
  for (; j < n; ++j) {
    if (v[j] == 0.0f) break;
    if (v[j] == v[j - 1]) {
      ++run;
    } else {
      // A finished run replaces best only when it is strictly longer, so on a tie the larger
      // value, which comes first, is kept.
      if (run > longest) best = v[j - 1];
      longest = std::max(longest, run);
      run = 1;
    }
  }
  // The last run, ended by a zero or by the end of the list, is checked here.
  if (run > longest) {
    best = v[j - 1];
    longest = run;
  }
  if (longest == 1) return v[(n - 1) / 2];
  return best;
}

// Votes x, y and r of each ROI separately, so the three may come from different pictures. Clearing
// the lists and counts means the next call votes only pictures queued after this one; with no
// pictures every value is 0.
int CircleFinderImpl::getResult(std::vector<float>& x, std::vector<float>& y, std::vector<float>& r) {
  try {
    std::unique_lock<std::mutex> guard(lock_);
    workDone_.wait(guard, [&] { return paths_.empty() && pictures_.empty() && busy_ == 0; });
    x.clear();
    y.clear();
    r.clear();
    lastFitted_ = !rois_.empty();
    for (size_t k = 0; k < rois_.size(); ++k) {
      if (fittedCount_[k] == 0) lastFitted_ = false;
      fittedCount_[k] = 0;
      x.push_back(vote(candX_[k]));
      y.push_back(vote(candY_[k]));
      r.push_back(vote(candR_[k]));
      candX_[k].clear();
      candY_[k].clear();
      candR_[k].clear();
      LLOG(LOG_INFO) << "best circle:(" << r.back() << ", " << x.back() << ", " << y.back() << ")";
    }
    return 0;
  } catch (...) {
    LLOG(LOG_ERROR) << "error";
    return -1;
  }
}

void CircleFinderImpl::find(cv::Mat& input, cv::Point3_<float>& circle, int roiIndex, bool* fittedOut) {
  if (fittedOut) *fittedOut = false;
  try {
    // Cloned, so the cut-mode canvas and the contrast stretch never touch the picture shared by
    // the other ROI threads.
    cv::Mat picture = input.clone();
    if (circleMode_ == CIRCLEMODE_CUT) {
      cv::Mat canvas = cv::Mat::zeros(picture.rows * 2, picture.cols, picture.type());
      picture.copyTo(canvas.rowRange(picture.rows, picture.rows * 2));
      picture = canvas;
    }
    const int rows = picture.rows, cols = picture.cols;
    const cv::Rect_<float>& roi = rois_.at(static_cast<size_t>(roiIndex));
    const cv::Rect rect(static_cast<int>(cols * roi.x), static_cast<int>(rows * roi.y),
                        static_cast<int>(cols * roi.width), static_cast<int>(rows * roi.height));
    // The longer ROI side is scaled to workSize_ pixels: a 1440 by 1440 ROI gets a scale of
    // 400/1440, about 0.278.
    const float scale = static_cast<float>(workSize_) /
                        std::max(static_cast<float>(rect.width), static_cast<float>(rect.height));
    cv::Mat work;
    cv::resize(picture(rect), work, cv::Size(), scale, scale, cv::INTER_LINEAR);

    double lo = 0, hi = 0;
    cv::minMaxLoc(work, &lo, &hi);
    // A flat region has no range to stretch (and no edge to find).
    if (hi > lo) {
      cv::subtract(work, cv::Scalar(static_cast<int>(lo)), work);
      // Shifts the minimum to 0 and maps the range onto 0..300, saturating at 255, so the top 15%
      // of the range turns white: with lo 20 and hi 120, a value of 105 maps to 255.
      work.convertTo(work, CV_8U, 300.0 / (hi - lo));
    }

    const int cx = work.cols / 2, cy = work.rows / 2;
    // The ring keeps pixels whose distance from the work centre lies between sqrt(inner) and
    // sqrt(outer) times ringR. With the defaults on a 400 by 400 work image that is 184 to 261
    // pixels.
    int ringR = std::max(cx, cy);
    float inner = 0.85f, outer = 1.7f;
    float minR = minRadius_, maxR = maxRadius_;
    if (lensType_ == 13) {
      outer = 1.6f;
    } else if (lensType_ == 15) {
      // For lens type 15 the band depends on the frame's shape and on whether the ROI starts at
      // 0.2 of the width or beyond; such ROIs also get the radius window shrunk to 0.9 of its
      // size.
      if (cols > rows) {
        ringR = std::min(cx, cy);
        if (static_cast<double>(roi.x) >= 0.2) {
          inner = 0.4f, outer = 0.8f;
          minR = static_cast<float>(minR * 0.9);
          maxR = static_cast<float>(maxR * 0.9);
        } else {
          inner = 0.7f, outer = 1.2f;
        }
      } else {
        inner = 0.3f, outer = 0.6f;
      }
    }
    cv::Mat ring = cv::Mat::zeros(work.size(), CV_8UC1);
    const float r2 = static_cast<float>(ringR * ringR);
    for (int i = 0; i < work.rows; ++i) {
      unsigned char* row = ring.ptr<unsigned char>(i);
      for (int j = 0; j < work.cols; ++j) {
        const float d = static_cast<float>((j - cx) * (j - cx) + (i - cy) * (i - cy));
        if (inner * r2 <= d && d <= outer * r2) row[j] = 255;
      }
    }

    // Otsu's threshold is taken from ring pixels only; Canny uses it as the upper threshold and
    // 0.9 of it as the lower one.
    const int t = otsu(work, ring);
    cv::Mat edges;
    cv::Canny(work, edges, t, 0.9 * t, 3, false);
    if (lensType_ == 15) {
      getEdgeEdge1(work, edges, ring);
    } else {
      getEdgeEdge(work, edges, ring);
    }

    std::vector<cv::Point_<float>> points;
    points.reserve(2000);
    for (int i = 0; i < edges.rows; ++i) {
      const unsigned char* e = edges.ptr<unsigned char>(i);
      const unsigned char* m = ring.ptr<unsigned char>(i);
      for (int j = 0; j < edges.cols; ++j)
        if (e[j] != 0 && m[j] != 0) points.emplace_back(static_cast<float>(j), static_cast<float>(i));
    }

    // Without a fit the best guess is a circle in the middle of the ROI with the middle radius of
    // the window.
    const float fallbackR = std::fabs(minR + maxR) * 0.5f * scale;
    // rect.width / 2 is integer division done before scaling; once mapped back below, this gives
    // the middle of the ROI.
    circle.x = (rect.width / 2) * scale;
    circle.y = (rect.height / 2) * scale;
    circle.z = fallbackR;
    bool fitted = false;
    // At least six points are required: findCenter needs three distinct indices per draw, and
    // refineCircle refuses fewer than six inliers.
    if (points.size() >= 6) {
      float fx = circle.x, fy = circle.y, fr = -1.0f;
      findCenter(points, &fx, &fy, &fr, work.cols, work.rows, minR * scale, maxR * scale);
      // findCenter leaves fr at -1 when no candidate passed its tests.
      if (fr >= 0.0f) {
        circle.x = fx, circle.y = fy, circle.z = fr;
        fitted = true;
      }
    }
    if (!fitted) {
      LLOG(LOG_WARNING) << "circle: no circle found in region " << roiIndex
                        << ", taking the middle of the region and of the radius window";
    }
    // Cut mode moves y up by half the work height, which is the frame's offset inside the doubled
    // canvas when the ROI spans the canvas's full height.
    if (circleMode_ == CIRCLEMODE_CUT) circle.y -= static_cast<float>(work.rows / 2);
    if (fitted) {
      // Back through the resize, which samples at pixel centres; the edge pixels sit half a work
      // pixel inside the disc's edge on average.
      circle.x = rect.x + (circle.x + 0.5f) / scale - 0.5f;
      circle.y = rect.y + (circle.y + 0.5f) / scale - 0.5f;
      circle.z = (circle.z + 0.5f) / scale;
      if (fittedOut) *fittedOut = true;
    } else {
      // The fallback carries no half-pixel terms; dividing by scale returns it to the ROI's middle
      // and to the middle radius of the window.
      circle.x = rect.x + circle.x / scale;
      circle.y = rect.y + circle.y / scale;
      circle.z = circle.z / scale;
    }
  } catch (...) {
    LLOG(LOG_ERROR) << "error";
    return;
  }
  try {
    LLOG(LOG_INFO) << "circle:(" << circle.z << ", " << circle.x << ", " << circle.y << ")";
  } catch (...) {
    LLOG(LOG_ERROR) << "error";
  }
}

// Otsu's method over the masked histogram: for each k, w is the share of pixels at or below k and
// m their first moment, and (mean*w - m)^2 / ((1-w)w) is the between-class variance. The k with
// the largest variance wins. An empty mask, or a single grey level where every ratio is NaN,
// returns 0.
int CircleFinderImpl::otsu(const cv::Mat& grey, const cv::Mat& maskIn) {
  cv::Mat mask = maskIn.empty() ? cv::Mat::ones(grey.size(), CV_8UC1) : maskIn;
  float hist[256] = {};
  float count = 0;
  for (int i = 0; i < grey.rows; ++i) {
    const unsigned char* g = grey.ptr<unsigned char>(i);
    const unsigned char* m = mask.ptr<unsigned char>(i);
    for (int j = 0; j < grey.cols; ++j)
      if (m[j] != 0) {
        hist[g[j]] += 1.0f;
        count += 1.0f;
      }
  }
  if (count == 0) return 0;
  float mean = 0;
  for (int k = 0; k < 256; ++k) {
    hist[k] /= count;
    mean += k * hist[k];
  }
  float w = 0, m = 0, best = 0;
  int t = 0;
  for (int k = 0; k < 256; ++k) {
    w += hist[k];
    m += k * hist[k];
    const float s = (mean * w - m) * (mean * w - m) / ((1.0f - w) * w);
    if (s > best) {
      best = s;
      t = k;
    }
  }
  return t;
}

namespace {

// Keeps the edge pixels across which the grey level rises towards the picture's centre, in both
// directions; `strict` also asks the run of pixels beyond the inner neighbour to be brighter still.
void filterRisingEdges(const cv::Mat& grey, cv::Mat& edges, const cv::Mat& maskIn, bool strict) {
  const cv::Mat mask = maskIn.empty() ? cv::Mat::ones(grey.size(), CV_8UC1) : maskIn;
  // Edges outside the mask are zeroed; where both the edge and the mask are non-zero the product
  // saturates to 255.
  edges = edges.mul(mask, 1);
  const int rows = grey.rows, cols = grey.cols;
  auto g = [&](int i, int j) { return grey.at<unsigned char>(i, j); };
  // inward is the column step towards the middle (+1 on the left half, -1 on the right) and
  // vInward the row step (+1 on the top half, -1 on the bottom). A pixel of grey 0 is dropped.
  auto keep = [&](int i, int j, int inward, int vInward) {
    if (mask.at<unsigned char>(i, j) == 0 || edges.at<unsigned char>(i, j) == 0 || g(i, j) == 0) return false;
    const int n = g(i, j + inward), o = g(i, j - inward);
    if (!(n > o)) return false;
    if (strict) {
      for (int k = 2; k <= kStrictRun; ++k) {
        const int jj = j + inward * k;
        // A picture too narrow for the run cannot show the rise it asks for.
        if (jj < 0 || jj >= cols) return false;
        if (!(g(i, jj) > n)) return false;
      }
    }
    return g(i + vInward, j) > g(i - vInward, j);
  };
  // The outermost rows and columns, and those within two of the middle lines, are not visited and
  // keep their masked Canny value. The one-pixel margin keeps every neighbour read inside the
  // picture.
  auto rowsOf = [&](int first, int last, int step, int vInward) {
    for (int i = first; step > 0 ? i <= last : i >= last; i += step) {
      unsigned char* e = edges.ptr<unsigned char>(i);
      for (int j = 1; j <= cols / 2 - 2; ++j) e[j] = keep(i, j, 1, vInward) ? 255 : 0;
      for (int j = cols - 2; j >= cols / 2 + 2; --j) e[j] = keep(i, j, -1, vInward) ? 255 : 0;
    }
  };
  // The halves are filtered in parallel: each writes only its own rows of edges and reads grey,
  // mask and its own rows.
  std::thread top([&] { rowsOf(1, rows / 2 - 2, 1, 1); });
  std::thread bottom;
  try {
    bottom = std::thread([&] { rowsOf(rows - 2, rows / 2 + 2, -1, -1); });
  } catch (...) {
    // The region then has no edges to fit: its fit fails as any fit whose threads cannot start.
    top.join();
    throw;
  }
  top.join();
  bottom.join();
}

}  // namespace

void CircleFinderImpl::getEdgeEdge(const cv::Mat& grey, cv::Mat& edges, const cv::Mat& mask) {
  filterRisingEdges(grey, edges, mask, false);
}

void CircleFinderImpl::getEdgeEdge1(const cv::Mat& grey, cv::Mat& edges, const cv::Mat& mask) {
  filterRisingEdges(grey, edges, mask, true);
}

namespace {

// Least-squares circle through the points within two work pixels of the search's winner, twice.
// The winner is rounded to whole work pixels, which at a work size of 400 is several picture
// pixels, too coarse a start for the matcher's views; its inliers pin the circle down to a
// fraction of that. A refit that leaves the radius
// window or moves further than the band keeps the winner.
void refineCircle(const std::vector<cv::Point_<float>>& points, float& x, float& y, float& r, float minRadius,
                  float maxRadius) {
  // Each pass fits x²+y²+Dx+Ey+F=0 through normal equations to the points within a ±2 pixel band
  // of the current circle; the centre is (-D/2, -E/2) and r² = cx²+cy²-F.
  for (int pass = 0; pass < 2; ++pass) {
    cv::Matx33d a = cv::Matx33d::zeros();
    cv::Vec3d b(0, 0, 0);
    int n = 0;
    const double lo = (r - 2.0) * (r - 2.0), hi = (r + 2.0) * (r + 2.0);
    for (const auto& p : points) {
      const double dx = p.x - x, dy = p.y - y, d = dx * dx + dy * dy;
      if (d < lo || d > hi) continue;
      const cv::Vec3d row(p.x, p.y, 1.0);
      const double rhs = -(double(p.x) * p.x + double(p.y) * p.y);
      a += row * row.t();
      b += row * rhs;
      ++n;
    }
    // Fewer than six inliers, or a system Cholesky cannot solve, keeps the current circle.
    if (n < 6) return;
    cv::Vec3d s;
    if (!cv::solve(a, b, s, cv::DECOMP_CHOLESKY)) return;
    const double cx = -s[0] / 2, cy = -s[1] / 2, rr2 = cx * cx + cy * cy - s[2];
    if (!(rr2 > 0)) return;
    const double rr = std::sqrt(rr2);
    if (!(rr > minRadius && rr < maxRadius) || std::hypot(cx - x, cy - y) > 2.0 || std::fabs(rr - r) > 2.0)
      return;
    x = static_cast<float>(cx), y = static_cast<float>(cy), r = static_cast<float>(rr);
  }
}

}  // namespace

// Each draw of three distinct points gives their circumcircle by Cramer's rule. Candidates are
// rounded to whole work pixels and must have a radius strictly inside the window and a centre less
// than a sixth of the size from the middle. The candidate with the most points within 2 pixels of
// its radius wins.
void CircleFinderImpl::findCenter(std::vector<cv::Point_<float>>& points, float* x, float* y, float* r,
                                  int columns, int rows, float minRadius, float maxRadius) {
  try {
    std::mt19937 engine(nextSeed());
    const int n = static_cast<int>(points.size());
    // Fewer than three points could never yield three distinct indices, and the draw loop below
    // would not end.
    if (n < 3) return;
    // At least 2000 draws, or 2n when there are more than 1000 points, stopping early once more
    // than 70% of the points are inliers.
    const int iterations = std::max(2 * n, 2000);
    const double goal = 0.7 * n;
    int bestCount = 0;
    bool found = false;
    int bx = 0, by = 0, br = 0;
    auto draw = [&] { return static_cast<int>(engine() % static_cast<std::uint32_t>(n)); };
    for (int it = 0; it < iterations; ++it) {
      int a, b, c;
      do {
        a = draw(), b = draw(), c = draw();
      } while (a == b || b == c || a == c);
      const float x1 = points[a].x, y1 = points[a].y;
      const float x2 = points[b].x, y2 = points[b].y;
      const float x3 = points[c].x, y3 = points[c].y;
      const float det = 2 * (y2 - y1) * 2 * (x3 - x2) - 2 * (x2 - x1) * 2 * (y3 - y2);
      // Collinear points give det 0 and have no circumcircle.
      if (det == 0) continue;
      const float e1 = x2 * x2 + y2 * y2 - x1 * x1 - y1 * y1;
      const float e2 = x3 * x3 + y3 * y3 - x2 * x2 - y2 * y2;
      const float fcx = (2 * (y2 - y1) * e2 - 2 * (y3 - y2) * e1) / det;
      const float fcy = (2 * (x3 - x2) * e1 - 2 * (x2 - x1) * e2) / det;
      const float frr = std::sqrt((fcx - x1) * (fcx - x1) + (fcy - y1) * (fcy - y1));
      // Far outside any picture a candidate cannot count; the bound also keeps the int casts defined.
      if (!(std::fabs(fcx) < 1e6f && std::fabs(fcy) < 1e6f && frr < 1e6f)) continue;
      const int CX = static_cast<int>(fcx + 0.5f), CY = static_cast<int>(fcy + 0.5f),
                RR = static_cast<int>(frr + 0.5f);
      const float fR = static_cast<float>(RR);
      if (!(minRadius < fR && fR < maxRadius)) continue;
      // With 400 columns, for instance, the centre column must lie within 65 of 200.
      if (!(std::abs(CX - columns / 2) < columns / 6 && std::abs(CY - rows / 2) < rows / 6)) continue;
      // The band is compared in squared distances: for RR 180, from 178² to 182².
      const float lo = static_cast<float>((RR - 2) * (RR - 2)), hi = static_cast<float>((RR + 2) * (RR + 2));
      int count = 0;
      for (const auto& p : points) {
        const float d = (p.x - CX) * (p.x - CX) + (p.y - CY) * (p.y - CY);
        if (lo <= d && d <= hi) ++count;
      }
      // Only a strictly larger count replaces the best, so ties keep the earlier candidate.
      if (count > bestCount) {
        bestCount = count;
        bx = CX, by = CY, br = RR;
        found = true;
      }
      if (bestCount > goal) break;
    }
    if (found) {
      float fx = static_cast<float>(bx), fy = static_cast<float>(by), fr = static_cast<float>(br);
      refineCircle(points, fx, fy, fr, minRadius, maxRadius);
      *x = fx;
      *y = fy;
      *r = fr;
    }
  } catch (...) {
    LLOG(LOG_ERROR) << "error";
  }
}

}  // namespace ksv
