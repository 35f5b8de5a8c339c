// Job files from outside: CaptureModel reads any bytes into a model or a parse-failure code,
// never anything else. The job runs in a private folder holding a picture and a logo, so that
// relative paths in the job lead somewhere; jobs naming paths outside it are skipped, since the
// parser creates the output's folder.
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "capturemodel.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

bool leavesTheFolder(const std::string& job) {
  for (const char* p : {"\"/", "'/", "..", "~", "&#", "&amp;", "file:"})
    if (job.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/capturemodel_fuzz.XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0) std::abort();
  cv::imwrite("in.png", cv::Mat(32, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
  cv::imwrite("logo.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(255)));
  qInstallMessageHandler(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string job(reinterpret_cast<const char*>(data), size);
  if (leavesTheFolder(job)) return 0;
  {
    std::ofstream out("job.xml", std::ios::binary | std::ios::trunc);
    out.write(job.data(), static_cast<std::streamsize>(job.size()));
  }
  CaptureModel model;
  const int code = model.parseXML("job.xml");
  const bool known = code == 0 || code == 9 || (code >= 11 && code <= 15) || (code >= 17 && code <= 22);
  if (!known) std::abort();
  if (code != 0) return 0;
  // What a parsed job holds is usable: numbers finite, sizes positive, the frame rate clamped.
  if (model.output.width < 1 || model.output.height < 1) std::abort();
  if (static_cast<long long>(model.output.width) * model.output.height > CaptureModel::kMaxOutputPixels)
    std::abort();
  if (!(model.output.framerate >= 1 && model.output.framerate <= 120)) std::abort();
  if (!(model.output.bitrate == 0 || (model.output.bitrate >= CaptureModel::kMinBitrateMbit &&
                                      model.output.bitrate <= CaptureModel::kMaxBitrateMbit)))
    std::abort();
  for (const CaptureModel::Chartlet& c : model.chartlets)
    if (!(c.angle > 0 && std::isfinite(c.angle))) std::abort();
  const QQuaternion& q = model.model.preRotation;
  for (double v : {double(model.input.cutFrom), double(model.input.cutTo), double(model.output.bitrate),
                   double(model.output.calibrationTime), double(q.scalar()), double(q.x()), double(q.y()),
                   double(q.z())})
    if (!std::isfinite(v)) std::abort();
  const double norm = std::sqrt(double(q.scalar()) * q.scalar() + double(q.x()) * q.x() +
                                double(q.y()) * q.y() + double(q.z()) * q.z());
  if (!(norm > 0 && norm <= CaptureModel::kMaxPreRotationNorm)) std::abort();
  for (const CaptureModel::State& s : model.states)
    for (double v : {s.pan, s.tilt, s.roll, s.distance, double(s.fov), double(s.time)})
      if (!std::isfinite(v)) std::abort();
  CaptureModel::State state;
  model.getState(1.5f, state);
  return 0;
}
