/*
 * Builds camera trailers byte by byte, independently of the program's reader. Small writers put
 * little-endian integers, raw double bits and protobuf varint or length-delimited fields into a
 * std::string. The version 2 and 3 layouts are assembled from these writers and share the 36-byte
 * footer: a 4-byte version word followed by the 32-byte marker. Motion samples come from a
 * closed-form rotation, are mapped into a camera's raw axes and encoded at 56 bytes each, which
 * gives the tests both the bytes and the orientation the filter should report.
 */
#include "trailer_writer.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

namespace ksv::test {

namespace {

const char kMarker[] = "8db42d694ccc418790edff439fe026bf";
const char kSecondMarker[] = "9c792b1ac55c40418d36ffb0d1d16b58";

// Only the low `bytes` bytes of v are written, least significant first, so a wider value is cut
// short without any error.
void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The IEEE bit pattern is copied through memcpy rather than a pointer cast, then written
// little-endian like any 8-byte integer.
void putDouble(std::string& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  putLE(out, bits, 8);
}

// Writes seven bits per byte, low group first, with the top bit set on every byte but the last;
// for example, 300 becomes 0xAC 0x02.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The tag is the field number shifted left by three, which leaves wire type 0 (varint).
void fieldVarint(std::string& out, int field, std::uint64_t v) {
  varint(out, static_cast<std::uint64_t>(field) << 3);
  varint(out, v);
}

// Wire type 2: the tag, the length as a varint, then the bytes; for field 7 the tag byte is (7 <<
// 3) | 2 = 58.
void fieldBytes(std::string& out, int field, const std::string& bytes) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}

// Rodrigues' formula, written out here so the truth does not borrow the program's rotation code.
std::array<double, 9> expRotation(double wx, double wy, double wz) {
  const double th = std::sqrt(wx * wx + wy * wy + wz * wz);
  // A zero angle has no axis to normalise, so it returns the identity before the division.
  if (th == 0) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double x = wx / th, y = wy / th, z = wz / th;
  const double c = std::cos(th), s = std::sin(th), C = 1 - c;
  return {c + x * x * C,     x * y * C - z * s, x * z * C + y * s,  //
          y * x * C + z * s, c + y * y * C,     y * z * C - x * s,  //
          z * x * C - y * s, z * y * C + x * s, c + z * z * C};
}

// Aligned axes back to a camera's raw axes (the inverse of each convention's axis map).
void toRaw(int type, const std::array<double, 3>& rate, const std::array<double, 3>& acc, TrailerSample& s) {
  // Cases 1 to 3 permute the axes and change signs, and case 0 also negates every accelerometer
  // axis; any other type leaves the aligned axes as they are.
  switch (type) {
    case 0:
      s.gyro = {rate[2], rate[0], rate[1]};
      s.acc = {-acc[2], -acc[0], -acc[1]};
      break;
    case 1:
      s.gyro = {rate[1], -rate[2], -rate[0]};
      s.acc = {acc[1], -acc[2], -acc[0]};
      break;
    case 2:
      s.gyro = {-rate[1], -rate[2], rate[0]};
      s.acc = {acc[1], acc[2], -acc[0]};
      break;
    case 3:
      s.gyro = {-rate[0], -rate[1], rate[2]};
      s.acc = {acc[0], acc[1], -acc[2]};
      break;
    default:
      s.gyro = rate;
      s.acc = acc;
  }
}

}  // namespace

std::string encodeSamples(const std::vector<TrailerSample>& samples) {
  std::string out;
  for (const TrailerSample& s : samples) {
    // Each sample is 8 bytes of stamp followed by three accelerometer doubles and then three gyro
    // doubles, for 8 + 24 + 24 = 56 bytes.
    putLE(out, static_cast<std::uint64_t>(s.stampMs), 8);
    for (double v : s.acc) putDouble(out, v);
    for (double v : s.gyro) putDouble(out, v);
  }
  return out;
}

std::string metadataMessage(const std::string& cameraType) {
  std::string out;
  fieldBytes(out, 1, "SN0001");
  fieldBytes(out, 2, cameraType);
  fieldVarint(out, 9, 123456);
  return out;
}

std::string footer(std::int32_t version) {
  std::string out;
  putLE(out, static_cast<std::uint32_t>(version), 4);
  out.append(kMarker, 32);
  return out;
}

