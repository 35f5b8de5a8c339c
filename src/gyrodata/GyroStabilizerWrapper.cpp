#include "GyroStabilizerWrapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "PBExtraData.pb.h"
#include "Utils.h"
#include "capturemodel.h"
#include "extra_info.pb.h"
#include "localfile.h"

namespace ksv {

namespace {

constexpr char kMarker[] = "8db42d694ccc418790edff439fe026bf";
constexpr char kSecondMarker[] = "9c792b1ac55c40418d36ffb0d1d16b58";
constexpr int kMarkerSize = 32;
constexpr int kFooterV3 = 72;
constexpr int kSampleSize = 56;
constexpr int kSecondMarkerWindow = 1024;
// Far above any recording's trailer; keeps a damaged size field from sizing a huge buffer.
constexpr std::uint64_t kMaxTrailerBytes = 512ull << 20;
// Physical bounds of a motion sample, each well above what a camera's sensors can report (their
// gyros end near 35 rad/s, their accelerometers near 16 g): a value beyond one is damage, and a
// single huge one would overflow the filter's state for the rest of the video.
constexpr double kMaxRotationRate = 100.0;  // rad/s, per axis
constexpr double kMaxAcceleration = 100.0;  // g, per axis

std::int32_t readI32(const unsigned char* p) {
  std::uint32_t v =
      std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  std::int32_t s;
  std::memcpy(&s, &v, 4);
  return s;
}

std::uint32_t readU32(const unsigned char* p) { return static_cast<std::uint32_t>(readI32(p)); }

std::int64_t readI64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  std::int64_t s;
  std::memcpy(&s, &v, 8);
  return s;
}

double readF64(const unsigned char* p) {
  const std::int64_t bits = readI64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Reads n bytes at offset from the start; false (and nothing kept) when they are not all there.
bool readAt(std::istream& in, std::uint64_t offset, std::size_t n, std::vector<unsigned char>& out) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  out.resize(n);
  if (n == 0) return static_cast<bool>(in);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

std::int64_t firstStamp(const unsigned char* payload) { return readI64(payload); }

// Appends the whole samples of a gyro payload; a partial sample at its end is dropped.
void appendSamples(const unsigned char* payload, std::size_t n, double first,
                   std::vector<Stabilizer::GyroData>& out) {
  for (std::size_t off = 0; off + kSampleSize <= n; off += kSampleSize) {
    const unsigned char* p = payload + off;
    double v[6];
    bool plausible = true;
    for (int i = 0; i < 6; ++i) {
      v[i] = readF64(p + 8 + 8 * i);
      const double bound = i < 3 ? kMaxAcceleration : kMaxRotationRate;
      // Written so that NaN fails it too.
      plausible = plausible && std::fabs(v[i]) <= bound;
    }
    // One non-finite or out-of-bounds value would stay in the filter's state for the rest of the
    // video: the sample is dropped like a lost one.
    if (!plausible) continue;
    Stabilizer::GyroData s;
    s.time = static_cast<double>(readI64(p)) * 0.001 - first;
    s.acceleration.set(v[0], v[1], v[2]);
    s.rotationRate.set(v[3], v[4], v[5]);
    out.push_back(s);
  }
}

}  // namespace

GyroStabilizerWrapper::GyroStabilizerWrapper() = default;
GyroStabilizerWrapper::~GyroStabilizerWrapper() = default;
GyroStabilizerWrapper::GyroStabilizerWrapper(GyroStabilizerWrapper&&) noexcept = default;
GyroStabilizerWrapper& GyroStabilizerWrapper::operator=(GyroStabilizerWrapper&&) noexcept = default;

void GyroStabilizerWrapper::getGyroData(const CaptureModel& model) {
  const std::string path = model.input.path.toUtf8().toStdString();
  // A FIFO would hold the open for good, and a folder or device is no video.
  std::ifstream in;
  if (inputFileRefusal(path).empty()) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    std::cerr << "Can't open source video file." << std::endl;
    return;
  }
  getGyroData(in);
}

