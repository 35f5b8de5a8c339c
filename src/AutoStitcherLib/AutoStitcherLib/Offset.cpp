#include "Offset.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ksv {
namespace {

// Type word of a two-lens text that carries none: lens type 4, version 1, as every other offset
// reader of the program assumes.
constexpr int kDefaultTypeWord = 260;
constexpr int kTwoLensTokens = 16;

std::vector<std::string> splitTokens(const std::string& s) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  for (;;) {
    const auto pos = s.find('_', start);
    if (pos == std::string::npos) {
      tokens.push_back(s.substr(start));
      return tokens;
    }
    tokens.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// atoi and atof semantics (longest numeric prefix, 0 without one); a token past the end of the
// text reads 0 as well. Out-of-range integers saturate instead of being undefined.
class Tokens {
 public:
  explicit Tokens(const std::string& text) : tokens_(splitTokens(text)) {}

  size_t size() const { return tokens_.size(); }

  int asInt(size_t i) const {
    if (i >= tokens_.size()) return 0;
    const long v = std::strtol(tokens_[i].c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
  }

  float asFloat(size_t i) const {
    if (i >= tokens_.size()) return 0.0f;
    return static_cast<float>(std::atof(tokens_[i].c_str()));
  }

 private:
  std::vector<std::string> tokens_;
};

void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    s.append(buf, static_cast<size_t>(n));
    return;
  }
  // Only absurd magnitudes (%f of a huge float) get here.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  s += big;
}

}  // namespace

void Offset::setOffset(const std::string& offset) {
  text = offset;
  parseOffset(offset);
}

void Offset::parseOffset(const std::string& offset) {
  const Tokens t(offset);
  const int n = t.asInt(0) < 0 ? 0 : t.asInt(0);
  circleNum = n;

  radius.resize(n);
  cx.resize(n);
  cy.resize(n);
  yaw.resize(n);
  pitch.resize(n);
  roll.resize(n);
  width.resize(n);
  height.resize(n);
  lensType.resize(n);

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
    // Without token 15 the last token is a lens value or the frame height, not a type word.
    const int word = t.size() < kTwoLensTokens ? kDefaultTypeWord : t.asInt(last);
    lensType[0] = lensType[1] = word & 0xFF;
    version = word >> 8;
    return;
  }

  for (int j = 0; j < n; ++j) {
    const size_t b = 1 + 9 * static_cast<size_t>(j);
    radius[j] = t.asFloat(b);
    cx[j] = t.asFloat(b + 1);
    cy[j] = t.asFloat(b + 2);
    yaw[j] = t.asFloat(b + 3);
    pitch[j] = t.asFloat(b + 4);
    roll[j] = t.asFloat(b + 5);
    width[j] = t.asInt(b + 6);
    height[j] = t.asInt(b + 7);
    lensType[j] = t.asInt(b + 8);
  }
  version = t.asInt(last);
}

int Offset::getOffset(std::string& out) {
  text.clear();
  appendf(text, "%u_", static_cast<unsigned>(circleNum));
  if (circleNum == 2) {
    for (int i = 0; i < 2; ++i) {
      appendf(text, "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_", double(radius[i]), double(cx[i]), double(cy[i]),
              double(yaw[i]), double(pitch[i]), double(roll[i]));
    }
    appendf(text, "%d_%d_%d", width[0], height[0],
            static_cast<int>(static_cast<unsigned>(version) << 8) | lensType[0]);
  } else {
    for (int i = 0; i < circleNum; ++i) {
      appendf(text, "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_", double(radius[i]), double(cx[i]),
              double(cy[i]), double(yaw[i]), double(pitch[i]), double(roll[i]), width[i], height[i],
              lensType[i]);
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

// Where the 120 fps mode's rows sit inside the normal frame, from the frame width.
float kiteShift(int frameWidth) { return static_cast<float>(frameWidth * 24) / 1152.0f + 0.5f; }

}  // namespace

void Offset::normal2Kite120fps(const std::string& in, std::string& out) {
  Offset o;
  o.setOffset(in);
  o.height[0] /= 2;
  o.height[1] /= 2;
  const float d = kiteShift(o.width[0]);
  for (int i = 0; i < 2; ++i) o.cy[i] = (d - static_cast<float>(o.height[i])) + o.cy[i];
  o.getOffset(out);
}

void Offset::kite120fps2Normal(const std::string& in, std::string& out) {
  Offset o;
  o.setOffset(in);
  o.height[0] *= 2;
  o.height[1] *= 2;
  const float d = kiteShift(o.width[0]);
  for (int i = 0; i < 2; ++i) o.cy[i] = o.cy[i] - (d - static_cast<float>(o.height[i] / 2));
  o.getOffset(out);
}

void Offset::cvtOffsetRgb2Raw(const std::string& in, std::string& out) {
  Offset o;
  o.setOffset(in);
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
  o.width[0] *= 2;
  o.width[1] *= 2;
  o.height[0] = static_cast<int>(o.height[0] * 0.5);
  o.height[1] = static_cast<int>(o.height[1] * 0.5);
  o.cx[1] = static_cast<float>(static_cast<double>(o.cx[1]) + static_cast<double>(o.width[1]) * 0.5);
  o.cy[1] = o.cy[1] - static_cast<float>(o.height[1]);
  o.getOffset(out);
}

}  // namespace ksv
