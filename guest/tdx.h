#pragma once
// TDX guest support for the boot-loader road.

// Called by the main path after the default port operations are installed and before the
// serial console is set up: in a TDX guest replaces them with hypercalls. Returns.
void tdx_detect_switch_port_io();
