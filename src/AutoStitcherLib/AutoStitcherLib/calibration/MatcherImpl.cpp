/*
 * Builds six virtual views for each pair of neighbouring lenses (lens k with k+1, the last with
 * lens 0), each view with a remap table for both lenses. Pictures added by path or as pixels wait
 * in queues drained by worker threads. For each picture, every view is rendered from both lenses
 * and matched on its own thread, and the pairs are converted to fisheye pixels and appended to
 * that view's pool. getOffset waits for the queues to drain, solves the lens records when each
 * half of the views holds more than five pairs, and writes the offset text. queueMutex guards the
 * queues, the pools and init. Pictures are matched only after a successful init.
 */
#include "MatcherImpl.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "CalculateParams.h"
#include "CeresCalculateParams.h"
#include "Dewarp.h"
#include "GreyPicture.h"
#include "MarkerMatcher.h"
#include "RandomSeed.h"
#include "Transform.h"
#include "impl/fixed_text.h"
#include "inputpicture.h"
#include "llog.h"
#include "offsettoken.h"

namespace ksv {
namespace {

constexpr int kViewsPerPair = 6;
constexpr int kMaxLenses = CCeresCalculateParams::kMaxLenses;
// A frame wider or taller than this is no camera frame; it bounds what an offset text may claim.
constexpr int kMaxFrameSide = 1 << 16;

// Offset numbers are read and judged by the one reader of offset tokens.
bool parseWholeInt(const std::string& text, long& out) {
  // A token is accepted only when the offset-token reader reports no problem with it as an
  // integer.
  if (!offsettoken::problem(text, offsettoken::Kind::integer).empty()) return false;
  out = offsettoken::readInt(text);
  return true;
}

bool parseWholeFloat(const std::string& text, float& out) {
  float v = 0;
  // Values of magnitude above 1e9 are refused along with non-finite ones.
  if (!offsettoken::readFiniteReal(text, &v) || std::fabs(v) > 1e9f) return false;
  out = v;
  return true;
}

// Splits on '_', dropping empty pieces except one: a leading '_' yields an empty first token. For
// example, "_2__3_" becomes "", "2", "3", which leaves the count field empty.
std::vector<std::string> splitTokens(const std::string& text) {
  std::vector<std::string> tokens;
  if (!text.empty() && text[0] == '_') tokens.emplace_back();
  std::string current;
  for (const char c : text) {
    if (c == '_') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

}  // namespace

MatcherImpl::MatcherImpl() {
  LLOG(LOG_INFO) << "verision:"
                 << "1.0.4"
                 << ", build date: " << __DATE__ << ", time:" << __TIME__;
  // If a worker cannot start, those already started are stopped and joined before the exception
  // propagates, so none is left running.
  for (int k = 0; k < workerCount.load(); ++k) {
    try {
      workers.emplace_back(&MatcherImpl::workerLoop, this);
    } catch (...) {
      // Under the lock, as in the destructor: a worker between its check and its wait would
      // otherwise sleep through the stop, and the join would never return.
      {
        std::lock_guard<std::mutex> guard(queueMutex);
        running = false;
      }
      workReady_.notify_all();
      for (auto& t : workers) t.join();
      throw;
    }
  }
}

// Workers wake only when there is work or running is false, and they keep taking queued pictures
// until both queues are empty, so the destructor returns only after all queued work is done.
MatcherImpl::~MatcherImpl() {
  {
    std::lock_guard<std::mutex> guard(queueMutex);
    running = false;
  }
  workReady_.notify_all();
  for (auto& t : workers)
    if (t.joinable()) t.join();
  freeViews();
}

void MatcherImpl::freeViews() {
  for (auto& v : views) {
    delete[] v.mapA;
    delete[] v.mapB;
    // Nulling the pointers lets freeViews run again, as init does, without a double delete.
    v.mapA = v.mapB = nullptr;
  }
}

void MatcherImpl::setType(int lensType, int version) {
  // Readers bound both to a byte; the shift is made unsigned so that no value can make it undefined.
  typeWord = static_cast<int>(static_cast<unsigned>(version) << 8 | static_cast<unsigned>(lensType));
  lensVersion = version;
}

void MatcherImpl::setRandomSeed(std::uint32_t seed) {
  seeded_ = true;
  seed_ = seed;
}

void MatcherImpl::init(std::vector<float>& centreX, std::vector<float>& centreY, std::vector<float>& radius,
                       int width, int height, Matcher::ProgressFn progress) {
  // The lock is held through the whole rebuild, so pool appends and progress counts on the workers
  // wait until the tables are finished.
  std::lock_guard<std::mutex> guard(queueMutex);
  initialised_ = false;
  freeViews();
  views.clear();
  // The lens count comes from centreX; extra entries in centreY and radius are ignored.
  const size_t n = centreX.size();
  std::vector<float> roll, pitch, yaw;
  Lens::getRollPitchYaw(roll, pitch, yaw, typeWord);
  if (n == 0 || n > roll.size() || centreY.size() < n || radius.size() < n || width <= 0 || height <= 0 ||
      width > kMaxFrameSide || height > kMaxFrameSide) {
    LLOG(LOG_ERROR) << "matcher: " << n << " lenses of " << width << " x " << height
                    << " cannot be matched with lens version " << lensVersion;
    // On refusal, initialised_ stays false, and any picture that arrives is logged and skipped.
    lensCount = 0;
    lensParams.clear();
    lensEulers.clear();
    return;
  }
  lensCount = static_cast<int>(n);
  circleX.assign(centreX.begin(), centreX.begin() + n);
  circleY.assign(centreY.begin(), centreY.begin() + n);
  circleRadius.assign(radius.begin(), radius.begin() + n);
  srcWidth = width;
  srcHeight = height;
  initRoll = roll;
  initPitch = pitch;
  initYaw = yaw;
  initRoll.resize(n);
  initPitch.resize(n);
  initYaw.resize(n);
  lensFov = ksv::lensFov(typeWord);
  progressFn = std::move(progress);

  lensParams.assign(n, _LenParam{});
  lensEulers.assign(n, _Euler{});
  for (size_t i = 0; i < n; ++i) {
    _LenParam& p = lensParams[i];
    p.fov = lensFov;
    p.cx = circleX[i];
    p.cy = circleY[i];
    p.radius = circleRadius[i];
    p.width = srcWidth;
    p.height = srcHeight;
    p.type = typeWord;
    p.panoWidth = 4096;
    p.panoHeight = 2048;
    p.layout = 2;
    p.reserved = 0;
    lensEulers[i].roll = initRoll[i];
    lensEulers[i].pitch = initPitch[i];
    lensEulers[i].yaw = initYaw[i];
  }
  // The left lens of version 5 is matched in its mirrored half.
  if (lensVersion == 5) lensParams[0].cx = static_cast<float>(srcWidth / 2 - 1) - circleX[0];

  // Every view records the first view index of its group (k*6), its group and its two lenses. Yaw
  // is -180k - 90. Pitch steps from 90 down to -90 in 36-degree steps: view 0 has 90, view 5 has
  // -90.
  views.assign(n * kViewsPerPair, _MatchCamera{});
  for (size_t k = 0; k < n; ++k) {
    for (int i = 0; i < kViewsPerPair; ++i) {
      _MatchCamera& view = views[k * kViewsPerPair + i];
      view.index = static_cast<int>(k * kViewsPerPair);
      view.group = static_cast<int>(k);
      view.lensA = static_cast<int>(k);
      view.lensB = k + 1 == n ? 0 : static_cast<int>(k + 1);
      Transform::rotYaw(-180.0f * k - 90.0f, view.rotation);
      Transform::rotPitch(static_cast<float>(i) * (-180.0f) / 5.0f + 90.0f, view.rotation);
    }
  }
  // One thread per view table. Each table is built from the lens records and starting angles set
  // above, with lens i placed at i*180 degrees.
  std::vector<std::thread> tables;
  auto buildTable = [this](_MatchCamera& view) {
    view.mapA =
        Dewarp::getMapRect(lensParams[view.lensA], lensEulers[view.lensA], lensParams[view.lensA].width,
                           lensParams[view.lensA].height, view.width, view.height, view.fov, view.rotation,
                           static_cast<float>(view.lensA) * 180.0f, MAPTYPE_PIXEL);
    view.mapB =
        Dewarp::getMapRect(lensParams[view.lensB], lensEulers[view.lensB], lensParams[view.lensB].width,
                           lensParams[view.lensB].height, view.width, view.height, view.fov, view.rotation,
                           static_cast<float>(view.lensB) * 180.0f, MAPTYPE_PIXEL);
  };
  try {
    for (auto& view : views) tables.emplace_back(buildTable, std::ref(view));
  } catch (const std::exception& e) {
    // Without every table the matcher has nothing to match against: it fails like a matcher that
    // was never set up, after the tables already being built are finished.
    for (auto& t : tables) t.join();
    LLOG(LOG_ERROR) << "matcher: a table thread cannot start: " << e.what();
    freeViews();
    views.clear();
    lensCount = 0;
    lensParams.clear();
    lensEulers.clear();
    return;
  }
  for (auto& t : tables) t.join();
  // The pools are emptied here; match sizes them to the view count when the first picture arrives.
  matchPointsA.clear();
  matchPointsB.clear();
  initialised_ = true;
}

int MatcherImpl::parseOffset(const std::string& offset, std::vector<float>& cx, std::vector<float>& cy,
                             std::vector<float>& radius, std::vector<float>& roll, std::vector<float>& pitch,
                             std::vector<float>& yaw, int& count, int& type, int& width, int& height) {
  count = type = width = height = 0;
  cx.clear(), cy.clear(), radius.clear(), roll.clear(), pitch.clear(), yaw.clear();
  // A refused text leaves no half-read lens behind.
  auto refuse = [&] {
    cx.clear(), cy.clear(), radius.clear(), roll.clear(), pitch.clear(), yaw.clear();
    return 0;
  };
  const std::vector<std::string> tokens = splitTokens(offset);
  long n = 0;
  // The text starts with the lens count, then six reals per lens (radius, cx, cy, yaw, pitch,
  // roll), then width, height and an optional type word. With n=2 the reals are tokens 1 to 12, so
  // e=13, and at least 15 tokens are needed.
  if (tokens.empty() || !parseWholeInt(tokens[0], n) || n < 1 || n > kMaxLenses) return 0;
  const size_t e = static_cast<size_t>(6 * n + 1);
  if (tokens.size() < e + 2) return 0;
  for (long j = 0; j < n; ++j) {
    float v[6];
    for (int k = 0; k < 6; ++k)
      if (!parseWholeFloat(tokens[static_cast<size_t>(6 * j + 1 + k)], v[k])) return refuse();
    radius.push_back(v[0]);
    cx.push_back(v[1]);
    cy.push_back(v[2]);
    yaw.push_back(v[3]);
    pitch.push_back(v[4]);
    roll.push_back(v[5]);
  }
  // The type word defaults to 260. It is read only when exactly one token follows the height; with
  // more trailing tokens it stays 260.
  long w = 0, h = 0, t = 260;
  if (!parseWholeInt(tokens[e], w) || !parseWholeInt(tokens[e + 1], h)) return refuse();
  if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide) return refuse();
  if (tokens.size() == static_cast<size_t>(6 * n + 4)) {
    if (!parseWholeInt(tokens[e + 2], t) || t < 0 || t > 0xFFFF) return refuse();
  }
  count = static_cast<int>(n);
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  type = static_cast<int>(t);
  return 1;
}

void MatcherImpl::init(const std::string& offset, Matcher::ProgressFn progress) {
  std::vector<float> cx, cy, r, roll, pitch, yaw;
  int count = 0, type = 0, width = 0, height = 0;
  // A refused text leaves the earlier views and lens records in place but marks the matcher
  // uninitialised.
  if (!parseOffset(offset, cx, cy, r, roll, pitch, yaw, count, type, width, height)) {
    LLOG(LOG_ERROR) << "matcher: the offset cannot be read: " << offset;
    std::lock_guard<std::mutex> guard(queueMutex);
    initialised_ = false;
    return;
  }
  // The text's type word replaces the one set by setType; lensVersion keeps its earlier value.
  typeWord = type;
  lensFov = ksv::lensFov(typeWord);
  init(cx, cy, r, width, height, std::move(progress));
}

// Wakes one worker per picture queued.
void MatcherImpl::queue(cv::Mat grey) {
  {
    std::lock_guard<std::mutex> guard(queueMutex);
    imageQueue.push_back(std::move(grey));
  }
  workReady_.notify_one();
}

void MatcherImpl::addImagePath(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(queueMutex);
    pathQueue.push_back(path);
  }
  workReady_.notify_one();
}

void MatcherImpl::addImage(const cv::Mat& picture) {
  cv::Mat grey = greyPicture(picture);
  if (!grey.empty()) queue(std::move(grey));
}

// Rows are assumed packed, with width times channels bytes per row. Format 1 is one channel and is
// cloned, so the caller may reuse its buffer. Formats 2 and 4 are read as three-channel RGB, 3 and
// 5 as three-channel BGR, and any other format is dropped silently.
void MatcherImpl::addImage(const unsigned char* data, int width, int height, int format) {
  if (!data || width <= 0 || height <= 0) return;
  int code;
  switch (format) {
    case 1:
      code = -1;
      break;
    case 2:
    case 4:
      code = cv::COLOR_RGB2GRAY;
      break;
    case 3:
    case 5:
      code = cv::COLOR_BGR2GRAY;
      break;
    default:
      return;
  }
  cv::Mat grey;
  if (code < 0) {
    grey = cv::Mat(height, width, CV_8UC1, const_cast<unsigned char*>(data)).clone();
  } else {
    cv::cvtColor(cv::Mat(height, width, CV_8UC3, const_cast<unsigned char*>(data)), grey, code);
  }
  queue(std::move(grey));
}

void MatcherImpl::workerLoop() {
  for (;;) {
    std::unique_lock<std::mutex> guard(queueMutex);
    // Paths are taken before pixel pictures. A worker returns only when both queues are empty and
    // running is false.
    workReady_.wait(guard, [&] { return !pathQueue.empty() || !imageQueue.empty() || !running; });
    cv::Mat picture;
    if (!pathQueue.empty()) {
      const std::string path = pathQueue.front();
      pathQueue.pop_front();
      // pendingJobs rises before the lock is released, so waitIdle cannot see empty queues and
      // finish while this job is still running.
      ++pendingJobs;
      guard.unlock();
      try {
        std::string why;
        picture = ksv::readInputPicture(path, why);
        // A picture cvtColor cannot convert throws, is released, and is logged as a read error.
        if (!picture.empty()) cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
      } catch (...) {
        picture.release();
      }
      if (picture.empty()) {
        LLOG(LOG_INFO) << "read " << path << " error";
      } else {
        match(picture);
      }
    } else if (!imageQueue.empty()) {
      picture = imageQueue.front();
      imageQueue.pop_front();
      ++pendingJobs;
      guard.unlock();
      match(picture);
    } else {
      return;
    }
    // The total pairs across all pools are counted under the lock. progressFn then runs outside
    // the lock, on this worker.
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      for (const auto& list : matchPointsA) count += static_cast<int>(list.size());
      --pendingJobs;
    }
    workDone_.notify_all();
    if (progressFn) progressFn(this, count);
  }
}

