/*
 * Looks up a bitstream filter by name, allocates its context and copies the stream's codec
 * parameters and time base in as its input; initialisation is left to the caller.
 */
#include "filter_util.h"

#include "llog.h"

namespace ksv {

std::shared_ptr<AVBSFContext> NewAVBSFContext(const std::string& name, const AVStream* stream) {
  const AVBitStreamFilter* filter = av_bsf_get_by_name(name.c_str());
  if (!filter) return nullptr;
  AVBSFContext* raw = nullptr;
  if (av_bsf_alloc(filter, &raw) != 0) return nullptr;
  std::shared_ptr<AVBSFContext> ctx(raw, [](AVBSFContext* c) { av_bsf_free(&c); });
  LLOG_CHECK(avcodec_parameters_copy(ctx->par_in, stream->codecpar) >= 0);
  ctx->time_base_in = stream->time_base;
  return ctx;
}

}  // namespace ksv
