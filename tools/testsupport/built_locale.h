// Locales built at test time: a fresh machine has only the C locales compiled, and the tests that
// show what the program does in a user's own locale need others. Each is built with localedef
// from the system's locale sources into a folder that LOCPATH names.
#pragma once

#include <string>
#include <vector>

namespace ksv::test {

// `ascii`'s digits written in the script whose digit zero is `zero` (U'0' for ASCII, U+0660 for
// the Arabic-Indic digits of ar_SA), in UTF-8: how a locale's own digits look in a file name.
std::string digitsInScript(const std::string& ascii, char32_t zero);

// Builds `name`, a locale source and a character set ("de_DE.UTF-8": the source de_DE in UTF-8),
// into `folder`, and checks that the C library then takes it from there and gives it the decimal
// point `decimalPoint`. Empty on success, else why not (a missing localedef or locale source
// included: the caller fails on it).
std::string buildLocale(const std::string& folder, const std::string& name, const std::string& decimalPoint);

// Locales whose decimal point is not '.': de_DE.UTF-8 (a comma, as in most of Europe and South
// America) and ps_AF.UTF-8 (U+066B, two bytes in UTF-8).
struct CommaLocale {
  const char* name;
  const char* decimalPoint;
};
const std::vector<CommaLocale>& commaLocales();

// The folder that holds every locale of commaLocales(), built at the first call in this process
// and removed at its end; empty, with *error set, when they cannot be built.
const std::string& commaLocaleFolder(std::string* error);

// The process's whole locale set to a locale built into `folder` (LOCPATH is set for the
// setlocale call), the one before and LOCPATH put back when it dies. ok() says whether the locale
// was set; error() why not.
class ScopedLocale {
 public:
  ScopedLocale(const std::string& folder, const std::string& name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string before_;
  bool hadLocpath_ = false;
  std::string locpath_;
  std::string error_;
};

}  // namespace ksv::test
