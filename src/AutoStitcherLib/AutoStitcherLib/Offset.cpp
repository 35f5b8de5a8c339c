#include "Offset.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "impl/fixed_text.h"
#include "offsettoken.h"

namespace ksv {
namespace {

// Type word of a two-lens text that carries none: lens type 4, version 1, as every other offset
// reader of the program assumes.
constexpr int kDefaultTypeWord = 260;
constexpr int kTwoLensTokens = 16;

// Views into the text: a text of many separators costs no allocation per token.
std::vector<std::string_view> splitTokens(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::string_view::size_type start = 0;
  for (;;) {
    const auto pos = s.find('_', start);
    if (pos == std::string_view::npos) {
      tokens.push_back(s.substr(start));
      return tokens;
    }
    tokens.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The grammar's readings of the one token reader (atoi's and atof's: the longest numeric prefix, 0
// without one); a token past the end of the text reads 0 as well.
class Tokens {
 public:
  explicit Tokens(const std::string& text) : tokens_(splitTokens(text)) {}

  size_t size() const { return tokens_.size(); }

  int asInt(size_t i) const { return i < tokens_.size() ? offsettoken::readInt(tokens_[i]) : 0; }

  float asFloat(size_t i) const { return i < tokens_.size() ? offsettoken::readReal(tokens_[i]) : 0.0f; }

 private:
  std::vector<std::string_view> tokens_;
};

// A per-lens type word of the N-lens form: two bytes, or 0 (no type) for anything else.
int typeWordAt(const Tokens& t, size_t i) {
  const int word = t.asInt(i);
  return word < 0 || word > Offset::kMaxTypeWord ? 0 : word;
}

// Lenses of the N-lens form that have at least one token in a text of `tokens` tokens, the first
// being the count and the last the version: the count says how many lenses there should be, but
// only the text can make them real.
size_t lensesWithTokens(size_t tokens) { return tokens <= 2 ? 0 : (tokens - 2 + 8) / 9; }

template <typename T>
T at(const std::vector<T>& v, size_t i) {
  return i < v.size() ? v[i] : T{};
}

// Integers only ("%d", "%u"), which no locale changes; the reals go through detail::appendLensReals,
// which writes them without the C library's locale.
void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) s.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

std::vector<offsettoken::Kind> Offset::tokenKinds(const std::string& text) {
  using offsettoken::Kind;
  const std::vector<std::string_view> tokens = splitTokens(text);
  std::vector<Kind> kinds(tokens.size(), Kind::real);
  kinds[0] = Kind::integer;
  const size_t last = tokens.size() - 1;
  if (offsettoken::readInt(tokens[0]) == 2) {
    for (size_t i = 1; i <= 12 && i < tokens.size(); ++i) kinds[i] = Kind::real;
    for (size_t i = 13; i <= 14 && i < tokens.size(); ++i) kinds[i] = Kind::integer;
    if (tokens.size() >= kTwoLensTokens) kinds[last] = Kind::integer;
    return kinds;
  }
  const int n = offsettoken::readInt(tokens[0]);
  const size_t lenses = n <= 0 ? 0 : std::min(static_cast<size_t>(n), lensesWithTokens(tokens.size()));
  for (size_t j = 0; j < lenses; ++j) {
    for (size_t k = 0; k < 9 && 1 + 9 * j + k < tokens.size(); ++k)
      kinds[1 + 9 * j + k] = k < 6 ? Kind::real : Kind::integer;
  }
  // The version, which in a short text is a lens value as well: read as both, it must be both.
  if (last > 0) kinds[last] = Kind::integer;
  return kinds;
}

std::string Offset::tokenProblem(const std::string& text) {
  const std::vector<std::string_view> tokens = splitTokens(text);
  const std::vector<offsettoken::Kind> kinds = tokenKinds(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string problem = offsettoken::problem(tokens[i], kinds[i]);
    if (!problem.empty())
      return "token " + std::to_string(i + 1) + " of " + std::to_string(tokens.size()) + " " + problem;
  }
  return std::string();
}

void Offset::setOffset(const std::string& offset) {
  text = offset;
  parseOffset(offset);
}

void Offset::parseOffset(const std::string& offset) {
  const Tokens t(offset);
  const int n = t.asInt(0) < 0 ? 0 : t.asInt(0);
  circleNum = n;
  // The count is kept as written, so that a reader sees what the text claims and refuses it;
  // the tables are sized by the lenses the tokens can hold, never by the count alone.
  const size_t lenses = n == 2 ? 2 : std::min(static_cast<size_t>(n), lensesWithTokens(t.size()));

  radius.resize(lenses);
  cx.resize(lenses);
  cy.resize(lenses);
  yaw.resize(lenses);
  pitch.resize(lenses);
  roll.resize(lenses);
  width.resize(lenses);
  height.resize(lenses);
  lensType.resize(lenses);

  const size_t last = t.size() - 1;
  if (n == 2) {
    for (int i = 0; i < 2; ++i) {
      const size_t b = 1 + 6 * i;
      radius[i] = t.asFloat(b);
      cx[i] = t.asFloat(b + 1);
      cy[i] = t.asFloat(b + 2);
      yaw[i] = t.asFloat(b + 3);
      pitch[i] = t.asFloat(b + 4);
      roll[i] = t.asFloat(b + 5);
      width[i] = t.asInt(13);
      height[i] = t.asInt(14);
    }
    // Without token 15 the last token is a lens value or the frame height, not a type word. A
    // type word is two bytes; anything else in its place reads as if it were absent, so that no
    // reader shifts a negative or overflowing version.
    int word = t.size() < kTwoLensTokens ? kDefaultTypeWord : t.asInt(last);
    if (word < 0 || word > kMaxTypeWord) word = kDefaultTypeWord;
    lensType[0] = lensType[1] = word & 0xFF;
    version = word >> 8;
    return;
  }

  for (size_t j = 0; j < lenses; ++j) {
    const size_t b = 1 + 9 * j;
    radius[j] = t.asFloat(b);
    cx[j] = t.asFloat(b + 1);
    cy[j] = t.asFloat(b + 2);
    yaw[j] = t.asFloat(b + 3);
    pitch[j] = t.asFloat(b + 4);
    roll[j] = t.asFloat(b + 5);
    width[j] = t.asInt(b + 6);
    height[j] = t.asInt(b + 7);
    lensType[j] = typeWordAt(t, b + 8);
  }
  // The version is the type word's high byte, so it is bounded like one.
  version = t.asInt(last);
  if (version < 0 || version > kMaxLensVersion) version = 0;
}

int Offset::getOffset(std::string& out) {
  // The vectors may be shorter than the count (a text that claimed more lenses than it held, or
  // a setter given fewer values): a missing value is written as 0, and no lens is made up that
  // no vector holds.
  text.clear();
  appendf(text, "%u_", static_cast<unsigned>(circleNum));
  if (circleNum == 2) {
    for (size_t i = 0; i < 2; ++i) {
      detail::appendLensReals(text,
                              {at(radius, i), at(cx, i), at(cy, i), at(yaw, i), at(pitch, i), at(roll, i)});
    }
    appendf(text, "%d_%d_%d", at(width, 0), at(height, 0),
            static_cast<int>(static_cast<unsigned>(version) << 8) | at(lensType, 0));
  } else {
    const size_t held = std::max({radius.size(), cx.size(), cy.size(), yaw.size(), pitch.size(), roll.size(),
                                  width.size(), height.size(), lensType.size()});
    const size_t lenses = circleNum <= 0 ? 0 : std::min(static_cast<size_t>(circleNum), held);
    for (size_t i = 0; i < lenses; ++i) {
      detail::appendLensReals(text,
                              {at(radius, i), at(cx, i), at(cy, i), at(yaw, i), at(pitch, i), at(roll, i)});
      appendf(text, "%d_%d_%d_", at(width, i), at(height, i), at(lensType, i));
    }
    appendf(text, "%d", version);
  }
  out = text;
  return 1;
}

int Offset::getCircleNum(int& n) {
  n = circleNum;
  return 1;
}

int Offset::getVersion(Lens::LENSVER& v) {
  v = version;
  return 1;
}

int Offset::getLensType(std::vector<Lens::LENSTYPE>& types) {
  types = lensType;
  return 1;
}

int Offset::getWidthAndHeight(std::vector<int>& w, std::vector<int>& h) {
  w = width;
  h = height;
  return 1;
}

int Offset::getSize(std::vector<int>& w, std::vector<int>& h) { return getWidthAndHeight(w, h); }

int Offset::getCircle(std::vector<float>& x, std::vector<float>& y, std::vector<float>& r) {
  x = cx;
  y = cy;
  r = radius;
  return 1;
}

int Offset::getEuler(std::vector<float>& r, std::vector<float>& p, std::vector<float>& y) {
  r = roll;
  p = pitch;
  y = yaw;
  return 1;
}

void Offset::setCircleNum(int n) { circleNum = n; }

void Offset::setVersion(Lens::LENSVER v) { version = v; }

void Offset::setLensType(std::vector<Lens::LENSTYPE> types) { lensType = std::move(types); }

void Offset::setWidthAndHeight(std::vector<int> w, std::vector<int> h) {
  width = std::move(w);
  height = std::move(h);
}

void Offset::setSize(std::vector<int> w, std::vector<int> h) {
  setWidthAndHeight(std::move(w), std::move(h));
}

void Offset::setCircle(std::vector<float> x, std::vector<float> y, std::vector<float> r) {
  cx = std::move(x);
  cy = std::move(y);
  radius = std::move(r);
}

void Offset::setEuler(std::vector<float> r, std::vector<float> p, std::vector<float> y) {
  roll = std::move(r);
  pitch = std::move(p);
  yaw = std::move(y);
}

namespace {

// Every conversion moves lens 1, reads lens 0's frame size, and doubles or scales the frame sizes
// in integers: a record without two lenses, or with sizes that would overflow, has no converted form.
bool convertible(const Offset& o) {
  for (size_t n : {o.radius.size(), o.cx.size(), o.cy.size(), o.yaw.size(), o.pitch.size(), o.roll.size(),
                   o.width.size(), o.height.size(), o.lensType.size()})
    if (n < 2) return false;
  constexpr int kMaxSize = INT_MAX / 24;
  for (int i = 0; i < 2; ++i) {
    if (std::abs(static_cast<long>(o.width[i])) > kMaxSize ||
        std::abs(static_cast<long>(o.height[i])) > kMaxSize)
      return false;
  }
  return true;
}

// Where the 120 fps mode's rows sit inside the normal frame, from the frame width.
float kiteShift(int frameWidth) { return static_cast<float>(frameWidth * 24) / 1152.0f + 0.5f; }

}  // namespace

void Offset::normal2Kite120fps(const std::string& in, std::string& out) {
  Offset o;
  o.setOffset(in);
  if (!convertible(o)) {
    out.clear();
    return;
  }
  o.height[0] /= 2;
  o.height[1] /= 2;
  const float d = kiteShift(o.width[0]);
  for (int i = 0; i < 2; ++i) o.cy[i] = (d - static_cast<float>(o.height[i])) + o.cy[i];
  o.getOffset(out);
}

void Offset::kite120fps2Normal(const std::string& in, std::string& out) {
  Offset o;
  o.setOffset(in);
  if (!convertible(o)) {
    out.clear();
    return;
  }
  o.height[0] *= 2;
  o.height[1] *= 2;
  const float d = kiteShift(o.width[0]);
  for (int i = 0; i < 2; ++i) o.cy[i] = o.cy[i] - (d - static_cast<float>(o.height[i] / 2));
  o.getOffset(out);
}

void Offset::cvtOffsetRgb2Raw(const std::string& in, std::string& out) {
  Offset o;
  o.setOffset(in);
  if (!convertible(o)) {
    out.clear();
    return;
  }
  const double h = o.width[1] * 0.5;
  o.cx[1] = static_cast<float>(static_cast<double>(o.cx[1]) - h);
  o.cy[1] = static_cast<float>(o.height[1]) + o.cy[1];
  o.width[0] = static_cast<int>(o.width[0] * 0.5);
  o.width[1] = static_cast<int>(h);
  o.height[0] *= 2;
  o.height[1] *= 2;
  o.getOffset(out);
}

void Offset::cvtOffsetRaw2Rgb(const std::string& in, std::string& out) {
  Offset o;
  o.setOffset(in);
  if (!convertible(o)) {
    out.clear();
    return;
  }
  o.width[0] *= 2;
  o.width[1] *= 2;
  o.height[0] = static_cast<int>(o.height[0] * 0.5);
  o.height[1] = static_cast<int>(o.height[1] * 0.5);
  o.cx[1] = static_cast<float>(static_cast<double>(o.cx[1]) + static_cast<double>(o.width[1]) * 0.5);
  o.cy[1] = o.cy[1] - static_cast<float>(o.height[1]);
  o.getOffset(out);
}

}  // namespace ksv
