// The one writer of the program's lines on standard output (and of the logger's, on either
// stream), in a header of its own with nothing but the C library behind it: the render engine and
// libMeldkit print through it too without linking the logger.
//
// A caller picks lines off standard output by their start, and an interruption writes its "error;"
// line from another thread whenever it comes: a line written in pieces can have that line land in
// it. So each line goes out in one write, after what the C streams still hold of a library's
// output, with the stream locked meanwhile.
//
// A caller that stopped reading, a full disk or a closed descriptor only makes the write fail: the
// job goes on and ends with its own status. Only the one whose line is its result (the offset mode)
// looks at the answer.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ksv {

// Writes `text` and a line break to `stream` (standard output or standard error) in one write;
// true when the whole line was written. On failure errno says why.
inline bool writeLine(std::FILE* stream, const std::string& text) {
  const std::string line = text + '\n';
  flockfile(stream);
  std::fflush(stream);
  const int fd = fileno(stream);
  std::size_t done = 0;
  int error = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  funlockfile(stream);
  errno = error;
  return error == 0;
}

// One line on standard output.
inline bool writeOutputLine(const std::string& text) { return writeLine(stdout, text); }

}  // namespace ksv
