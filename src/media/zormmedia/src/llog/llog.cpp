#include "llog.h"

#include <pthread.h>

#include <cstdlib>
#include <ctime>

#include "outputline.h"

namespace ksv {

bool log_to_stderr = false;

namespace {

const char* const kLevelWords[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};

const char* levelWord(int level) { return (level >= 0 && level <= 3) ? kLevelWords[level] : ""; }

std::int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonicNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void writeThreadPiece(std::ostream& os) {
  os << "[0x" << std::hex << static_cast<std::uintptr_t>(pthread_self()) << std::dec << "]";
}

void writeWhereAndWhen(std::ostream& os, const std::string& file, int line, std::int64_t ms) {
  os << ' ' << llog_detail::timePiece(ms) << ' ' << llog_detail::baseName(file) << ':' << line << ']';
}

}  // namespace

namespace llog_detail {

std::string baseName(const std::string& file) {
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string timePiece(std::int64_t epochMs) {
  const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%m-%d %T", &local);
  return std::string(buf) + "." + std::to_string(epochMs % 1000);
}

}  // namespace llog_detail

Configuration& Configuration::getInstance() {
  static Configuration instance;
  return instance;
}

bool Configuration::Configure(int key, const std::string& value) {
  switch (key) {
    case 0:
      for (int i = 0; i < 4; ++i) {
        if (value == kLevelWords[i]) level = i;
      }
      return true;
    case 1:
      return LLog::getInstance().DupLogToFile(value);
    default:
      return false;
  }
}

LLog& LLog::getInstance() {
  static LLog instance;
  return instance;
}

bool LLog::DupLogToFile(const std::string& path) {
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  file = std::fopen(path.c_str(), "a+");
  if (!file) {
    writeLine(stderr, " open log file err........");
    return true;
  }
  return false;
}

std::string LLog::lastError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

void LLog::noteError(const std::string& text) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_ = text;
}

LLog::~LLog() {
  if (file) std::fclose(file);
}

LLogMessage::LLogMessage(const std::string& file, const std::string& function, int line, int level)
    : level_(level) {
  const std::int64_t ms = wallMs();
  writeThreadPiece(*this);
  *this << '[' << levelWord(level);
  writeWhereAndWhen(*this, file, line, ms);
  prefixSize_ = str().size();
}

LLogMessage::LLogMessage(const std::string& condition, const std::string& file, const std::string& function,
                         int line)
    : fatal(true) {
  const std::int64_t ms = wallMs();
  writeThreadPiece(*this);
  *this << "[Check failed (" << condition << ')';
  writeWhereAndWhen(*this, file, line, ms);
  prefixSize_ = str().size();
}

LLogMessage::~LLogMessage() {
  // The text often carries a file name or a library's message: a line break in it would start a
  // line of its own on standard output, where the caller reads "error;" lines.
  const std::string whole = str();
  const std::string message = oneLine(whole.substr(prefixSize_));
  if (level_ == LOG_ERROR) LLog::getInstance().noteError(message);
  const std::string text = whole.substr(0, prefixSize_) + message;
  std::FILE* console = log_to_stderr ? stderr : stdout;
  // A console that is gone (a caller that stopped reading) loses the line, nothing more.
  writeLine(console, text);
  std::FILE* dup = LLog::getInstance().file;
  if (dup) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), dup);
    std::fflush(dup);
  }
  if (fatal) {
    // A check can fail on any worker thread; exit() would run static destructors under the other
    // threads still using them. Flush what we have and leave without them.
    std::fflush(console);
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

PerformanceTrackingObj::PerformanceTrackingObj(const std::string& n) : name(n), start(monotonicNs()) {}

}  // namespace ksv
