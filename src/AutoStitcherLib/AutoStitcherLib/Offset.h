// The offset string: a camera's lens calibration as one line of "_"-separated text. This record
// parses it into per-lens values, formats them back, and converts offsets between sensor modes
// and frame layouts.
//
// Two-lens form (16 tokens): 2, then radius, centre x, centre y, yaw, pitch, roll of lens 0 and of
// lens 1, then frame width, frame height and the type word (version * 256 + lens type).
// N-lens form (9N + 2 tokens): N, then per lens radius, centre x, centre y, yaw, pitch, roll,
// width, height, lens type, then the version.
//
// The text comes from outside (job files, the camera): the per-lens vectors hold only the lenses
// its tokens can hold, which may be fewer than the count it claims, and values may be non-finite.
// Readers check the count, the vector sizes and the values before they use them.
#pragma once

#include <string>
#include <vector>

#include "Lens.h"
#include "offsettoken.h"

namespace ksv {

class Offset {
 public:
  // A type word is version << 8 | lens type, each a byte; a text's values outside these ranges
  // read as absent. No camera frame is wider or taller than kMaxFrameSide pixels.
  static constexpr int kMaxLensVersion = 0xFF;
  static constexpr int kMaxLensType = 0xFF;
  static constexpr int kMaxTypeWord = 0xFFFF;
  static constexpr int kMaxFrameSide = 1 << 16;

  // The longest token a number of an offset takes ("%0.3f" of the largest float is 47 characters).
  static constexpr size_t kMaxTokenSize = offsettoken::kMaxTokenSize;

  // Why a text cannot be taken for an offset at all: one of its tokens does not read as what its
  // place holds (offsettoken::problem): it is not wholly a finite number (a word, "nan", an empty
  // token, one longer than kMaxTokenSize), or it is a count, frame size or type word whose integer
  // reading is not the number written ("9.6e2" reads 9). The grammar reads such a token as another
  // number, and as the last token it would make the lens type another: a stitch from the wrong
  // lens model that nothing would notice. Empty when every token reads as written; extra numeric
  // tokens are the grammar's to read. Every road asks this one verdict.
  static std::string tokenProblem(const std::string& text);
  // What each token of the text holds by its place in the grammar (the count decides the form).
  static std::vector<offsettoken::Kind> tokenKinds(const std::string& text);

  void setOffset(const std::string& offset);
  // Fills the lens values from the text without touching `text`.
  void parseOffset(const std::string& offset);
  // Formats the record into `text` and `out`; returns 1. A value missing from a vector shorter
  // than the count is written as 0.
  int getOffset(std::string& out);

  int getCircleNum(int& n);
  int getVersion(Lens::LENSVER& v);
  int getLensType(std::vector<Lens::LENSTYPE>& types);
  int getWidthAndHeight(std::vector<int>& w, std::vector<int>& h);
  int getSize(std::vector<int>& w, std::vector<int>& h);
  int getCircle(std::vector<float>& x, std::vector<float>& y, std::vector<float>& r);
  int getEuler(std::vector<float>& r, std::vector<float>& p, std::vector<float>& y);

  // The setters replace only the members they name; the count and the text stay.
  void setCircleNum(int n);
  void setVersion(Lens::LENSVER v);
  void setLensType(std::vector<Lens::LENSTYPE> types);
  void setWidthAndHeight(std::vector<int> w, std::vector<int> h);
  void setSize(std::vector<int> w, std::vector<int> h);
  void setCircle(std::vector<float> x, std::vector<float> y, std::vector<float> r);
  void setEuler(std::vector<float> r, std::vector<float> p, std::vector<float> y);

  // Each conversion gives the empty text for a text it cannot convert (fewer than two lenses, or
  // frame sizes out of range).
  // Two-lens offsets between the normal and the 120 fps sensor mode (the latter has half the
  // rows, centred differently).
  static void normal2Kite120fps(const std::string& in, std::string& out);
  static void kite120fps2Normal(const std::string& in, std::string& out);
  // Two-lens offsets between the side-by-side colour frame (W x H, lens 1 on the right) and the
  // stacked raw frame (W/2 x 2H, lens 1 below).
  static void cvtOffsetRgb2Raw(const std::string& in, std::string& out);
  static void cvtOffsetRaw2Rgb(const std::string& in, std::string& out);

  std::string text;
  int circleNum = 0;
  Lens::LENSVER version = 0;
  std::vector<Lens::LENSTYPE> lensType;
  std::vector<int> width;
  std::vector<int> height;
  std::vector<float> cx;
  std::vector<float> cy;
  std::vector<float> radius;
  std::vector<float> roll;
  std::vector<float> pitch;
  std::vector<float> yaw;
};

}  // namespace ksv
