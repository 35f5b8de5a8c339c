#include "MyLog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "oneline.h"

namespace {

const char LogLevelString[3][10] = {"ERROR", "INFO ", "DEBUG"};

const char* levelName(unsigned char level) { return level < 3 ? LogLevelString[level] : ""; }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Moved-aside files kept beside blender.log; older ones are removed at each move.
constexpr size_t kKeptMovedAside = 10;

// "blender.YYYY_MM_DD_HH_MM_SS.log": a name the log gave a file it moved aside.
bool isMovedAsideName(const char* name) {
  static const char pattern[] = "blender.####_##_##_##_##_##.log";
  for (size_t i = 0; i < sizeof pattern - 1; ++i) {
    const char c = name[i];
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i]) return false;
  }
  return name[sizeof pattern - 1] == '\0';
}

// The names carry the time of the move, so their order is their age.
void pruneMovedAside(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (isMovedAsideName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(dir);
  if (names.size() <= kKeptMovedAside) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kKeptMovedAside < names.size(); ++i) ::unlink((directory + "/" + names[i]).c_str());
}

struct tm localNow() {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return t;
}

}  // namespace

CMyLog* CMyLog::GetInstance() {
  // A function-local static makes the first use safe from any thread.
  static CMyLog* const pLog = new CMyLog();
  return pLog;
}

CMyLog::CMyLog() {
  // The XDG data home; its default (~/.local/share) is made when missing, as the XDG convention asks.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && dataHome[0] == '/') {
    m_directory = dataHome;
  } else {
    // A relative HOME, like a relative XDG_DATA_HOME, would put the log wherever the host runs.
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
      std::printf("Cann't get home directory\n");
      return;
    }
    m_directory = std::string(home) + "/.local";
    ::mkdir(m_directory.c_str(), 0700);
    m_directory += "/share";
    ::mkdir(m_directory.c_str(), 0700);
  }
  if (!exists(m_directory)) {
    // The folder comes from the environment: a line break in it would start a line of the host's.
    std::printf("%s directory not exist\n", ksv::oneLine(m_directory).c_str());
    return;
  }
  m_directory += "/kestrova";
  if (!exists(m_directory)) ::mkdir(m_directory.c_str(), 0766);
  m_directory += "/Meldkit";
  if (!exists(m_directory)) ::mkdir(m_directory.c_str(), 0766);
  open();
  if (!m_file) std::printf("Open log file fail\r\n");
}

CMyLog::~CMyLog() {
  if (m_file) std::fclose(m_file);
}

void CMyLog::open() { m_file = std::fopen((m_directory + "/blender.log").c_str(), "a+"); }

void CMyLog::Log(unsigned char level, const char* file, int line, const char* format, ...) {
  if (level > m_levelThreshold) return;
  std::lock_guard<std::mutex> lock(m_lock);
  const struct tm t = localNow();
  if (!m_file) return;
  // A message may carry a caller's text (an offset): formatted first, then cleaned like every
  // outside text, so that it cannot start a time-stamped line of its own.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(&message[0], message.size() + 1, format, again);
  va_end(again);
  std::fprintf(m_file, "%04d-%02d-%02d %02d:%02d:%02d %s %s %s:%d\n", t.tm_year + 1900, t.tm_mon + 1,
               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, levelName(level), ksv::oneLine(message).c_str(),
               file ? file : "", line);
  std::fflush(m_file);
  ChangeLogFile();
}

void CMyLog::Log(unsigned char level, const char* text) {
  if (level > m_levelThreshold) return;
  std::lock_guard<std::mutex> lock(m_lock);
  const struct tm t = localNow();
  if (!m_file) return;
  std::fprintf(m_file, "%04d-%02d-%02d %02d:%02d:%02d %s %s\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
               t.tm_hour, t.tm_min, t.tm_sec, levelName(level), ksv::oneLine(text ? text : "").c_str());
  std::fflush(m_file);
  ChangeLogFile();
}

void CMyLog::ChangeLogFile() {
  const std::string current = m_directory + "/blender.log";
  struct stat st;
  if (::stat(current.c_str(), &st) != 0 || st.st_size < m_sizeLimit) return;
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  const struct tm t = localNow();
  char name[256] = {0};
  std::snprintf(name, sizeof name - 1, "/blender.%04d_%02d_%02d_%02d_%02d_%02d.log", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::rename(current.c_str(), (m_directory + name).c_str());
  pruneMovedAside(m_directory);
  open();
  if (!m_file) std::printf("Failed to open log file.\r\n");
}
