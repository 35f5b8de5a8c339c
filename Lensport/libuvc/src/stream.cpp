#include "libuvc.h"

void uvc_stop_streaming(uvc_device_handle*) {}
