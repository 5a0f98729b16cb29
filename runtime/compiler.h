#pragma once
// Moved to arch/compiler.h; this forward stays only until the branches in flight have
// taken the new path.
#include "arch/compiler.h"
