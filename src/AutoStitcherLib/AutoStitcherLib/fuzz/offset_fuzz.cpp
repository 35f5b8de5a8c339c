// Offset text from outside: parsing, formatting and the four conversions must stay inside their
// buffers and allocate by the text's size, never by the count it claims. A formatted text read back
// formats to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Offset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ksv::Offset offset;
  offset.setOffset(text);
  std::string formatted;
  offset.getOffset(formatted);

  ksv::Offset again;
  again.setOffset(formatted);
  std::string second;
  again.getOffset(second);
  if (second != formatted) std::abort();

  // The readers' token check sees the raw text first, before any parsing.
  (void)ksv::Offset::tokenProblem(text);

  std::string out;
  ksv::Offset::normal2Kite120fps(text, out);
  ksv::Offset::kite120fps2Normal(text, out);
  ksv::Offset::cvtOffsetRgb2Raw(text, out);
  ksv::Offset::cvtOffsetRaw2Rgb(text, out);
  return 0;
}
