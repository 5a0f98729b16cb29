#pragma once
// The identity map of the boot-loader road. setup_identity_page_tables, called by
// head_relocated, is declared in unpack/head_calls.h.

#include "unpack/head_calls.h"