void GyroStabilizerWrapper::getGyroData(std::istream& in) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < kMarkerSize) return;
  const std::uint64_t size = static_cast<std::uint64_t>(end);
  std::vector<unsigned char> tail;
  if (!readAt(in, size - kMarkerSize, kMarkerSize, tail) ||
      std::memcmp(tail.data(), kMarker, kMarkerSize) != 0) {
    return;
  }
  std::vector<unsigned char> version;
  if (size >= kMarkerSize + 4 && readAt(in, size - kMarkerSize - 4, 4, version)) {
    const std::int32_t v = readI32(version.data());
    if (v == 3) {
      readVersion3(in, size);
    } else if (v == 2) {
      GetProtobufData(in);
    }
  }
  initializeStabilizer();
}

bool GyroStabilizerWrapper::readVersion3(std::istream& in, std::uint64_t size) {
  std::vector<unsigned char> word;
  if (size < 40 || !readAt(in, size - 40, 4, word)) return false;
  const std::int64_t total = readI32(word.data());
  // A size below the footer or beyond the file cannot be walked.
  if (total < kFooterV3 || static_cast<std::uint64_t>(total) > size ||
      static_cast<std::uint64_t>(total) > kMaxTrailerBytes) {
    return false;
  }
  const std::size_t len = static_cast<std::size_t>(total - kFooterV3);
  std::vector<unsigned char> body;
  if (!readAt(in, size - static_cast<std::uint64_t>(total), len, body)) return false;

  // Walk from the end; gyro records are kept in file order afterwards so that several records
  // share one time base, the first stamp of the earliest.
  struct Span {
    std::size_t offset, n;
  };
  std::vector<Span> gyro;
  std::size_t e = len;
  while (e > 5) {
    const std::uint32_t n = readU32(&body[e - 4]);
    const unsigned char type = body[e - 5];
    if (n > e - 6) break;  // the record would start before the body: keep what was read
    const std::size_t start = e - 6 - n;
    if (type == 3) {
      if (n >= static_cast<std::uint32_t>(kSampleSize)) gyro.push_back({start, n});
    } else if (type == 1) {
      kestrova::pb::ExtraMetadata meta;
      if (meta.ParseFromArray(body.data() + start, static_cast<int>(n))) cameraWord = meta.camera_type();
    }
    e = start;
  }
  if (gyro.empty()) return true;
  std::reverse(gyro.begin(), gyro.end());
  firstTime = static_cast<double>(firstStamp(body.data() + gyro.front().offset)) * 0.001;
  for (const Span& s : gyro) appendSamples(body.data() + s.offset, s.n, firstTime, samples);
  return true;
}