std::string trailerV3(const std::vector<TrailerRecord>& records, std::int64_t totalSize) {
  std::string body;
  for (const TrailerRecord& r : records) {
    // Each record's payload is followed by a NUL, its type byte and its 4-byte payload length.
    body += r.payload;
    body.push_back('\0');
    body.push_back(static_cast<char>(r.type));
    putLE(body, r.payload.size(), 4);
  }
  std::string out = body;
  out.append(32, 'R');
  // The default size is the body plus 32 filler bytes, 4 size bytes and the 36-byte footer, which
  // is 72 bytes.
  const std::int64_t size = totalSize >= 0 ? totalSize : static_cast<std::int64_t>(body.size()) + 72;
  putLE(out, static_cast<std::uint32_t>(size), 4);
  out += footer(3);
  return out;
}

std::string trailerV2(const TrailerV2& layout) {
  std::string gyro;
  fieldVarint(gyro, 1, static_cast<std::uint64_t>(layout.timeOffsetMs));
  fieldVarint(gyro, 2, 1);
  // Only a count that is not negative overrides the number of samples.
  const std::int32_t count = layout.count >= 0 ? layout.count : static_cast<std::int32_t>(layout.samples.size());
  fieldVarint(gyro, 3, static_cast<std::uint64_t>(static_cast<std::int64_t>(count)));
  fieldBytes(gyro, 7, encodeSamples(layout.samples));
  std::string message;
  if (layout.withGyro) fieldBytes(message, 1, gyro);

  std::string out = message;
  const std::int64_t len =
      layout.lengthOverride >= 0 ? layout.lengthOverride : static_cast<std::int64_t>(message.size());
  putLE(out, static_cast<std::uint32_t>(len), 4);
  out.append(8, 'r');
  out.append(kSecondMarker, 32);
  std::string after = layout.cameraWord + " ";
  // The padding makes `after` exactly markerEnd - 36 bytes, so the 36-byte footer completes the
  // distance. For "brio" with markerEnd 64, `after` is 5 bytes plus 23 spaces, 28 in all, and 28 +
  // 36 = 64; when the word is too long, no padding is added.
  const int pad = layout.markerEnd - 36 - static_cast<int>(after.size());
  if (pad > 0) after.append(static_cast<size_t>(pad), ' ');
  out += after;
  out += footer(2);
  return out;
}

std::vector<TrailerSample> constantRotationSamples(const std::array<double, 3>& rate, double seconds,
                                                   double hz, int gyroType, std::int64_t firstStampMs,
                                                   double gyroNoise, double accNoise, unsigned seed) {
  std::mt19937 engine(seed);
  // normal_distribution needs a positive deviation, so 1 stands in when noise is off; the engine
  // is then never drawn from.
  std::normal_distribution<double> gn(0, gyroNoise > 0 ? gyroNoise : 1), an(0, accNoise > 0 ? accNoise : 1);
  std::vector<TrailerSample> out;
  // There are n + 1 samples with both ends included: 2 s at 100 Hz gives 201 samples, 10 ms apart.
  const int n = static_cast<int>(std::lround(seconds * hz));
  const double stepMs = 1000.0 / hz;
  for (int i = 0; i <= n; ++i) {
    const std::int64_t stamp = firstStampMs + std::llround(i * stepMs);
    // The time comes from the rounded stamp, so the orientation matches the recorded stamp exactly
    // even when 1000 / hz is not whole.
    const double t = (stamp - firstStampMs) * 0.001;
    const std::array<double, 9> X = constantRotationTruth(rate, t);
    // The accelerometer sees the world's down direction through X.
    std::array<double, 3> acc = {-X[2], -X[5], -X[8]};
    std::array<double, 3> r = rate;
    if (gyroNoise > 0)
      for (double& v : r) v += gn(engine);
    if (accNoise > 0)
      for (double& v : acc) v += an(engine);
    TrailerSample s;
    s.stampMs = stamp;
    toRaw(gyroType, r, acc, s);
    out.push_back(s);
  }
  return out;
}

std::array<double, 9> constantRotationTruth(const std::array<double, 3>& rate, double t) {
  return expRotation(-t * rate[0], -t * rate[1], -t * rate[2]);
}

bool appendToFile(const std::string& path, const std::string& bytes) {
  // The file is opened in append mode; a failed open or write leaves the stream failed, and the
  // function then returns false.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace ksv::test
