// The common part of the CPU and OpenCL blenders: one frame geometry (sizes, offset, blender type,
// colour mode), the offset check, the maps built for the blender type, and pixel-format helpers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "MeldkitExport.h"
#include "Timer.h"

class UnrollMap;

class MELDKIT_EXPORT CBaseBlender {
 public:
  CBaseBlender();
  virtual ~CBaseBlender();
  // Rebuilds the maps when the geometry changed since the last setup. False when they cannot be
  // built or the device objects cannot be made.
  virtual bool setupBlender();
  // Blends one frame; false when nothing valid could be written.
  virtual bool runBlender(unsigned char* input, unsigned char* output) = 0;
  virtual void destroyBlender() = 0;
  // Takes the next frame's geometry; false (with an ERROR line) for a colour mode or blender type
  // outside 1 to 4, sizes of zero or beyond the bound in BlenderWrapper.h, or an offset that fails
  // the check.
  virtual bool setParams(unsigned inWidth, unsigned inHeight, unsigned outWidth, unsigned outHeight,
                         std::string offset, int type);

  // True when the offset has 2 to 6 lenses, numeric fields only and every field the map builder
  // reads (6N + 3, the type word after them optional).
  bool isOffsetValid(std::string& offset);

  static int getCylinderOutputHeight(int width, float fovDegrees);
  // Appends the pieces between delimiters, empty ones included, and always the piece after the last.
  static void splitOffset(std::string& text, char delimiter, std::vector<std::string>& fields);
  static bool isBase64Decoded(std::string text);
  // The piece from the first "-" or digit to the last digit; empty when there is none.
  static std::string trimOffset(std::string text);
  // `length` counts source bytes.
  static void RGB2RGBA(unsigned char* dst, unsigned char* src, int length);
  static void RGBA2RGB(unsigned char* dst, unsigned char* src, int length);

  void startTimer();
  void stopTimer(const char* label);

 protected:
  // Makes the unroll map and the left and right maps for the stored type and geometry.
  bool buildMaps();
  static void expandRGB(unsigned char* dst, const unsigned char* src, size_t pixels);
  static void dropAlpha(unsigned char* dst, const unsigned char* src, size_t pixels);

  Timer m_timer;
  UnrollMap* m_unrollMap = nullptr;
  unsigned m_channels = 4;
  float* m_leftMap = nullptr;
  float* m_rightMap = nullptr;
  int m_seamBandWidth = 0;
  unsigned m_inWidth = 0, m_inHeight = 0, m_outWidth = 0, m_outHeight = 0;
  std::string m_offset;
  int m_type = 1;
  bool m_dirty = false;
  int m_colorMode = 0;
};
