// Layout 2.0: one tag per item and a CRC-16 over the payload.

#include "storage_layout.h"
#include "storage_records.h"

using namespace lensport::storage;

UVCEXT_DEFINE_LAYOUT_FAMILY(_20, kLayout20, kTagPnOt, kTagUuiD, kTagSErN, kTagApDt)
