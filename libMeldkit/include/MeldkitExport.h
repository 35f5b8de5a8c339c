// The library is built with hidden symbols; only what callers may use carries this mark.
#pragma once

#define MELDKIT_EXPORT __attribute__((visibility("default")))
