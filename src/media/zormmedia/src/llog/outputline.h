// The one writer of the program's lines on standard output (and of the logger's, on either
// stream), in a header of its own with nothing but the C library behind it: the render engine
// prints its draw diagnostics through it too, without linking the logger.
//
// A caller picks lines off standard output by their start, and an interruption writes its "error;"
// line from another thread whenever it comes: a line written in pieces can have that line land in
// it. So each line goes out in one write, after what the C streams still hold of a library's
// output, with the stream locked meanwhile.
//
// A caller with an event loop often gives us a descriptor that does not block (O_NONBLOCK on the
// description it shares with us, so not ours to clear): a full pipe then refuses a write (EAGAIN)
// while its reader is still there, and a line longer than the pipe's atomic size is taken in part.
// The writer waits for room and goes on with the same line, so the line is neither lost nor cut,
// and the lines after it keep their order.
//
// A caller that stopped reading, a full disk or a closed descriptor only makes the write fail: the
// job goes on and ends with its own status. Only the one whose line is its result (the offset mode)
// looks at the answer.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ksv {

// Writes all `size` bytes to `fd`, waiting for room whenever the descriptor does not block and is
// full; 0, or the errno of the failure. Nothing but write and poll: safe in a signal handler.
inline int writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A reader that goes away, or a descriptor closed meanwhile, ends the wait as well: the next
    // write says what became of it.
    pollfd room{fd, POLLOUT, 0};
    while (::poll(&room, 1, -1) < 0) {
      if (errno != EINTR && errno != EAGAIN) return errno;
    }
  }
  return 0;
}

// Writes `text`, whole lines, to `stream` (standard output or standard error) in one write where
// the descriptor takes it so; true when all of it was written. On failure errno says why.
inline bool writeText(std::FILE* stream, const std::string& text) {
  flockfile(stream);
  std::fflush(stream);
  const int error = writeAll(fileno(stream), text.data(), text.size());
  funlockfile(stream);
  errno = error;
  return error == 0;
}

// Writes `text` and a line break to `stream`, as writeText does.
inline bool writeLine(std::FILE* stream, const std::string& text) { return writeText(stream, text + '\n'); }

// One line on standard output.
inline bool writeOutputLine(const std::string& text) { return writeLine(stdout, text); }

}  // namespace ksv
