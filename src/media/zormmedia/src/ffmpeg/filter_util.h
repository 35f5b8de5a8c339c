// Bitstream-filter contexts set up from a stream.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace ksv {

// A context of the named filter whose input is the stream's codec parameters and time base; not
// yet initialised. Empty when no filter has that name or the context cannot be allocated.
std::shared_ptr<AVBSFContext> NewAVBSFContext(const std::string& name, const AVStream* stream);

}  // namespace ksv