void MatcherImpl::match(cv::Mat picture) {
  try {
    if (!initialised_) {
      LLOG(LOG_ERROR) << "matcher: a picture came before a successful init";
      return;
    }
    if (picture.cols != srcWidth || picture.rows != srcHeight) {
      LLOG(LOG_ERROR) << "matcher: a picture of " << picture.cols << " x " << picture.rows
                      << " does not fit the tables of " << srcWidth << " x " << srcHeight;
      return;
    }
    // Dewarp reads the raw data pointer with packed rows, so a matrix with padded rows is cloned
    // first.
    if (!picture.isContinuous()) picture = picture.clone();
    // Version 5 mirrors the left half of the frame in place, matching the mirrored cx that init
    // wrote for lens 0.
    if (lensVersion == 5) {
      cv::Mat left = picture.colRange(0, picture.cols / 2);
      cv::Mat mirrored;
      cv::flip(left, mirrored, 1);
      mirrored.copyTo(left);
    }
    {
      // Two pictures matched at once must not both reset the pools.
      std::lock_guard<std::mutex> guard(queueMutex);
      // The pools are sized to the view count only when they differ, and under the lock so that
      // two workers cannot both reset them.
      if (matchPointsA.size() != views.size() || matchPointsB.size() != views.size()) {
        matchPointsA.assign(views.size(), {});
        matchPointsB.assign(views.size(), {});
      }
    }
    std::vector<std::thread> threads;
    try {
      for (size_t v = 0; v < views.size(); ++v)
        threads.emplace_back(&MatcherImpl::matchView, this, picture, v);
    } catch (...) {
      for (auto& t : threads) t.join();
      throw;
    }
    // Every view thread is joined before match returns. If a thread cannot start, those already
    // started are joined before the rethrow.
    for (auto& t : threads) t.join();
  } catch (...) {
    LLOG(LOG_ERROR) << "error";
  }
}

