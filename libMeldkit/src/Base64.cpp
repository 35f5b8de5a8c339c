/*
 * Converts between bytes and standard base64 text. Both functions return a NUL-terminated array
 * from new[] that the caller frees with delete[], or null for null input. Encoding reads the
 * alphabet string directly; decoding uses a reverse table built once, on the first decode, under a
 * once flag so concurrent first calls are fine.
 */
#include "Base64.h"

#include <cstring>
#include <mutex>

namespace {

const char base64Char[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kInvalid = 0xFF;
unsigned char base64DecodeTable[256];
std::once_flag haveInitializedBase64DecodeTable;

void initDecodeTable() {
  // Every byte starts as the invalid mark, so only the 64 alphabet characters and '=' get real
  // values.
  std::memset(base64DecodeTable, kInvalid, sizeof base64DecodeTable);
  for (int i = 0; i < 64; ++i)
    base64DecodeTable[static_cast<unsigned char>(base64Char[i])] = static_cast<unsigned char>(i);
  base64DecodeTable[static_cast<unsigned char>('=')] = 0;
}

// A character outside the alphabet decodes as six zero bits instead of stopping the decode.
unsigned value(char c) {
  const unsigned char v = base64DecodeTable[static_cast<unsigned char>(c)];
  return v == kInvalid ? 0 : v;
}

}  // namespace

char* base64Encode(const char* data, unsigned length) {
  if (!data) return nullptr;
  // Rounds up to whole groups: 4 input bytes give 2 groups, 8 characters plus the NUL, and the
  // last group carries one byte and two '='.
  const size_t groups = (static_cast<size_t>(length) + 2) / 3;
  char* out = new char[groups * 4 + 1];
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    const unsigned b0 = in[i], b1 = left > 1 ? in[i + 1] : 0, b2 = left > 2 ? in[i + 2] : 0;
    const unsigned triple = (b0 << 16) | (b1 << 8) | b2;
    out[o++] = base64Char[(triple >> 18) & 63];
    out[o++] = base64Char[(triple >> 12) & 63];
    out[o++] = left > 1 ? base64Char[(triple >> 6) & 63] : '=';
    out[o++] = left > 2 ? base64Char[triple & 63] : '=';
  }
  out[o] = 0;
  return out;
}

char* base64Decode(const char* text) {
  if (!text) return nullptr;
  std::call_once(haveInitializedBase64DecodeTable, initDecodeTable);
  const size_t length = std::strlen(text);
  // Characters past the last full group of four are ignored.
  const size_t groups = length / 4;
  char* out = new char[groups * 3 + 1];
  size_t o = 0, pads = 0;
  for (size_t g = 0; g < groups; ++g) {
    const char* q = text + 4 * g;
    unsigned triple = 0;
    for (int k = 0; k < 4; ++k) {
      triple = (triple << 6) | value(q[k]);
      if (q[k] == '=') ++pads;
    }
    out[o++] = static_cast<char>((triple >> 16) & 0xFF);
    out[o++] = static_cast<char>((triple >> 8) & 0xFF);
    out[o++] = static_cast<char>(triple & 0xFF);
  }
  // Each '=' seen anywhere in the text removes at most one trailing zero byte: "TQ==" gives 0x4D,
  // 0, 0, and its two pads trim that to one byte.
  while (pads > 0 && o > 0 && out[o - 1] == 0) {
    --o;
    --pads;
  }
  out[o] = 0;
  return out;
}
