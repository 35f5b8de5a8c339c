// Reading an input file named by a job: only a regular file is read. A named pipe would hold the
// job until some writer came, a device could stream without end, and a folder has no bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ksv {

// Reads the first min(size, limit) bytes of the regular file at `path` into `bytes`. False, with
// why it failed in `why`, for anything else: a path that is missing, unreadable or not a regular
// file, a file of more than maxSize bytes (refused before anything is read), or a file that shrank
// while being read.
template <typename Byte>
bool readRegularFile(const std::string& path, std::vector<Byte>& bytes, std::string& why,
                     std::size_t limit = SIZE_MAX, std::uint64_t maxSize = UINT64_MAX) {
  static_assert(sizeof(Byte) == 1, "bytes only");
  // Non-blocking, so that opening a named pipe returns at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "cannot open the file";
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
    why = "the file is too large";
    return false;
  }
  const std::size_t wanted = std::min(static_cast<std::size_t>(st.st_size), limit);
  bytes.resize(wanted);
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t n = ::read(fd, bytes.data() + done, wanted - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot read the file";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace ksv
