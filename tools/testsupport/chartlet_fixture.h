// Chartlet pictures made at test time: solid-colour PNGs through Qt, and animated GIFs and icons
// written here byte by byte, so that every frame's colour, delay and claimed size is known.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ksv::test {

inline bool writeSolidPng(const std::string& path, int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGBA8888);
  image.fill(colour);
  return image.save(QString::fromStdString(path), "PNG");
}

struct GifFrame {
  int paletteIndex;     // the whole frame in this colour of the palette
  int delayHundredths;  // delay in 1/100 s
  int width = 0;        // the frame's own size at the screen's top left; 0: the whole screen
  int height = 0;
};

// A GIF89a of solid frames over a four-colour palette. The image data is LZW with a clear code
// before every second pixel, so the code size stays at 3 bits and no string table is needed.
inline bool writeSolidGif(const std::string& path, int width, int height, const QColor palette[4],
                          const std::vector<GifFrame>& frames) {
  std::vector<uint8_t> b;
  auto put16 = [&](int v) {
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8));
  };
  for (char c : std::string("GIF89a")) b.push_back(uint8_t(c));
  put16(width);
  put16(height);
  b.push_back(0x91);  // global table of 4 entries, 2 bits of colour resolution
  b.push_back(0);
  b.push_back(0);
  for (int i = 0; i < 4; ++i) {
    b.push_back(uint8_t(palette[i].red()));
    b.push_back(uint8_t(palette[i].green()));
    b.push_back(uint8_t(palette[i].blue()));
  }
  const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S', 'C', 'A', 'P',
                          'E',  '2',  '.',  '0', 0x03, 0x01, 0,   0,   0};
  b.insert(b.end(), loop, loop + sizeof(loop));
  for (const GifFrame& f : frames) {
    const uint8_t control[] = {
        0x21, 0xF9, 0x04, 0x04, uint8_t(f.delayHundredths & 0xFF), uint8_t(f.delayHundredths >> 8), 0, 0};
    b.insert(b.end(), control, control + sizeof(control));
    const int fw = f.width > 0 ? f.width : width, fh = f.height > 0 ? f.height : height;
    b.push_back(0x2C);
    put16(0);
    put16(0);
    put16(fw);
    put16(fh);
    b.push_back(0);
    b.push_back(2);  // minimum code size
    std::vector<uint8_t> data;
    uint32_t acc = 0;
    int bits = 0;
    auto code = [&](int c) {
      acc |= uint32_t(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data.push_back(uint8_t(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    };
    for (int i = 0; i < fw * fh; ++i) {
      if (i % 2 == 0) code(4);
      code(f.paletteIndex);
    }
    code(5);
    if (bits > 0) data.push_back(uint8_t(acc & 0xFF));
    for (size_t at = 0; at < data.size(); at += 255) {
      const size_t n = std::min<size_t>(255, data.size() - at);
      b.push_back(uint8_t(n));
      b.insert(b.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    b.push_back(0);
  }
  b.push_back(0x3B);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return bool(out);
}

// An icon whose one directory entry claims entryWidth x entryHeight around an embedded PNG of
// pngWidth x pngHeight; the PNG is one bit per pixel, so a large one stays small on disk and in
// memory.
inline bool writeIcoAroundPng(const std::string& path, int entryWidth, int entryHeight, int pngWidth,
                              int pngHeight) {
  QImage mono(pngWidth, pngHeight, QImage::Format_Mono);
  mono.fill(0);
  QByteArray png;
  {
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !mono.save(&buffer, "PNG")) return false;
  }
  std::vector<uint8_t> b;
  auto put16 = [&](uint32_t v) {
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(0);
  put16(1);                                 // an icon
  put16(1);                                 // one entry
  b.push_back(uint8_t(entryWidth & 0xFF));  // 0 stands for 256
  b.push_back(uint8_t(entryHeight & 0xFF));
  b.push_back(0);  // no palette
  b.push_back(0);
  put16(1);   // planes
  put16(32);  // bits per pixel
  put32(uint32_t(png.size()));
  put32(22);  // the picture follows the directory
  b.insert(b.end(), png.begin(), png.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return bool(out);
}

}  // namespace ksv::test
