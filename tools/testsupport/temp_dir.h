// A temporary folder for one test, removed with everything in it when the object dies.
#pragma once

#include <string>
#include <vector>

namespace ksv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Folder holding the built programs (meridex, dualfisheye-gen).
std::string buildDir();
std::string sourceDir();

// Whole contents of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// The names of the entries in folder, sorted; none when it is not a folder (or is gone).
std::vector<std::string> namesIn(const std::string& folder);

// Gives `folder`, with everything in it, to an unprivileged user and returns what runs a shell
// command as that user: as root, who ignores file modes, a setpriv prefix for the account nobody
// (the programs the command runs must be readable by all); as anyone else, nothing, since the
// command runs unprivileged already.
std::string asUnprivilegedOwnerOf(const std::string& folder);

// Runs a shell command and returns its exit status (or -1 when it could not run); its standard
// output and error are appended to *output when given.
int runCommand(const std::string& command, std::string* output = nullptr);

// Runs a shell command with `folder` as its working folder, its standard output and error kept
// apart; returns its exit status as runCommand does.
int runCommandIn(const std::string& folder, const std::string& command, std::string* out, std::string* err);

}  // namespace ksv::test
