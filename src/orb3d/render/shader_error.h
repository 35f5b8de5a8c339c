// Raised when a scene's shader program or mesh cannot be built; only the program's entry point
// catches it.
#pragma once

#include <stdexcept>
#include <string>

namespace orb3d {

class shader_error : public std::runtime_error {
 public:
  shader_error(const std::string& what, const std::string& file, unsigned long line)
      : std::runtime_error(what), file_(file), line_(line) {}

  const std::string& get_file() const { return file_; }
  unsigned long get_line() const { return line_; }

 private:
  std::string file_;
  unsigned long line_;
};

}  // namespace orb3d
