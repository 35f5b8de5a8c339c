// Blends a frame on the processor through the maps of the base, in eight row bands run in parallel.
#pragma once

#include "BaseBlender.h"

class MELDKIT_EXPORT CCPUBlender : public CBaseBlender {
 public:
  explicit CCPUBlender(int colourMode);
  CCPUBlender();
  ~CCPUBlender() override;
  bool runBlender(unsigned char* input, unsigned char* output) override;
  void destroyBlender() override;
};
