/*
 * Fills an output frame from a dual-lens input frame through maps of input positions. Types 2 and
 * 4 read the left map alone with bilinear sampling. Types 1 and 3 take each pixel from the left or
 * right lens map by nearest pixel and cross-fade the two in bands around the seams at a quarter
 * and three quarters of the width. Rows are split into eight bands run in parallel. Colour modes 3
 * and 4 render into a work buffer that expandRGB or dropAlpha then turns into the output.
 * runBlender needs the maps set before it is called.
 */
#include "CPUBlender.h"

#include <cstring>
#include <memory>

#include "RowSlices.h"
#include "UnrollMap.h"

namespace {

constexpr int kFrameSlices = 8;

// Read-only pointers and sizes shared by every row worker; each worker writes only its own rows of
// out, so the workers need no locking.
struct Frame {
  const unsigned char* in;
  unsigned char* out;
  const float* left;
  const float* right;
  unsigned inWidth, inHeight, outWidth;
};

// The input pixel a seam-band entry takes (the entry truncated toward zero), or null when the entry
// has no source inside the input.
template <int C>
inline const unsigned char* nearestPixel(const Frame& f, const float* e) {
  const float x = e[0], y = e[1];
  if (!(x >= 0.f && y >= 0.f && x < static_cast<float>(f.inWidth) && y < static_cast<float>(f.inHeight)))
    return nullptr;
  const size_t xi = static_cast<size_t>(x), yi = static_cast<size_t>(y);
  // Repeats the bound on the truncated index so the pointer stays inside the frame, even where the
  // float comparison rounded at the edge.
  if (xi >= f.inWidth || yi >= f.inHeight) return nullptr;
  return f.in + (yi * f.inWidth + xi) * C;
}

template <int C>
inline void putPixel(unsigned char* o, const unsigned char* p) {
  // An entry without a source gives black. Four-channel output is always opaque: the input's
  // fourth byte is never copied.
  if (p) {
    o[0] = p[0];
    o[1] = p[1];
    o[2] = p[2];
  } else {
    o[0] = o[1] = o[2] = 0;
  }
  if (C == 4) o[3] = 255;
}

// Columns [from, to) from one lens.
template <int C>
void copyColumns(const Frame& f, const float* map, unsigned char* row, size_t rowEntry, unsigned from,
                 unsigned to) {
  for (unsigned x = from; x < to; ++x) putPixel<C>(row + x * C, nearestPixel<C>(f, map + 2 * (rowEntry + x)));
}

// Columns [from, from + width) across a seam band; the weight of the right lens runs from
// `rising ? 0 : 1` toward the other end. A side without a source gives way to the other side.
template <int C>
void blendColumns(const Frame& f, unsigned char* row, size_t rowEntry, unsigned from, unsigned width,
                  bool rising) {
  for (unsigned k = 0; k < width; ++k) {
    const unsigned x = from + k;
    // The right-lens weight c moves in steps of 1/width, from 0 up to (width-1)/width, or the
    // reverse. The 0.5 added to both samples makes truncation round to nearest: l 10, r 13, c 0.5
    // gives 12.
    const double ratio = static_cast<double>(k) / width;
    const float c = static_cast<float>(rising ? ratio : 1.0 - ratio);
    const unsigned char* l = nearestPixel<C>(f, f.left + 2 * (rowEntry + x));
    const unsigned char* r = nearestPixel<C>(f, f.right + 2 * (rowEntry + x));
    unsigned char* o = row + x * C;
    if (l && r) {
      for (int ch = 0; ch < 3; ++ch)
        o[ch] = static_cast<unsigned char>((l[ch] + 0.5f) * (1.f - c) + (r[ch] + 0.5f) * c);
      if (C == 4) o[3] = 255;
    } else {
      putPixel<C>(o, l ? l : r);
    }
  }
}

template <int C>
void seamBandRows(const Frame& f, int first, int end) {
  const unsigned w = f.outWidth;
  // For w 3840, band is 53 and half is 26, so the bands are [934, 987) and [2854, 2907). The left
  // lens fills outside them and the right lens between them; both maps are full output size and
  // share rowEntry.
  const unsigned band = 5 * w / 360, half = 5 * w / 720;
  const unsigned b1 = w / 4 - half, e1 = b1 + band, b2 = 3 * w / 4 - half, e2 = b2 + band;
  for (int y = first; y < end; ++y) {
    const size_t rowEntry = static_cast<size_t>(y) * w;
    unsigned char* row = f.out + rowEntry * C;
    copyColumns<C>(f, f.left, row, rowEntry, 0, b1);
    blendColumns<C>(f, row, rowEntry, b1, band, true);
    copyColumns<C>(f, f.right, row, rowEntry, e1, b2);
    blendColumns<C>(f, row, rowEntry, b2, band, false);
    copyColumns<C>(f, f.left, row, rowEntry, e2, w);
  }
}

template <int C>
void singleMapRows(const Frame& f, int first, int end) {
  const size_t stride = static_cast<size_t>(f.inWidth) * C;
  for (int y = first; y < end; ++y) {
    const size_t rowEntry = static_cast<size_t>(y) * f.outWidth;
    unsigned char* o = f.out + rowEntry * C;
    const float* e = f.left + 2 * rowEntry;
    for (unsigned x = 0; x < f.outWidth; ++x, o += C, e += 2) {
      const float mx = e[0], my = e[1];
      // The four pixels around the entry must lie in the input; otherwise the pixel stays 0.
      if (!(mx >= 0.f && my >= 0.f && mx < static_cast<float>(f.inWidth) &&
            my < static_cast<float>(f.inHeight)))
        continue;
      const unsigned x0 = static_cast<unsigned>(mx), y0 = static_cast<unsigned>(my);
      // The right and lower neighbours must be inside the frame as well, so an entry on the last
      // column or row is skipped.
      if (x0 + 1 >= f.inWidth || y0 + 1 >= f.inHeight) continue;
      // wx and wy are the weights of the left column and top row: mx 10.25 gives x0 10, wx 0.75,
      // and column 11 gets 0.25.
      const float wx = 1.f - (mx - static_cast<float>(x0)), wy = 1.f - (my - static_cast<float>(y0));
      const unsigned char* p = f.in + y0 * stride + static_cast<size_t>(x0) * C;
      const unsigned char* q = p + stride;
      // Every channel is interpolated here, alpha included.
      for (int ch = 0; ch < C; ++ch) {
        const float v = p[ch] * wx * wy + p[C + ch] * (1.f - wx) * wy + q[ch] * wx * (1.f - wy) +
                        q[C + ch] * (1.f - wx) * (1.f - wy);
        o[ch] = static_cast<unsigned char>(v + 0.5f);
      }
    }
  }
}

}  // namespace