bool GyroStabilizerWrapper::GetProtobufData(std::istream& in) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t window = std::min<std::uint64_t>(size, kSecondMarkerWindow - 1 + kMarkerSize);
  std::vector<unsigned char> tail;
  if (!readAt(in, size - window, static_cast<std::size_t>(window), tail)) return false;
  std::uint64_t d = 0;
  bool found = false;
  for (; d < kSecondMarkerWindow && d + kMarkerSize <= window; ++d) {
    const unsigned char* p = tail.data() + window - d - kMarkerSize;
    if (std::memcmp(p, kSecondMarker, kMarkerSize) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Length word at end - d - 44, the message right before it.
  std::vector<unsigned char> word;
  if (size < d + 44 || !readAt(in, size - d - 44, 4, word)) return false;
  const std::int64_t L = readI32(word.data());
  const std::uint64_t before = size - d - 44;
  if (L < 0 || static_cast<std::uint64_t>(L) > before || static_cast<std::uint64_t>(L) > kMaxTrailerBytes) {
    std::cerr << "Failed to parse data." << std::endl;
    return false;
  }
  std::vector<unsigned char> block;
  if (!readAt(in, before - static_cast<std::uint64_t>(L), static_cast<std::size_t>(L), block)) return false;
  PBExtraData extra;
  if (!extra.ParseFromArray(block.data(), static_cast<int>(L))) {
    std::cerr << "Failed to parse data." << std::endl;
    return false;
  }
  if (!extra.has_gyrodata()) {
    std::cerr << "has no gyro data." << std::endl;
    return false;
  }
  const PBGyroData& g = extra.gyrodata();
  firstTime = static_cast<double>(g.timeoffset()) * 0.001;
  const std::string& bytes = g.gyrodata();
  // The count may claim more samples than the bytes hold; only whole samples present are read.
  const std::size_t count =
      g.count() > 0 ? std::min<std::size_t>(static_cast<std::size_t>(g.count()), bytes.size() / kSampleSize)
                    : 0;
  appendSamples(reinterpret_cast<const unsigned char*>(bytes.data()), count * kSampleSize, firstTime,
                samples);

  // The camera model word right after the second marker.
  const unsigned char* p = tail.data() + window - d;
  const unsigned char* stop = tail.data() + window;
  while (p < stop && std::isspace(*p)) ++p;
  const unsigned char* w = p;
  while (p < stop && !std::isspace(*p)) ++p;
  const std::string camera(w, p);
  if (camera.find("brio") != std::string::npos) {
    cameraWord = "brio";
  } else if (camera.find("wisp") != std::string::npos) {
    cameraWord = "wisp";
  } else {
    cameraWord = "unknown";
  }
  return true;
}

Stabilizer::GYROTYPE GyroStabilizerWrapper::gyroTypeOf(const std::string& word) {
  if (word == "wisp") return Stabilizer::GYROTYPE_2;
  if (word == "Kestrova Kite") return Stabilizer::GYROTYPE_0;
  return Stabilizer::GYROTYPE_1;
}

void GyroStabilizerWrapper::initializeStabilizer() {
  stabilizer = std::make_unique<Stabilizer::GyroStabilizer>(gyroTypeOf(cameraWord), Stabilizer::FILTER_AKF,
                                                            Stabilizer::VIDEO_MODE_1);
}

void GyroStabilizerWrapper::getPredictData(Matrix3x3d& out, double t) {
  out.setIdentity();
  if (!stabilizer) return;
  while (nextIndex < samples.size() && t >= samples[nextIndex].time) {
    stabilizer->inputGyroData(samples[nextIndex]);
    ++nextIndex;
  }
  if (nextIndex < samples.size()) {
    stabilizer->inputGyroData(samples[nextIndex]);
    ++nextIndex;
  }
  stabilizer->getSmoothedMatrix(&out, t);
  bool finite = true;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) finite = finite && std::isfinite(out.get(r, c));
  if (!finite) {
    // A state that overflowed would turn every later frame black; the filter starts again from
    // the samples still to come, and this frame keeps the unrotated view.
    std::cerr << "motion filter state became non-finite at " << t << " s; restarting it" << std::endl;
    initializeStabilizer();
    out.setIdentity();
  }
}

namespace {
cv::Mat toMat(const Matrix3x3d& m) {
  cv::Mat out(3, 3, CV_32FC1);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.at<float>(r, c) = static_cast<float>(m.get(r, c));
  return out;
}
}  // namespace

cv::Mat GyroStabilizerWrapper::getPredictDataMat3x3(double t) {
  Matrix3x3d m;
  getPredictData(m, t);
  return toMat(m);
}

cv::Mat GyroStabilizerWrapper::get120fpsPredictDataMat3x3(double t) {
  Matrix3x3d m, n;
  getPredictData(m, t);
  utils::FocusedToCameraBaseRotation(&m, &n);
  return toMat(n);
}

QMatrix4x4 GyroStabilizerWrapper::getPredictDataMat4x4(double t) {
  Matrix3x3d m;
  getPredictData(m, t);
  QMatrix3x3 stitcher;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) stitcher(r, c) = static_cast<float>(m.get(r, c));
  return rendererRotation(stitcher);
}

cv::Mat GyroStabilizerWrapper::calcRotationMat3x3(CaptureModel& model) {
  const QMatrix3x3 m = stitcherPreRotation(model);
  cv::Mat out(3, 3, CV_32FC1);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.at<float>(r, c) = m(r, c);
  return out;
}

}  // namespace ksv
