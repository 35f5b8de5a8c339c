// Layout 1.0: every item carries the same tag and no checksum.

#include "storage_layout.h"
#include "storage_records.h"

using namespace lensport::storage;

UVCEXT_DEFINE_LAYOUT_FAMILY(_10, kLayout10, kTagKeVa, kTagKeVa, kTagKeVa, kTagKeVa)
