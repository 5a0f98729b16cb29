// The code-heavy variant: the same bulk-data segment, holding the data make_code_blob.py
// collected (its facts header comes first on this object's include path).
#include "blob.S"