void MatcherImpl::matchView(const cv::Mat& picture, size_t v) {
  try {
    const _MatchCamera& view = views[v];
    const _LenParam& lensA = lensParams[view.lensA];
    const _LenParam& lensB = lensParams[view.lensB];
    cv::Mat imageA = cv::Mat::zeros(view.height, view.width, CV_8UC1);
    cv::Mat imageB = cv::Mat::zeros(view.height, view.width, CV_8UC1);
    Dewarp::getImage(picture.data, imageA.data, view.mapA, lensA.width, lensA.height, view.width, view.height,
                     1, MAPTYPE_PIXEL);
    Dewarp::getImage(picture.data, imageB.data, view.mapB, lensB.width, lensB.height, view.width, view.height,
                     1, MAPTYPE_PIXEL);
    // Made here, inside the handler: a detector OpenCV cannot make costs this view its pairs only.
    MarkerMatcher matcher;
    matcher.setRotFilter(rotFilter);
    std::vector<cv::Point2f> pointsA, pointsB;
    matcher.match(imageA, imageB, pointsA, pointsB);

    // The conversion and the appends run under the lock, so they cannot interleave with init or
    // with another view's appends.
    std::lock_guard<std::mutex> guard(queueMutex);
    _LenParam recordA = lensParams[view.lensA], recordB = lensParams[view.lensB];
    _Euler eulerA = lensEulers[view.lensA], eulerB = lensEulers[view.lensB];
    float rotation[9];
    std::copy(view.rotation, view.rotation + 9, rotation);
    std::vector<cv::Point2f> eyeA =
        CalculateParams::rectPoints2EyePoints(pointsA, recordA, eulerA, rotation, view.width, view.height,
                                              view.fov, static_cast<float>(view.lensA) * 180.0f);
    std::vector<cv::Point2f> eyeB =
        CalculateParams::rectPoints2EyePoints(pointsB, recordB, eulerB, rotation, view.width, view.height,
                                              view.fov, static_cast<float>(view.lensB) * 180.0f);
    // Both lists are cut to the shorter one so that entry j of each pool stays a pair.
    const size_t n = std::min(eyeA.size(), eyeB.size());
    matchPointsA[v].insert(matchPointsA[v].end(), eyeA.begin(), eyeA.begin() + n);
    matchPointsB[v].insert(matchPointsB[v].end(), eyeB.begin(), eyeB.begin() + n);
  } catch (...) {
    LLOG(LOG_ERROR) << "error";
  }
}

