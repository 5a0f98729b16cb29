/* Takes the place of common/zstd_deps.h in the copy of the zstd library the project
 * builds: the library's own seam for builds without a C library. Both builds of zstd (the
 * image's and the host's for the unit tests) use it; only the image build sees the
 * project's minimal limits.h and string.h beside it. */

#ifndef ZSTD_DEPS_COMMON
#define ZSTD_DEPS_COMMON

/* Quoted, so that this folder's own versions are found when the header is compiled alone
 * (the header check); in the library's tree the include path decides. */
#include "limits.h"
#include "string.h"
#include <stddef.h>

/* The image is compiled -ffreestanding, which would make every fixed-size copy a call;
 * the builtins expand those inline and call the image's memcpy, memmove and memset for
 * the rest. */
#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))

#endif /* ZSTD_DEPS_COMMON */

/* The unpacker gives the library a static context in a workspace of its own, so the
 * library never needs to allocate: a request for memory fails. */
#ifdef ZSTD_DEPS_NEED_MALLOC
#ifndef ZSTD_DEPS_MALLOC
#define ZSTD_DEPS_MALLOC

#define ZSTD_malloc(s) ((void)(s), (void *)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void *)0)
#define ZSTD_free(p) ((void)(p))

#endif /* ZSTD_DEPS_MALLOC */
#endif /* ZSTD_DEPS_NEED_MALLOC */

#ifdef ZSTD_DEPS_NEED_MATH64
#ifndef ZSTD_DEPS_MATH64
#define ZSTD_DEPS_MATH64

#define ZSTD_div64(dividend, divisor) ((dividend) / (divisor))

#endif /* ZSTD_DEPS_MATH64 */
#endif /* ZSTD_DEPS_NEED_MATH64 */

/* Asked for only by debug builds of the library (DEBUGLEVEL >= 1). */
#ifdef ZSTD_DEPS_NEED_ASSERT
#ifndef ZSTD_DEPS_ASSERT
#define ZSTD_DEPS_ASSERT

#ifdef BOOT_IMAGE
#define assert(condition) ((void)0)
#else
#include <assert.h>
#endif

#endif /* ZSTD_DEPS_ASSERT */
#endif /* ZSTD_DEPS_NEED_ASSERT */

#ifdef ZSTD_DEPS_NEED_IO
#ifndef ZSTD_DEPS_IO
#define ZSTD_DEPS_IO

#ifdef BOOT_IMAGE
#define ZSTD_DEBUG_PRINT(...) ((void)0)
#else
#include <stdio.h>
#define ZSTD_DEBUG_PRINT(...) fprintf(stderr, __VA_ARGS__)
#endif

#endif /* ZSTD_DEPS_IO */
#endif /* ZSTD_DEPS_NEED_IO */

#ifdef ZSTD_DEPS_NEED_STDINT
#ifndef ZSTD_DEPS_STDINT
#define ZSTD_DEPS_STDINT

#include <stdint.h>

#endif /* ZSTD_DEPS_STDINT */
#endif /* ZSTD_DEPS_NEED_STDINT */
