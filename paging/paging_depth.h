#pragma once
// The paging-depth decision of the boot-loader road. choose_paging_depth, called by
// head_entry64, is declared in unpack/head_calls.h.

#include "unpack/head_calls.h"
