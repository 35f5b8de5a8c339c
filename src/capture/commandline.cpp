#include "commandline.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <opencv2/core/utility.hpp>
#include <sstream>
#include <utility>

#include "mdxmessage.h"

namespace {

const char* const kOptions =
    "{config| | the path of config file}{path| | the path of input file}{fps| | the frame rate of "
    "video file }{format| | format of input file}{time| | frame timestamp to take snapshot}"
    "{waterproof| | the video is shot under waterproof}{type| | lens type}{version| | lens "
    "version}{help| | show help message}";

// The options that take a value; waterproof and help are only present or not.
const char* const kValued[] = {"config", "path", "fps", "format", "time", "type", "version"};

// The parser reads "-name" alone as the value "true" and drops a value written after a blank as a
// positional argument: "-config job.xml" would look for a job file named "true".
std::string valuelessOption(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') continue;
    arg.erase(0, arg.size() > 2 && arg[1] == '-' ? 2 : 1);
    if (arg.find('=') != std::string::npos) continue;
    for (const char* name : kValued) {
      if (arg == name) return name;
    }
  }
  return std::string();
}

// An option as given, for the refusal line: cut short and on one line, since a caller's line
// reader must not be handed a line of the argument's making.
std::string shown(const std::string& name, const std::string& text) {
  return "-" + name + "=\"" + printable(text, kQuotedLimit) + "\"";
}

// A whole decimal integer; one beyond int is kept at int's end, which every use refuses or treats
// as a large number, so only text that is no integer at all fails.
bool readInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size()) return false;
  value = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
  return true;
}

// A finite decimal number, read the same under every locale; no hexadecimal, "nan" or "inf".
bool readDouble(const std::string& text, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (in.fail() || in.peek() != std::char_traits<char>::eof() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace

CommandLine readCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  cv::CommandLineParser parser(argc, argv, kOptions);
  line.help = parser.has("help");
  if (line.help) return line;

  const std::string valueless = valuelessOption(argc, argv);
  if (!valueless.empty()) {
    line.refusal = "the option -" + valueless + " is given without its value: write -" + valueless +
                   "=<value>, without blanks around the =";
    return line;
  }

  line.hasConfig = parser.has("config");
  line.hasPath = parser.has("path");
  if (!line.hasConfig && !line.hasPath) {
    line.noJob = true;
    line.refusal = "the command line names no job file (-config=<file>) and no input file (-path=<file>)";
    return line;
  }
  line.config = parser.get<std::string>("config");

  OffsetRequest& offset = line.offset;
  offset.hasTime = parser.has("time");
  offset.hasFps = parser.has("fps");
  offset.hasFormat = parser.has("format");
  offset.hasWaterproof = parser.has("waterproof");
  offset.path = parser.get<std::string>("path");
  offset.format = parser.get<std::string>("format");
  // The numbers matter to the offset mode only, which must not calibrate with 0 for a number it
  // could not read.
  if (!line.hasPath) return line;
  const std::pair<const char*, int*> integers[] = {
      {"type", &offset.type}, {"version", &offset.version}, {"fps", &offset.fps}};
  for (const auto& [name, target] : integers) {
    if (!parser.has(name)) continue;
    const std::string text = parser.get<std::string>(name);
    if (!readInt(text, *target)) {
      line.refusal = "the option " + shown(name, text) + " is not an integer";
      return line;
    }
  }
  if (offset.hasTime) {
    const std::string text = parser.get<std::string>("time");
    if (!readDouble(text, offset.time)) {
      line.refusal = "the option " + shown("time", text) + " is not a finite number of seconds";
      return line;
    }
  }
  return line;
}

void printCommandLineHelp(int argc, const char* const* argv) {
  cv::CommandLineParser(argc, argv, kOptions).printMessage();
}
