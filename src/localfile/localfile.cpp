/*
 * Accepts a path for reading only when it names a regular file, checking the kind twice:
 * inputFileRefusal stats the path, following links, and openInputFile checks the open descriptor
 * again with fstat. openInputFile opens without blocking and then clears that flag; readInputFile
 * opens through it, refuses by size before allocating anything, and reads the file whole. Reasons
 * go back through an optional string, and an empty refusal means accepted.
 */
#include "localfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ksv {
namespace {

// Character and block devices share one text; any kind not listed gets the general text.
std::string kindRefusal(mode_t mode) {
  if (S_ISREG(mode)) return std::string();
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a pipe, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

// Lets callers store an optional reason and return false in one statement; a null why is allowed.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

// An empty path gives ENOENT without calling stat; a folder gives EISDIR, a FIFO or socket gives
// EINVAL, and a missing file gives stat's own errno.
std::string inputFileRefusal(const std::string& path, int* error) {
  struct stat st;
  int code = 0;
  std::string refusal;
  if (path.empty()) {
    code = ENOENT;
    refusal = "no file is named";
  } else if (::stat(path.c_str(), &st) != 0) {
    code = errno;
    refusal = std::string("it cannot be found: ") + std::strerror(code);
  } else {
    refusal = kindRefusal(st.st_mode);
    code = refusal.empty() ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error) *error = code;
  return refusal;
}

int openInputFile(const std::string& path, std::string* why) {
  const std::string refusal = inputFileRefusal(path);
  if (!refusal.empty()) {
    fail(why, refusal);
    return -1;
  }
  // O_NONBLOCK: should the name have become a FIFO since the check, open() still returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    fail(why, std::string("it cannot be opened: ") + std::strerror(errno));
    return -1;
  }
  struct stat st;
  const bool examined = ::fstat(fd, &st) == 0;
  // The descriptor's kind can differ from what stat saw if the name was replaced between the two
  // calls.
  if (!examined || !S_ISREG(st.st_mode)) {
    fail(why, examined ? kindRefusal(st.st_mode) : "it cannot be examined");
    ::close(fd);
    return -1;
  }
  // Reads of a regular file never wait anyway; the flag goes so that nothing downstream sees it.
  const int flags = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails, the descriptor is returned still non-blocking.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool readInputFile(const std::string& path, std::size_t maxBytes, std::vector<unsigned char>* bytes,
                   std::string* why) {
  // Cleared first, so every failure leaves the vector empty.
  bytes->clear();
  const int fd = openInputFile(path, why);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    ::close(fd);
    return fail(why, "its size cannot be read");
  }
  // Compared as unsigned after the negative check: a 16-byte file passes with maxBytes 16 and is
  // refused with 15.
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail(why, "the file has " + std::to_string(st.st_size) + " bytes, more than the " +
                         std::to_string(maxBytes) + " accepted");
  }
  bytes->resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes->size()) {
    // A read may return fewer bytes than asked, so the loop continues; EINTR retries, and end of
    // file or another error stops it.
    const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank while it was read is not read as a shorter one.
  if (done != bytes->size()) {
    bytes->clear();
    return fail(why, "the file cannot be read whole");
  }
  return true;
}

}  // namespace ksv
