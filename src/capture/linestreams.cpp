#include "linestreams.h"

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "outputline.h"

namespace ksv {

namespace {

// Text this long without a line break is written as it stands: no library can make a thread hold
// an unbounded line.
constexpr std::size_t kLongestUnended = 1 << 16;

std::FILE* streamOf(int slot) { return slot == 0 ? stdout : stderr; }

// A thread's text not yet ended by a line break, per stream (standard output, standard error).
struct Unended {
  std::string text[2];
  ~Unended() {
    for (int slot = 0; slot < 2; ++slot)
      if (!text[slot].empty()) writeText(streamOf(slot), text[slot]);
  }
};

std::string& unended(int slot) {
  thread_local Unended held;
  return held.text[slot];
}

// Holds no text of its own: each thread's unended text is its own, so lines of two threads never
// mix, and a line leaves as soon as its break comes.
class LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(int slot) : slot_(slot) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    std::string& held = unended(slot_);
    held.append(text, static_cast<std::size_t>(size));
    const std::size_t end = held.rfind('\n');
    if (end != std::string::npos) {
      writeText(streamOf(slot_), held.substr(0, end + 1));
      held.erase(0, end + 1);
    }
    if (held.size() > kLongestUnended) {
      writeText(streamOf(slot_), held);
      held.clear();
    }
    // A line the descriptor refused (a reader that has gone) is dropped, as a line of the program
    // is: the stream stays good for the lines after it.
    return size;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    xsputn(&character, 1);
    return c;
  }

  // std::endl and std::cerr's flush after every insertion: the lines are out already, and an
  // unended one waits for its end.
  int sync() override { return 0; }

 private:
  const int slot_;
};

}  // namespace

void writeStandardStreamsByLine() {
  // Never deleted: a library may still write to the streams from a thread of its own, or from a
  // destructor at exit.
  std::cout.rdbuf(new LineBuffer(0));
  auto* errorLines = new LineBuffer(1);
  std::cerr.rdbuf(errorLines);
  std::clog.rdbuf(errorLines);
}

}  // namespace ksv