CCPUBlender::CCPUBlender(int colourMode) {
  m_colorMode = colourMode;
  // Modes 1 and 3 work in three channels, modes 2 and 4 in four.
  m_channels = colourMode == 1 || colourMode == 3 ? 3 : 4;
  m_unrollMap = new UnrollMap();
}

CCPUBlender::CCPUBlender() : CCPUBlender(4) {}

CCPUBlender::~CCPUBlender() { destroyBlender(); }

// The maps are only forgotten here, not freed. The destructor calls this again; that second call
// does nothing because the pointer is already null.
void CCPUBlender::destroyBlender() {
  delete m_unrollMap;
  m_unrollMap = nullptr;
  m_leftMap = m_rightMap = nullptr;
}

bool CCPUBlender::runBlender(unsigned char* input, unsigned char* output) {
  if (!input || !output || !m_leftMap || m_colorMode < 1 || m_colorMode > 4 || m_type < 1 || m_type > 4)
    return false;
  // The seam types also read the right lens map.
  if ((m_type == 1 || m_type == 3) && !m_rightMap) return false;
  const size_t outPixels = static_cast<size_t>(m_outWidth) * m_outHeight;
  const bool convert = m_colorMode == 3 || m_colorMode == 4;
  std::unique_ptr<unsigned char[]> work;
  unsigned char* target = output;
  if (convert) {
    // Zeroed so that a type that writes nothing converts a black frame.
    work.reset(new unsigned char[outPixels * m_channels]());
    target = work.get();
  }
  const Frame f{input, target, m_leftMap, m_rightMap, m_inWidth, m_inHeight, m_outWidth};
  startTimer();
  if (m_type == 2 || m_type == 4) {
    // singleMapRows skips pixels without a source, so the target is cleared first; the seam path
    // writes every pixel and needs no clearing.
    if (!convert) std::memset(target, 0, outPixels * m_channels);
    meldkit_detail::runRowSlices(static_cast<int>(m_outHeight), kFrameSlices, [&](int first, int end) {
      m_channels == 3 ? singleMapRows<3>(f, first, end) : singleMapRows<4>(f, first, end);
    });
  } else if (m_type == 1 || m_type == 3) {
    // Same width as the band that seamBandRows computes.
    m_seamBandWidth = static_cast<int>(5 * m_outWidth / 360);
    meldkit_detail::runRowSlices(static_cast<int>(m_outHeight), kFrameSlices, [&](int first, int end) {
      m_channels == 3 ? seamBandRows<3>(f, first, end) : seamBandRows<4>(f, first, end);
    });
  }
  // The timing covers the mapping only, not the colour conversion below.
  stopTimer("CPU Frame Mapping");
  if (m_colorMode == 3) expandRGB(output, target, outPixels);
  if (m_colorMode == 4) dropAlpha(output, target, outPixels);
  return true;
}
