#include "guest/tdx.h"

// Outside a TDX guest the processor's port instructions stay.
void tdx_detect_switch_port_io() {}
