// Reading a job file of many key states: the cost per state must not grow with the number of
// states. Google Benchmark fits the growth (the "BigO" line; expect N, not N^2) over job files of
// 12,500 to 100,000 distinct states (the largest fits the 16 MB bound), with the CPU time beside the wall time.
#include <benchmark/benchmark.h>

#include <QString>
#include <QtGlobal>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "capturemodel.h"
#include "temp_dir.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

struct JobFiles {
  ksv::test::TempDir dir;
  std::map<int, std::string> made;

  const std::string& withStates(int count) {
    auto it = made.find(count);
    if (it != made.end()) return it->second;
    const std::string picture = dir.file("in.png");
    cv::imwrite(picture, cv::Mat(32, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
    const std::string path = dir.file("job" + std::to_string(count) + ".xml");
    std::ofstream out(path);
    out << "<job><basicInfo><input path=\"" << picture
        << "\" useWaterproof=\"0\" mediaType=\"image\"/><output path=\"" << dir.file("out/pano.jpg")
        << "\" width=\"2048\" height=\"1024\" useOpticalFlow=\"1\" useHardwareDecoder=\"0\" "
           "useHardwareEncoder=\"0\" useAutoCalibration=\"0\"/><model type=\"plane\"><preRotation/></model>"
           "</basicInfo><states>";
    for (int i = 0; i < count; ++i)
      out << "<state id=\"s" << i << "\" time=\"" << i << "\"><camera><pos pan=\"" << i % 360
          << "\"/><fov value=\"90\"/></camera></state>";
    out << "</states><chartlets/><transitions>";
    for (int i = 0; i + 1 < count; i += 2)
      out << "<transition fromState=\"s" << i << "\" toState=\"s" << i + 1 << "\"/>";
    out << "</transitions></job>";
    return made[count] = path;
  }
};

JobFiles& files() {
  static JobFiles f;
  return f;
}

void BM_ParseKeyStates(benchmark::State& state) {
  qInstallMessageHandler(quiet);
  const int count = static_cast<int>(state.range(0));
  const QString path = QString::fromStdString(files().withStates(count));
  for (auto _ : state) {
    CaptureModel model;
    if (model.parseXML(path) != 0 || model.states.size() != count) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(model.states.data());
  }
  state.SetComplexityN(count);
  state.counters["states"] = count;
}
BENCHMARK(BM_ParseKeyStates)
    ->RangeMultiplier(2)
    ->Range(12500, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Complexity();

}  // namespace
