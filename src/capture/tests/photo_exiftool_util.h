// Reads tags back with exiftool, an independent reader of what exiv2 wrote.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace ksv::test {

// "Group1:Tag" -> value, as exiftool prints them with -args -G1 -n (numbers unformatted).
// `selectors` are exiftool tag selectors such as "-XMP:all -EXIF:Make".
inline std::map<std::string, std::string> readTags(const std::string& path,
                                                   const std::string& selectors) {
  std::string out;
  runCommand("exiftool -args -G1 -n " + selectors + " '" + path + "'", &out);
  std::map<std::string, std::string> tags;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2 || line[0] != '-') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    tags[line.substr(1, eq - 1)] = line.substr(eq + 1);
  }
  return tags;
}

// The XMP properties of a file, leaving out the packet's own toolkit stamp.
inline std::map<std::string, std::string> readXmpProperties(const std::string& path) {
  auto tags = readTags(path, "-XMP:all");
  tags.erase("XMP-x:XMPToolkit");
  return tags;
}

// The eleven panorama-viewer properties expected on a width x height equirectangular photo.
inline std::map<std::string, std::string> expectedGPano(int width, int height) {
  return {
      {"XMP-GPano:UsePanoramaViewer", "True"},
      {"XMP-GPano:CaptureSoftware", "Kestrova"},
      {"XMP-GPano:StitchingSoftware", "Kestrova Vantage"},
      {"XMP-GPano:ProjectionType", "equirectangular"},
      {"XMP-GPano:CroppedAreaImageWidthPixels", std::to_string(width)},
      {"XMP-GPano:CroppedAreaImageHeightPixels", std::to_string(height)},
      {"XMP-GPano:FullPanoWidthPixels", std::to_string(width)},
      {"XMP-GPano:FullPanoHeightPixels", std::to_string(height)},
      {"XMP-GPano:CroppedAreaLeftPixels", "0"},
      {"XMP-GPano:CroppedAreaTopPixels", "0"},
      {"XMP-GPano:InitialViewVerticalFOVDegrees", "95"},
  };
}

}  // namespace ksv::test
