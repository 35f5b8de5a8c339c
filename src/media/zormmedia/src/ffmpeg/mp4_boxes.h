// The spherical-video and spatial-audio boxes of the published spatial-media formats, added to an
// MP4 file that FFmpeg's writer has finished: the movie box is read back, the boxes are put in
// their tracks, every enclosing size is fixed and the movie box is written again. Also the reader
// of the spatial-audio box. Everything read from a file is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ksv {
namespace mp4 {

// What one track (in the order of the file's track boxes) gets.
struct TrackBoxes {
  bool spherical = false;  // a spherical-video box with the two values below
  std::string mapping;
  std::string stereo;
  bool spatialAudio = false;  // an SA3D box after the "esds" of the AAC sample entry
};

// The spherical-video XML filled with the two values, cut at 1023 bytes.
std::string SphericalXml(const std::string& mapping, const std::string& stereo);
std::vector<uint8_t> SphericalUuidBox(const std::string& mapping, const std::string& stereo);
// First-order ambisonics, ACN channel order, SN3D normalisation, four channels.
std::vector<uint8_t> SpatialAudioBox();

struct SpatialAudio {
  int version = 0;
  int ambisonicType = 0;
  uint32_t ambisonicOrder = 0;
  int channelOrdering = 0;
  int normalization = 0;
  uint32_t channels = 0;
  std::vector<uint32_t> channelMap;
};

// Reads a whole SA3D box (header included). 0, or FFmpeg's invalid-data code when the box is
// shorter than its fields, its version is not 0, its channel count is not (order + 1)² or its
// channel map does not fit in it.
int ReadSpatialAudioBox(const uint8_t* box, size_t size, SpatialAudio* out);

// Rewrites a movie box (the whole "moov" box) with the requested boxes. 0, or the invalid-data
// code when the box cannot be walked; out is written only on success.
int RewriteMovieBox(const std::vector<uint8_t>& moov, const std::vector<TrackBoxes>& tracks,
                    std::vector<uint8_t>* out);

// For each track box of a movie box, whether its audio sample entry carries a valid SA3D box.
// 0, or the invalid-data code for a damaged movie or SA3D box.
int ReadSpatialAudioTracks(const std::vector<uint8_t>& moov, std::vector<bool>* out);

// Locates the movie box among the top-level boxes of a file of the given size, reading through
// read(offset, length, buffer) (true when all bytes were read). 0 with its offset and size, or a
// negative code when there is none or a box runs past the end.
template <typename Reader>
int FindMovieBox(uint64_t fileSize, Reader read, uint64_t* offset, uint64_t* size);

// Adds the boxes to a finished MP4 file in place. The movie box written after the media data is
// replaced where it stands; one written before it becomes a "free" box and the new one is
// appended, so no chunk offset moves. 0 or a negative code; nothing is changed on failure.
int AddTrackBoxesToFile(const std::string& path, const std::vector<TrackBoxes>& tracks);
// The spatial-audio reading of a whole file.
int ReadSpatialAudioTracksFromFile(const std::string& path, std::vector<bool>* out);

// ---- implementation of the template ----
uint32_t ReadBE32(const uint8_t* p);
uint64_t ReadBE64(const uint8_t* p);

template <typename Reader>
int FindMovieBox(uint64_t fileSize, Reader read, uint64_t* offset, uint64_t* size) {
  uint64_t at = 0;
  while (fileSize - at >= 8) {
    uint8_t head[16];
    if (!read(at, 8, head)) return -1;
    uint64_t boxSize = ReadBE32(head);
    uint64_t headerSize = 8;
    if (boxSize == 1) {
      if (fileSize - at < 16 || !read(at, 16, head)) return -1;
      boxSize = ReadBE64(head + 8);
      headerSize = 16;
    } else if (boxSize == 0) {
      boxSize = fileSize - at;
    }
    if (boxSize < headerSize || boxSize > fileSize - at) return -1;
    if (head[4] == 'm' && head[5] == 'o' && head[6] == 'o' && head[7] == 'v') {
      *offset = at;
      *size = boxSize;
      return 0;
    }
    at += boxSize;
  }
  return -1;
}

}  // namespace mp4
}  // namespace ksv
