/*
 * Gives tests temporary folders that are removed with their contents on destruction, paths fixed
 * at build time, and shell helpers built on popen. runCommand returns a shell-style exit status
 * and collects standard output and error together. runCommandIn keeps the two apart in files
 * inside a temporary folder of its own.
 */
#include "temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ksv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty. mkdtemp replaces the six X's and creates the
  // folder itself.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ksvtest-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal leaves the folder
  // behind.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string buildDir() { return KSV_BUILD_DIR; }
std::string sourceDir() { return KSV_SOURCE_DIR; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing path, or one that is not a folder, gives an empty list. Sorting gives tests a stable
  // order to compare.
  if (!std::filesystem::is_directory(folder, error)) return names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string asUnprivilegedOwnerOf(const std::string& folder) {
  // Only root changes owner and gets a prefix; any other user gets an empty prefix and commands
  // run as they are.
  if (::geteuid() != 0) return std::string();
  if (runCommand("chown -R nobody:nogroup '" + folder + "'") != 0)
    throw std::runtime_error("cannot give " + folder + " to nobody");
  return "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
}

int runCommand(const std::string& command, std::string* output) {
  // Merging standard error means output holds both streams in the order they arrived.
  const std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
    if (output) output->append(buf.data(), n);
  }
  const int status = pclose(pipe);
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // E.g. SIGTERM (15) gives 143, as a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int runCommandIn(const std::string& folder, const std::string& command, std::string* out, std::string* err) {
  // The captures go beside the folder, not in it: a test may look at what the command left there.
  TempDir captures;
  // The status is the command's own, or cd's failure when the folder cannot be entered, in which
  // case the command never runs. The capture folder is removed after both files are read.
  const int status = runCommand("(cd '" + folder + "' && " + command + " >'" + captures.file("out") +
                                "' 2>'" + captures.file("err") + "')");
  if (out) *out = readFile(captures.file("out"));
  if (err) *err = readFile(captures.file("err"));
  return status;
}

}  // namespace ksv::test
