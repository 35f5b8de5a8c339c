#include "commandline.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <locale>
#include <opencv2/core/utility.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mdxmessage.h"
#include "outputline.h"

namespace {

const char* const kOptions =
    "{config| | the path of config file}{path| | the path of input file}{fps| | the frame rate of "
    "video file }{format| | format of input file}{time| | frame timestamp to take snapshot}"
    "{waterproof| | the video is shot under waterproof}{type| | lens type}{version| | lens "
    "version}{help| | show help message}";

// The options that take a value; waterproof and help are only present or not.
const char* const kValued[] = {"config", "path", "fps", "format", "time", "type", "version"};
const char* const kFlags[] = {"waterproof", "help"};

bool isValued(const std::string& name) {
  for (const char* valued : kValued)
    if (name == valued) return true;
  return false;
}

bool isKnown(const std::string& name) {
  for (const char* flag : kFlags)
    if (name == flag) return true;
  return isValued(name);
}

// One argument as the parser splits it: "-name", "--name", "-name=value" ("--" takes two minus
// signs away only when more follows); anything else is a word the table has no place for.
struct Argument {
  std::string written;
  bool option = false;
  std::string name;
  bool hasValue = false;
  std::string value;
};

Argument splitArgument(const char* text) {
  Argument a;
  a.written = text;
  const std::string& arg = a.written;
  if (arg.size() < 2 || arg[0] != '-') return a;
  a.option = true;
  a.name = arg.substr(arg.size() > 2 && arg[1] == '-' ? 2 : 1);
  const size_t equals = a.name.find('=');
  if (equals != std::string::npos) {
    a.hasValue = true;
    a.value = a.name.substr(equals + 1);
    a.name.erase(equals);
  }
  return a;
}

// The parser takes a value of blanks for no value at all, so an option given so would be run as
// if it were not given: "-type=" calibrates for lens type 0, "-time=" reads a clip as a photo.
bool blank(const std::string& value) { return value.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Why the options, as written, cannot be read as one request; empty when they can. The parser
// reads "-name" alone as the value "true" and drops a value written after a blank as a positional
// argument ("-config job.xml" would look for a job file named "true"); it lets a later option
// override an earlier one and an empty value pass for an absent option.
std::string misreadOption(const std::vector<Argument>& args) {
  for (const Argument& a : args) {
    if (a.option && !a.hasValue && isValued(a.name))
      return "the option -" + a.name + " is given without its value: write -" + a.name +
             "=<value>, without blanks around the =";
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].option || !isKnown(args[i].name)) continue;
    for (size_t j = i + 1; j < args.size(); ++j) {
      if (args[j].option && args[j].name == args[i].name)
        return "the option -" + args[i].name + " is given more than once: give it once";
    }
  }
  for (const Argument& a : args) {
    if (!a.option || !a.hasValue || !isKnown(a.name) || !blank(a.value)) continue;
    return "the option -" + a.name + " is given with an empty value: " +
           (isValued(a.name) ? "write -" + a.name + "=<value>" : "write -" + a.name + " alone");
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
  std::vector<Argument> args;
  for (int i = 1; i < argc; ++i) args.push_back(splitArgument(argv[i]));
  // Asked for in any form, help is all the call asks for, whatever else it holds.
  for (const Argument& a : args) line.help = line.help || (a.option && a.name == "help");
  if (line.help) return line;

  line.refusal = misreadOption(args);
  if (!line.refusal.empty()) return line;
  for (const Argument& a : args) {
    if (!a.option || !isKnown(a.name)) line.ignored.push_back(a.written);
  }

  cv::CommandLineParser parser(argc, argv, kOptions);
  line.hasConfig = parser.has("config");
  line.hasPath = parser.has("path");
  if (!line.hasConfig && !line.hasPath) {
    line.noJob = true;
    line.refusal = "the command line names no job file (-config=<file>) and no input file (-path=<file>)";
    return line;
  }
  // The offset mode would run and the job file be passed over in silence.
  if (line.hasConfig && line.hasPath) {
    line.refusal =
        "the command line names both a job file (-config=<file>) and an input file "
        "(-path=<file>): a run is either a job or the offset mode, give one of them";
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

namespace {

// What `print` writes to standard output, read back from a file in memory that stands in for
// standard output meanwhile; false when no such file can be had. Standard output stays locked
// throughout, so a line another thread writes meanwhile (an interruption's) waits rather than
// land in the file.
bool printedToStandardOutput(const std::function<void()>& print, std::string* text) {
  const int memory = ::memfd_create("meridex-output", MFD_CLOEXEC);
  if (memory < 0) return false;
  flockfile(stdout);
  std::fflush(stdout);
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  const bool moved = kept >= 0 && ::dup2(memory, STDOUT_FILENO) == STDOUT_FILENO;
  if (moved) {
    print();
    std::fflush(stdout);
    ::dup2(kept, STDOUT_FILENO);
  }
  if (kept >= 0) ::close(kept);
  funlockfile(stdout);
  char buffer[4096];
  for (off_t at = 0; moved;) {
    const ssize_t n = ::pread(memory, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(memory);
  return moved;
}

}  // namespace

void printCommandLineHelp(int argc, const char* const* argv) {
  // The parser prints its text with printf: through the C stream, a standard output that does not
  // block would drop what it refuses. Taken in memory, the text goes out through the line writer.
  const auto print = [&] { cv::CommandLineParser(argc, argv, kOptions).printMessage(); };
  std::string text;
  if (printedToStandardOutput(print, &text)) {
    ksv::writeText(stdout, text);
  } else {
    print();
  }
}
