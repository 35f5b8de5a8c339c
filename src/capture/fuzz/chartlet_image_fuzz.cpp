// A chartlet picture from outside bytes: every frame of a still or animated picture read within
// the provider's bounds, then cycled as the renderables cycle it.
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chartletrenderable.h"

namespace {
QString gPath;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Qt's own event dispatcher, not glib's, for the application object and the threads Qt's
  // picture code starts: glib's keeps per-thread blocks that only the thread's specific data
  // points to, which the leak check between inputs reports now and then (see photo_input_fuzz).
  setenv("QT_NO_GLIB", "1", 1);
  // The picture formats come from Qt's plugins, which need the application object.
  static QCoreApplication app(*argc, *argv);
  gPath = QString("/tmp/chartlet_fuzz_%1.img").arg(getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    QFile file(gPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
  }
  ImageProvider provider(gPath);
  if (provider.load()) {
    for (int i = 0; i <= provider.frameCount(); ++i) {
      const ImageProvider::ImageFrame f = provider.nextFrame();
      if (f.image.isNull()) std::abort();
    }
  }
  return 0;
}