void MatcherImpl::waitIdle() {
  std::unique_lock<std::mutex> guard(queueMutex);
  // Idle means both queues are empty and no job is between being taken and being counted.
  workDone_.wait(guard, [&] { return pathQueue.empty() && imageQueue.empty() && pendingJobs == 0; });
}

std::string MatcherImpl::offsetText(bool solve) {
  waitIdle();
  solved_ = false;
  try {
    if (!initialised_ || lensParams.empty()) return {};
    // The views are split at the midpoint. With two lenses and twelve views, the first half holds
    // pair 0→1 and the second half pair 1→0.
    const size_t n = matchPointsA.size();
    const size_t half = n / 2;
    size_t firstHalf = 0, secondHalf = 0;
    for (size_t v = 0; v < n; ++v) (v < half ? firstHalf : secondHalf) += matchPointsA[v].size();
    LLOG(LOG_INFO) << "total num:" << firstHalf << ", " << secondHalf;
    // Without more than five pairs in each half, no solve runs, and the text is written from the
    // records as set up by init.
    if (solve && firstHalf > 5 && secondHalf > 5) {
      const std::uint32_t seed = seeded_ ? seed_
                                         : seedOrFixed(static_cast<std::uint32_t>(
                                               std::chrono::steady_clock::now().time_since_epoch().count()));
      CCeresCalculateParams::getMinDistance(matchPointsA, matchPointsB, 2048, 1024, lensParams, lensEulers,
                                            views, 2, seed);
      solved_ = true;
    }
    std::string text;
    char buf[512];
    // The text begins with the lens count and '_'. Each lens then adds its six reals, and the text
    // ends with width, height and type word from lens 0.
    std::snprintf(buf, sizeof buf, "%lu_", static_cast<unsigned long>(lensParams.size()));
    text += buf;
    for (size_t i = 0; i < lensParams.size(); ++i) {
      // The mirrored left lens is written as solved, in the half flipped pixel by pixel (column j
      // shows column W/2 - 1 - j): that is what stored offsets mean, and a reader that mirrors
      // about another line makes up the difference itself.
      detail::appendLensReals(text, {lensParams[i].radius, lensParams[i].cx, lensParams[i].cy,
                                     lensEulers[i].yaw, lensEulers[i].pitch, lensEulers[i].roll});
    }
    std::snprintf(buf, sizeof buf, "%d_%d_%d", lensParams[0].width, lensParams[0].height, lensParams[0].type);
    text += buf;
    LLOG(LOG_INFO) << text;
    return text;
  } catch (...) {
    LLOG(LOG_ERROR) << "error";
    return {};
  }
}

int MatcherImpl::getOffset(std::string& offset) {
  offset = offsetText(true);
  // An empty text means init was never completed or the solve threw; it is reported as -1.
  return offset.empty() ? -1 : 0;
}

// The vectors receive the circles and starting angles held since init. The solve that follows
// changes only the lens records read by getOffset.
void MatcherImpl::getEuler(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                           std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw) {
  waitIdle();
  cx = circleX;
  cy = circleY;
  radius = circleRadius;
  roll = initRoll;
  pitch = initPitch;
  yaw = initYaw;
  offsetText(true);
}

void MatcherImpl::clearMatchPoints() {
  {
    std::lock_guard<std::mutex> guard(queueMutex);
    imageQueue.clear();
    pathQueue.clear();
  }
  // New work is dropped first. Then the wait lets running jobs append their pairs before each pool
  // is emptied; the pools keep their count, one per view.
  std::unique_lock<std::mutex> guard(queueMutex);
  workDone_.wait(guard, [&] { return pendingJobs == 0; });
  for (auto& list : matchPointsA) list.clear();
  for (auto& list : matchPointsB) list.clear();
}

}  // namespace ksv
