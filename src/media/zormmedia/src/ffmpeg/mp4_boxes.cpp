/*
 * Parses a movie box into a tree of Box nodes, opening only the containers on the way to tracks
 * and AAC sample entries and keeping every other box as raw bytes. RewriteMovieBox inserts
 * spherical-video and SA3D boxes into that tree, and Serialize writes it back, recomputing every
 * size from the contents so each ancestor grows with what was added. ReadSpatialAudioTracks walks
 * the same tree to check SA3D boxes. The file functions find the top-level movie box, load it, and
 * either rewrite it in place or turn it into a free box and append the new one.
 */
#include "mp4_boxes.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

extern "C" {
#include <libavutil/error.h>
}

namespace ksv {
namespace mp4 {

namespace {

// Written right after the box type in SphericalUuidBox; these 16 bytes count toward the 24-byte
// fixed part of that box's size.
constexpr uint8_t kSphericalUuid[16] = {0xFF, 0xCC, 0x82, 0x63, 0xF8, 0x55, 0x4A, 0x93,
                                        0x88, 0x14, 0x58, 0x7A, 0x02, 0x52, 0x1F, 0xDD};

// Two %s slots, filled by SphericalXml with mapping and then stereo; both values go in as given,
// without escaping.
const char kSphericalTemplate[] =
    "<rdf:SphericalVideo xmlns:GSpherical='http://ns.google.com/videos/1.0/spherical/'\n"
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "<GSpherical:Spherical>true</GSpherical:Spherical>\n"
    "<GSpherical:Stitched>true</GSpherical:Stitched>\n"
    "<GSpherical:ProjectionType>%s</GSpherical:ProjectionType>\n"
    "<GSpherical:StereoMode>%s</GSpherical:StereoMode>"
    "<GSpherical:StitchingSoftware>Kestrova</GSpherical:StitchingSoftware>\n"
    "<GSpherical:SourceCount>2</GSpherical:SourceCount>\n"
    "</rdf:SphericalVideo>\n";

// A movie larger than this is not ours to rewrite in memory.
constexpr uint64_t kMaxMovieBoxSize = 256ull << 20;
// ParseBox fails once nesting goes past this; the movie box is depth 0.
constexpr int kMaxDepth = 16;

// Packs a four-character type big-endian, first character in the top byte, so it compares directly
// with ReadBE32 of a type field; constexpr so it can serve as a case label.
constexpr uint32_t Tag(const char (&s)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// Most significant byte first, as every box field is stored.
void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
void PutBE64(std::vector<uint8_t>& v, uint64_t x) {
  for (int s = 56; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// One box of the tree: bytes before its children (full-box fields, sample-entry fields), its
// children, and bytes after them that are too short to be a box. A box we do not open keeps its
// payload in prefix.
struct Box {
  // Four-character code in the form Tag builds.
  uint32_t type = 0;
  std::vector<uint8_t> prefix;
  std::vector<Box> children;
  std::vector<uint8_t> trailing;
  // True only when ParseBox walked into the children; AudioEntries takes only opened mp4a entries,
  // since a closed one has no esds child to follow.
  bool opened = false;
};

// Declared ahead because ParseBox and ParseChildren call each other.
bool ParseChildren(const uint8_t* p, size_t n, int depth, Box* parent);

// How many payload bytes come before the children of a box we open; -1 for a box kept whole.
long ChildrenOffset(uint32_t type, const uint8_t* payload, size_t n) {
  // Only the containers between moov and the AAC sample entries are opened; everything else, esds
  // and any existing SA3D included, stays a raw prefix.
  switch (type) {
    case Tag("moov"):
    case Tag("trak"):
    case Tag("mdia"):
    case Tag("minf"):
    case Tag("stbl"):
      return 0;
    case Tag("stsd"):
      return 8;  // version, flags, entry count
    case Tag("mp4a"): {
      // Sound sample entry: 8 bytes of entry header, then the description whose version (at
      // payload byte 8) tells how long it is.
      if (n < 28) return -1;
      // Example: version 1 gives 44, which is 28 plus 16 bytes of extra fields; an unknown version
      // keeps the entry whole.
      const int version = (payload[8] << 8) | payload[9];
      if (version == 0) return 28;
      if (version == 1) return 44;
      if (version == 2) return 64;
      return -1;
    }
    default:
      return -1;
  }
}

// Parses one box at p (n bytes available); sets *used to its size.
bool ParseBox(const uint8_t* p, size_t n, int depth, Box* box, size_t* used) {
  // Depth is checked before anything is read, which bounds the recursion for deeply nested input.
  if (n < 8 || depth > kMaxDepth) return false;
  uint64_t size = ReadBE32(p);
  size_t header = 8;
  // Size 1 means a 64-bit size follows the type, making the header 16 bytes.
  if (size == 1) {
    if (n < 16) return false;
    size = ReadBE64(p + 8);
    header = 16;
  } else if (size == 0) {
    // Size 0 means the box runs to the end of the bytes given, which for a child is its parent's
    // end.
    size = n;
  }
  // Rejects a size smaller than its own header or beyond what is available; for example, a child
  // declaring 0x40 bytes with 0x30 left fails the whole parse.
  if (size < header || size > n) return false;
  box->type = ReadBE32(p + 4);
  const uint8_t* payload = p + header;
  const size_t payloadSize = static_cast<size_t>(size) - header;
  const long offset = ChildrenOffset(box->type, payload, payloadSize);
  // An offset past the payload, such as a version-2 mp4a (64) with 50 payload bytes, is handled
  // like an unknown box and kept whole.
  if (offset < 0 || static_cast<size_t>(offset) > payloadSize) {
    box->prefix.assign(payload, payload + payloadSize);
  } else {
    box->opened = true;
    box->prefix.assign(payload, payload + offset);
    // The children start after the offset bytes and must fill the rest, apart from fewer than 8
    // trailing bytes.
    if (!ParseChildren(payload + offset, payloadSize - static_cast<size_t>(offset), depth + 1, box))
      return false;
  }
  *used = static_cast<size_t>(size);
  return true;
}

bool ParseChildren(const uint8_t* p, size_t n, int depth, Box* parent) {
  size_t at = 0;
  // A box header needs 8 bytes; used never exceeds n - at, so the subtraction cannot wrap.
  while (n - at >= 8) {
    Box child;
    size_t used = 0;
    if (!ParseBox(p + at, n - at, depth, &child, &used)) return false;
    parent->children.push_back(std::move(child));
    at += used;
  }
  // Leftovers shorter than a header are kept so that Serialize writes them back.
  parent->trailing.assign(p + at, p + n);
  return true;
}

// Sizes are recomputed from the contents, not copied: for example, 8 bytes of prefix plus one
// 16-byte child gives a body of 24 and a size of 32. A box read with a 64-bit or zero size comes
// back with an explicit 32-bit size, so the output can differ from the input even when nothing is
// added.
void Serialize(const Box& box, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body(box.prefix);
  for (const Box& c : box.children) Serialize(c, body);
  body.insert(body.end(), box.trailing.begin(), box.trailing.end());
  const uint64_t size = body.size() + 8;
  if (size <= 0xFFFFFFFFull) {
    PutBE32(out, static_cast<uint32_t>(size));
    PutBE32(out, box.type);
  } else {
    // 1 marks the 64-bit form; the written size adds 8 for the wider header.
    PutBE32(out, 1);
    PutBE32(out, box.type);
    PutBE64(out, size + 8);
  }
  out.insert(out.end(), body.begin(), body.end());
}

// Returns only the first child of that type, or null when there is none.
Box* Child(Box& box, uint32_t type) {
  for (Box& c : box.children) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// The handler type of a track ("vide", "soun", ...); 0 when it has none.
uint32_t HandlerType(Box& trak) {
  Box* mdia = Child(trak, Tag("mdia"));
  Box* hdlr = mdia ? Child(*mdia, Tag("hdlr")) : nullptr;
  // The hdlr payload has 4 bytes of version and flags and 4 more before the handler type, hence
  // the 12-byte minimum and offset 8.
  if (!hdlr || hdlr->prefix.size() < 12) return 0;
  return ReadBE32(hdlr->prefix.data() + 8);
}

// The AAC sample entries of a track.
std::vector<Box*> AudioEntries(Box& trak) {
  std::vector<Box*> out;
  Box* box = &trak;
  // Follows the first mdia, minf, stbl and stsd in turn; any missing link gives an empty list.
  for (uint32_t t : {Tag("mdia"), Tag("minf"), Tag("stbl"), Tag("stsd")}) {
    box = Child(*box, t);
    if (!box) return out;
  }
  for (Box& entry : box->children) {
    if (entry.type == Tag("mp4a") && entry.opened) out.push_back(&entry);
  }
  return out;
}

// Expects a complete box with an 8-byte header, as the box builders here produce; the header is
// dropped because Serialize writes a fresh one.
Box BoxFromBytes(const std::vector<uint8_t>& bytes) {
  Box b;
  b.type = ReadBE32(bytes.data() + 4);
  b.prefix.assign(bytes.begin() + 8, bytes.end());
  return b;
}

// The bytes must be exactly one moov box; trailing data or another type is refused.
bool ParseMovie(const std::vector<uint8_t>& moov, Box* root) {
  size_t used = 0;
  if (!ParseBox(moov.data(), moov.size(), 0, root, &used)) return false;
  return used == moov.size() && root->type == Tag("moov");
}

}  // namespace

// The caller must have four readable bytes at p.
uint32_t ReadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t ReadBE64(const uint8_t* p) { return (static_cast<uint64_t>(ReadBE32(p)) << 32) | ReadBE32(p + 4); }

std::string SphericalXml(const std::string& mapping, const std::string& stereo) {
  char text[1024] = {0};
  std::snprintf(text, sizeof text, kSphericalTemplate, mapping.c_str(), stereo.c_str());
  return std::string(text);
}

// The size is 8 bytes of header, 16 of identifier and the XML, with no terminating zero.
std::vector<uint8_t> SphericalUuidBox(const std::string& mapping, const std::string& stereo) {
  const std::string xml = SphericalXml(mapping, stereo);
  std::vector<uint8_t> box;
  PutBE32(box, static_cast<uint32_t>(24 + xml.size()));
  PutBE32(box, Tag("uuid"));
  box.insert(box.end(), kSphericalUuid, kSphericalUuid + 16);
  box.insert(box.end(), xml.begin(), xml.end());
  return box;
}

// 36 bytes: 8 of header, 12 of fixed fields and four 4-byte channel indices, matching what
// ReadSpatialAudioBox accepts for order 1 with 4 = (1 + 1)² channels.
std::vector<uint8_t> SpatialAudioBox() {
  std::vector<uint8_t> box;
  PutBE32(box, 36);
  PutBE32(box, Tag("SA3D"));
  box.push_back(0);  // version
  box.push_back(0);  // ambisonic type: periphonic
  PutBE32(box, 1);   // order
  box.push_back(0);  // channel ordering: ACN
  box.push_back(0);  // normalisation: SN3D
  PutBE32(box, 4);   // channels
  // The channel map is the identity, 0 to 3.
  for (uint32_t c = 0; c < 4; ++c) PutBE32(box, c);
  return box;
}

// Only the 32-bit size form is read, since a declared 1 or 0 fails the first check. Bytes after
// the channel map are tolerated.
int ReadSpatialAudioBox(const uint8_t* box, size_t size, SpatialAudio* out) {
  if (size < 8) return AVERROR_INVALIDDATA;
  const uint64_t declared = ReadBE32(box);
  if (declared < 8 || declared > size) return AVERROR_INVALIDDATA;
  const uint8_t* p = box + 8;
  const size_t n = static_cast<size_t>(declared) - 8;
  // 12 fixed bytes: version, type, 4-byte order, ordering, normalisation and a 4-byte channel
  // count.
  if (n < 12) return AVERROR_INVALIDDATA;
  SpatialAudio sa;
  sa.version = p[0];
  sa.ambisonicType = p[1];
  sa.ambisonicOrder = ReadBE32(p + 2);
  sa.channelOrdering = p[6];
  sa.normalization = p[7];
  sa.channels = ReadBE32(p + 8);
  if (sa.version != 0) return AVERROR_INVALIDDATA;
  const uint64_t order = sa.ambisonicOrder;
  // Example: order 2 needs exactly 9 channels, and then 36 bytes of map after the fixed 12, so a
  // box of at least 56 bytes.
  if (static_cast<uint64_t>(sa.channels) != (order + 1) * (order + 1)) return AVERROR_INVALIDDATA;
  // Computed in 64 bits so a large channel count cannot wrap the product.
  if (static_cast<uint64_t>(sa.channels) * 4 > n - 12) return AVERROR_INVALIDDATA;
  // out is left untouched until every check has passed.
  sa.channelMap.reserve(sa.channels);
  for (uint32_t i = 0; i < sa.channels; ++i) sa.channelMap.push_back(ReadBE32(p + 12 + 4 * i));
  *out = std::move(sa);
  return 0;
}

// tracks[i] applies to the i-th trak child of moov; other children are skipped, and trak boxes
// past the end of the list are left unchanged. Each request takes effect only on a matching
// handler: spherical on video, spatial audio on sound.
int RewriteMovieBox(const std::vector<uint8_t>& moov, const std::vector<TrackBoxes>& tracks,
                    std::vector<uint8_t>* out) {
  Box root;
  if (!ParseMovie(moov, &root)) return AVERROR_INVALIDDATA;
  size_t index = 0;
  for (Box& trak : root.children) {
    if (trak.type != Tag("trak")) continue;
    const size_t i = index++;
    if (i >= tracks.size()) break;
    const TrackBoxes& want = tracks[i];
    const uint32_t handler = HandlerType(trak);
    if (want.spherical && handler == Tag("vide")) {
      // Before the track's user data when it has one, else last.
      auto at = trak.children.end();
      // The insertion point is the first udta; with none, end() makes it an append.
      for (auto it = trak.children.begin(); it != trak.children.end(); ++it) {
        if (it->type == Tag("udta")) {
          at = it;
          break;
        }
      }
      trak.children.insert(at, BoxFromBytes(SphericalUuidBox(want.mapping, want.stereo)));
    }
    if (want.spatialAudio && handler == Tag("soun")) {
      // Each opened mp4a entry gets its own SA3D; an entry without esds gets none.
      for (Box* entry : AudioEntries(trak)) {
        for (auto it = entry->children.begin(); it != entry->children.end(); ++it) {
          if (it->type == Tag("esds")) {
            // The break is needed because insert invalidates the loop's iterators.
            entry->children.insert(it + 1, BoxFromBytes(SpatialAudioBox()));
            break;
          }
        }
      }
    }
  }
  std::vector<uint8_t> bytes;
  // Serialize recomputes the sizes of each changed trak, its containers and moov.
  Serialize(root, bytes);
  *out = std::move(bytes);
  return 0;
}

// Gives one bool per trak in file order, with false for non-audio tracks. A single malformed SA3D
// fails the whole call rather than marking its track false.
int ReadSpatialAudioTracks(const std::vector<uint8_t>& moov, std::vector<bool>* out) {
  Box root;
  if (!ParseMovie(moov, &root)) return AVERROR_INVALIDDATA;
  std::vector<bool> result;
  for (Box& trak : root.children) {
    if (trak.type != Tag("trak")) continue;
    bool spatial = false;
    for (Box* entry : AudioEntries(trak)) {
      for (const Box& c : entry->children) {
        if (c.type != Tag("SA3D")) continue;
        std::vector<uint8_t> bytes;
        // SA3D is never opened, so its payload sits in prefix; serialising it again yields a whole
        // box with an 8-byte header for ReadSpatialAudioBox.
        Serialize(c, bytes);
        SpatialAudio sa;
        if (ReadSpatialAudioBox(bytes.data(), bytes.size(), &sa) != 0) return AVERROR_INVALIDDATA;
        spatial = true;
      }
    }
    result.push_back(spatial);
  }
  *out = std::move(result);
  return 0;
}

namespace {

// The movie box of a file and where it stands.
struct MovieInFile {
  // Total file length, found by seeking to the end.
  uint64_t fileSize = 0;
  // Where the moov box starts; size is its full length, header included.
  uint64_t offset = 0;
  uint64_t size = 0;
  std::vector<uint8_t> bytes;
};

int LoadMovie(std::fstream& file, MovieInFile* m) {
  // tellg at the end gives the file size, or -1 on failure.
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (end < 0) return AVERROR(EIO);
  m->fileSize = static_cast<uint64_t>(end);
  // The stream state is cleared first because an earlier short read leaves eof or fail set and
  // would block every later seek; the read succeeds only when all n bytes arrive.
  auto read = [&file](uint64_t at, size_t n, uint8_t* buf) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(at));
    file.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
    return static_cast<size_t>(file.gcount()) == n;
  };
  if (FindMovieBox(m->fileSize, read, &m->offset, &m->size) != 0) return AVERROR_INVALIDDATA;
  // Checked before resizing so that a declared size cannot force a huge allocation.
  if (m->size > kMaxMovieBoxSize) return AVERROR_INVALIDDATA;
  m->bytes.resize(static_cast<size_t>(m->size));
  if (!read(m->offset, m->bytes.size(), m->bytes.data())) return AVERROR(EIO);
  return 0;
}

}  // namespace

// Example: in a 1000-byte file with moov at 600 and size 400, moov is last, so the new one is
// written from 600 and, if 380 bytes long, the file is cut to 980. With moov at 40 instead, bytes
// 44 to 47 become the free type and the new moov is appended at 1000.
int AddTrackBoxesToFile(const std::string& path, const std::vector<TrackBoxes>& tracks) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return AVERROR(ENOENT);
  MovieInFile m;
  int r = LoadMovie(file, &m);
  if (r != 0) return r;
  std::vector<uint8_t> rewritten;
  r = RewriteMovieBox(m.bytes, tracks, &rewritten);
  if (r != 0) return r;
  // An unchanged movie leaves the file untouched.
  if (rewritten == m.bytes) return 0;
  // Clears the state LoadMovie's reads may have left, so that the writes are not ignored.
  file.clear();
  const bool last = m.offset + m.size == m.fileSize;
  if (last) {
    file.seekp(static_cast<std::streamoff>(m.offset));
  } else {
    // Chunk offsets point past the old movie box, so it stays where it is, emptied.
    file.seekp(static_cast<std::streamoff>(m.offset + 4));
    file.write("free", 4);
    file.seekp(0, std::ios::end);
  }
  file.write(reinterpret_cast<const char*>(rewritten.data()), static_cast<std::streamsize>(rewritten.size()));
  file.flush();
  if (!file) return AVERROR(EIO);
  file.close();
  // A larger movie written at the end just extends the file; only a smaller one leaves old bytes
  // to cut.
  if (last && rewritten.size() < m.size) {
    std::error_code ec;
    std::filesystem::resize_file(path, m.offset + rewritten.size(), ec);
    if (ec) return AVERROR(EIO);
  }
  return 0;
}

// Opened read-only, so the file is never modified.
int ReadSpatialAudioTracksFromFile(const std::string& path, std::vector<bool>* out) {
  std::fstream file(path, std::ios::in | std::ios::binary);
  if (!file) return AVERROR(ENOENT);
  MovieInFile m;
  const int r = LoadMovie(file, &m);
  if (r != 0) return r;
  return ReadSpatialAudioTracks(m.bytes, out);
}

}  // namespace mp4
}  // namespace ksv
