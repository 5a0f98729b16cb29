#pragma once
// Graphics output of the UEFI road. Not built yet: the image behaves as on a machine
// without a graphics protocol, so a "video=efifb:" request changes nothing.

// Called by parse_stub_options with the value of "video" after "efifb:". Returns.
void parse_efifb_options(const char *list);
