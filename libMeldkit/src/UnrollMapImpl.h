// The work behind UnrollMap: the offset reader, the lens lists and the map builders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "UnrollMap.h"

namespace meldkit_detail {
struct FreeMap {
  void operator()(float* p) const;
};
}  // namespace meldkit_detail
using MapBuffer = std::unique_ptr<float[], meldkit_detail::FreeMap>;

class UnrollMapImpl {
 public:
  UnrollMapImpl();
  ~UnrollMapImpl();
  UnrollMapImpl(const UnrollMapImpl&) = delete;
  UnrollMapImpl& operator=(const UnrollMapImpl&) = delete;

  // Reads the offset; fovDegrees > 0 overrides the lens table's field of view as the cut-off.
  // A later offset replaces the lenses of the earlier one.
  void setOffset(std::string offset, float fovDegrees);
  // mapMode: 1 two-lens panorama (lens 0 turned half a turn), 2 middle half of a double-width
  // longitude range, 3 lenses without the turn, 4 combined map.
  void init(int inWidth, int inHeight, int outWidth, int outHeight, int mapMode);
  // Maps are built on first request, lens 0 before lens 1, and stay owned by this object until the
  // next init. Null for a lens the offset does not describe.
  float* getMap(int lens);
  float* getCylinderMap(int lens);
  // Lens 0's view in the upper half of the output, lens 1's in the lower half.
  float* get3DMap();

  // A new map (delete[] by the caller) built with this object's map mode and field of view.
  float* getUnrolledMap(float cx, float cy, float radius, int sourceWidth, int sourceHeight, int inWidth,
                        int inHeight, int outWidth, int outHeight, int typeWord, float* rotation);
  float* getCylinderMap(float cx, float cy, float radius, int sourceWidth, int sourceHeight, int inWidth,
                        int inHeight, int outWidth, int outHeight, int typeWord, float* rotation);
  // The builders, filling a caller's map of outWidth x outHeight entries.
  void getUnrolledMap(float* map, float cx, float cy, float radius, int sourceWidth, int sourceHeight,
                      int inWidth, int inHeight, int outWidth, int outHeight, int typeWord, float* rotation);
  void getCylinderMap(float* map, float cx, float cy, float radius, int sourceWidth, int sourceHeight,
                      int inWidth, int inHeight, int outWidth, int outHeight, int typeWord, float* rotation);

  int lensCount() const { return m_lensCount; }
  int typeWord() const { return m_typeWord; }
  float fieldOfView() const { return m_fov; }

 private:
  float* buildLensMap(int lens, bool cylinder);
  void lensRotation(int lens, bool halfTurn, float* m) const;
  float* newMap(bool cylinder, float cx, float cy, float radius, int sourceWidth, int sourceHeight,
                int inWidth, int inHeight, int outWidth, int outHeight, int typeWord,
                const float* rotation) const;
  void build(float* map, bool cylinder, float cx, float cy, float radius, int sourceWidth, int sourceHeight,
             int inWidth, int inHeight, int outWidth, int outHeight, int typeWord,
             const float* rotation) const;

  int m_mapMode = 0;
  int m_typeWord = 0;
  float m_tableFov = 0;
  float m_fov = 0;
  std::vector<float> m_cx, m_cy, m_radius, m_roll, m_pitch, m_yaw;
  int m_sourceWidth = 0, m_sourceHeight = 0;
  int m_inWidth = 0, m_inHeight = 0, m_outWidth = 0, m_outHeight = 0;
  int m_lensCount = 0;
  std::vector<MapBuffer> m_maps;
  MapBuffer m_combined;
};
