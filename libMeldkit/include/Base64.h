// Base64 text helpers offered to callers. Both results are new arrays with a terminating zero,
// released with delete[]; a null argument gives a null result.
#pragma once

#include "MeldkitExport.h"

MELDKIT_EXPORT char* base64Encode(const char* data, unsigned length);
// Decodes the complete groups of four characters; characters outside the alphabet count as 0.
MELDKIT_EXPORT char* base64Decode(const char* text);
