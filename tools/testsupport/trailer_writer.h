// Writes the metadata trailer a camera appends to its videos, independently of the program's reader:
// the byte layouts of versions 2 and 3, the protobuf messages encoded by hand on the wire format,
// motion samples of a known rotation, and damaged variants for the reader's tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ksv::test {

struct TrailerSample {
  std::int64_t stampMs = 0;
  std::array<double, 3> acc{};   // g, camera's raw axes
  std::array<double, 3> gyro{};  // rad/s, camera's raw axes
};

// 56 bytes per sample.
std::string encodeSamples(const std::vector<TrailerSample>& samples);

// A serialized metadata message holding only the camera type (field 2).
std::string metadataMessage(const std::string& cameraType);

struct TrailerRecord {
  int type = 3;  // 1 metadata, 2 thumbnail, 3 motion samples
  std::string payload;
};

// Version 3: records in file order, then the 72-byte footer. totalSize overrides the size field
// (the body plus the footer) to make damaged trailers.
std::string trailerV3(const std::vector<TrailerRecord>& records, std::int64_t totalSize = -1);

// Version 2: the message holding the samples (count overrides the number written into it when not
// negative; lengthOverride replaces the length word), the second marker, the camera word and
// padding so that the second marker ends markerEnd bytes before the end (at least 36 + word size).
struct TrailerV2 {
  std::int64_t timeOffsetMs = 0;
  std::vector<TrailerSample> samples;
  std::int32_t count = -1;
  std::string cameraWord = "brio";
  int markerEnd = 64;
  std::int64_t lengthOverride = -1;
  bool withGyro = true;
};
std::string trailerV2(const TrailerV2& layout);

// The common footer alone with any version word (for unknown versions).
std::string footer(std::int32_t version);

// The motion a camera at rest, or turning at a constant body rate, records: samples in the filter's
// aligned axes (gravity along (0, 0, -1) at rest), turned into the raw axes of the given axis
// convention (0, 1, 2 or 3). The camera starts level; noise is Gaussian with the given deviations.
std::vector<TrailerSample> constantRotationSamples(const std::array<double, 3>& alignedRate, double seconds,
                                                   double hz, int gyroType, std::int64_t firstStampMs,
                                                   double gyroNoise = 0, double accNoise = 0,
                                                   unsigned seed = 1);

// Row-major orientation the filter should report at time t for that motion: exp(-t * rate), the
// map from the world's down direction to the direction the accelerometer measures.
std::array<double, 9> constantRotationTruth(const std::array<double, 3>& alignedRate, double t);

bool appendToFile(const std::string& path, const std::string& bytes);

}  // namespace ksv::test
