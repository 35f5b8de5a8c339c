// Appends a camera metadata trailer with the motion samples of a known constant rotation to a file
// (normally an MP4), so video tests can be given footage with known camera motion.
//
//   gyro-trailer FILE [--version 2|3] [--camera WORD] [--rate WX,WY,WZ] [--seconds S] [--hz HZ]
//                [--type AXES] [--first-ms MS] [--gyro-noise SD] [--acc-noise SD]
//   gyro-trailer --help
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trailer_writer.h"

namespace {

const char* const kUsage =
    "usage: gyro-trailer FILE [--version 2|3] [--camera WORD] [--rate WX,WY,WZ] [--seconds S] [--hz HZ]\n"
    "                    [--type AXES] [--first-ms MS] [--gyro-noise SD] [--acc-noise SD]\n";

const char* const kOptions[] = {"--version", "--type",     "--camera",     "--rate",     "--seconds",
                                "--hz",      "--first-ms", "--gyro-noise", "--acc-noise"};

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// A mistake on the command line: said with the usage text, exit status 2.
int usageError(const std::string& message) {
  std::fprintf(stderr, "gyro-trailer: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (isHelp(argv[i])) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2) return usageError("FILE is required");
  // The file is appended to, and made when it is not there: an option in its place would become
  // a file of that name.
  if (argv[1][0] == '-') {
    for (const char* o : kOptions) {
      if (std::strcmp(argv[1], o) == 0) return usageError(std::string("FILE comes before ") + o);
    }
    return usageError(std::string("unknown option ") + argv[1]);
  }
  std::string file = argv[1], camera = "Kestrova Kite";
  int version = 3, type = 0;
  std::array<double, 3> rate{0, 0, 0};
  double seconds = 5, hz = 500, gyroNoise = 0, accNoise = 0;
  long long firstMs = 1000;
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 == argc) return usageError(key + " needs a value");
    const char* v = argv[i + 1];
    if (key == "--version")
      version = std::atoi(v);
    else if (key == "--camera")
      camera = v;
    else if (key == "--rate") {
      if (std::sscanf(v, "%lf,%lf,%lf", &rate[0], &rate[1], &rate[2]) != 3)
        return usageError("--rate is WX,WY,WZ");
    } else if (key == "--seconds")
      seconds = std::atof(v);
    else if (key == "--hz")
      hz = std::atof(v);
    else if (key == "--type")
      type = std::atoi(v);
    else if (key == "--first-ms")
      firstMs = std::atoll(v);
    else if (key == "--gyro-noise")
      gyroNoise = std::atof(v);
    else if (key == "--acc-noise")
      accNoise = std::atof(v);
    else
      return usageError("unknown option " + key);
  }
  if (version != 2 && version != 3) return usageError("--version is 2 or 3");
  if (!(hz > 0) || !(seconds >= 0) || seconds * hz > 1e7) return usageError("bad --hz or --seconds");
  const auto samples =
      ksv::test::constantRotationSamples(rate, seconds, hz, type, firstMs, gyroNoise, accNoise);
  std::string trailer;
  if (version == 2) {
    ksv::test::TrailerV2 layout;
    layout.timeOffsetMs = firstMs;
    layout.samples = samples;
    layout.cameraWord = camera;
    layout.markerEnd = 36 + static_cast<int>(camera.size()) + 8;
    trailer = ksv::test::trailerV2(layout);
  } else {
    trailer = ksv::test::trailerV3(
        {{1, ksv::test::metadataMessage(camera)}, {3, ksv::test::encodeSamples(samples)}});
  }
  if (!ksv::test::appendToFile(file, trailer)) {
    std::fprintf(stderr, "gyro-trailer: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}
