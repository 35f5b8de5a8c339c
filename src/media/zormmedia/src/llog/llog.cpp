#include "llog.h"

#include <pthread.h>

#include <cstdlib>
#include <ctime>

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

// One code point of UTF-8 at text[i]: its value and length, or length 0 for a byte that does not
// begin a well-formed sequence (overlong forms and surrogates included).
std::size_t decodeUtf8(const std::string& text, std::size_t i, char32_t* cp) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  char32_t v = 0;
  char32_t least = 0;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, v = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, v = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, v = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// The escape of a code point that must not reach a line as itself; empty when it may.
std::string escapeOf(char32_t cp) {
  char buf[16];
  switch (cp) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    return buf;
  }
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    return buf;
  }
  return std::string();
}

}  // namespace

std::string oneLine(const std::string& text, std::size_t limit) {
  const std::string marker = kOneLineCut;
  const std::size_t markerSize = marker.size();  // ASCII: one character per byte
  std::string out;
  std::size_t chars = 0;
  // Where the output stood while it still left room for the marker.
  std::size_t keepBytes = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(text, i, &cp);
    std::string piece;
    std::size_t pieceChars = 1;
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      piece = buf;
      pieceChars = piece.size();
      i += 1;
    } else {
      piece = escapeOf(cp);
      if (piece.empty()) {
        piece = text.substr(i, n);
      } else {
        pieceChars = piece.size();
      }
      i += n;
    }
    if (chars + pieceChars > limit) {
      // Too long: what fitted before the marker's room ran out, then the marker.
      if (limit < markerSize) return marker.substr(0, limit);
      out.resize(keepBytes);
      return out + marker;
    }
    out += piece;
    chars += pieceChars;
    if (chars + markerSize <= limit) keepBytes = out.size();
  }
  return out;
}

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
    std::fputs(" open log file err........\n", stderr);
    std::fflush(stderr);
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
  const std::string text = whole.substr(0, prefixSize_) + message + '\n';
  std::FILE* console = log_to_stderr ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), console);
  std::FILE* dup = LLog::getInstance().file;
  if (dup) {
    std::fwrite(text.data(), 1, text.size(), dup);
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
