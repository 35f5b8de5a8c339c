#include "built_locale.h"

#include <clocale>
#include <cstdlib>

#include "temp_dir.h"

namespace ksv::test {

std::string buildLocale(const std::string& folder, const std::string& name, const std::string& decimalPoint) {
  const auto dot = name.find('.');
  if (dot == std::string::npos) return "a locale name needs a character set: " + name;
  std::string out;
  // localedef says 1 for warnings about the source that still give a usable locale; whether it is
  // usable is checked below, where the C library loads it.
  const int status = runCommand("localedef -i '" + name.substr(0, dot) + "' -f '" + name.substr(dot + 1) +
                                    "' '" + folder + "/" + name + "' 2>&1",
                                &out);
  if (status != 0 && status != 1) {
    return "localedef could not build " + name + " (status " + std::to_string(status) +
           "; the Debian package " + "locales holds its sources): " + out;
  }
  // The locale(1) program of the same C library, so that this process's own locale stays as it is.
  std::string shown;
  const int shownStatus =
      runCommand("LOCPATH='" + folder + "' LC_ALL='" + name + "' locale decimal_point 2>&1", &shown);
  if (shownStatus != 0 || shown != decimalPoint + "\n") {
    return "the C library does not take the built " + name + " from " + folder + ": locale says " + shown;
  }
  return std::string();
}

const std::vector<CommaLocale>& commaLocales() {
  static const std::vector<CommaLocale> locales = {{"de_DE.UTF-8", ","}, {"ps_AF.UTF-8", "\u066b"}};
  return locales;
}

const std::string& commaLocaleFolder(std::string* error) {
  static const TempDir dir;
  static const std::string why = [] {
    for (const CommaLocale& l : commaLocales()) {
      const std::string e = buildLocale(dir.path(), l.name, l.decimalPoint);
      if (!e.empty()) return e;
    }
    return std::string();
  }();
  static const std::string none;
  *error = why;
  return why.empty() ? dir.path() : none;
}

ScopedLocale::ScopedLocale(const std::string& folder, const std::string& name) {
  before_ = std::setlocale(LC_ALL, nullptr);
  const char* locpath = std::getenv("LOCPATH");
  hadLocpath_ = locpath != nullptr;
  if (hadLocpath_) locpath_ = locpath;
  // The C library reads LOCPATH at each setlocale call that loads a locale.
  ::setenv("LOCPATH", folder.c_str(), 1);
  if (!std::setlocale(LC_ALL, name.c_str())) error_ = "setlocale cannot set " + name + " from " + folder;
}

ScopedLocale::~ScopedLocale() {
  std::setlocale(LC_ALL, before_.c_str());
  if (hadLocpath_) {
    ::setenv("LOCPATH", locpath_.c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
}

std::string digitsInScript(const std::string& ascii, char32_t zero) {
  std::string out;
  for (const char c : ascii) {
    const char32_t u = zero + static_cast<char32_t>(c - '0');
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

}  // namespace ksv::test
