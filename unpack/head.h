#pragma once
// The head (unpack/head.S): the protected-mode entries, the move of the image and the
// continuation in the moved copy.

#include "image/gdt.h"
