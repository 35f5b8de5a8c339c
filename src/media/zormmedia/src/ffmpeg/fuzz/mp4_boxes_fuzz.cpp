// Movie boxes and spatial-audio boxes from outside: walked, rewritten and read back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mp4_boxes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  std::vector<ksv::mp4::TrackBoxes> tracks(3);
  tracks[0].spherical = true;
  tracks[0].mapping = "equirectangular";
  tracks[0].stereo = "mono";
  tracks[1].spatialAudio = true;
  tracks[2] = tracks[0];
  tracks[2].spatialAudio = true;

  std::vector<bool> spatial;
  const bool readable = ksv::mp4::ReadSpatialAudioTracks(bytes, &spatial) == 0;
  std::vector<uint8_t> out;
  if (ksv::mp4::RewriteMovieBox(bytes, tracks, &out) == 0) {
    // What we add to a movie that reads must read back, and the movie stays walkable.
    std::vector<bool> after;
    if (readable && ksv::mp4::ReadSpatialAudioTracks(out, &after) != 0) __builtin_trap();
    if (readable && after.size() != spatial.size()) __builtin_trap();
    std::vector<uint8_t> again;
    if (ksv::mp4::RewriteMovieBox(out, {}, &again) != 0 || again != out) __builtin_trap();
  }
  ksv::mp4::SpatialAudio sa;
  ksv::mp4::ReadSpatialAudioBox(data, size, &sa);

  uint64_t offset = 0, boxSize = 0;
  ksv::mp4::FindMovieBox(
      size,
      [&](uint64_t at, size_t n, uint8_t* buf) {
        if (at > size || n > size - at) return false;
        std::memcpy(buf, data + at, n);
        return true;
      },
      &offset, &boxSize);
  return 0;
}
