/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * Fixed-width types for the chip models, which are built into the kernel
 * board's module and into the FUSE board's daemon alike: the kernel's own
 * types there, the same names over <stdint.h> here (both headers are part
 * of a freestanding C implementation, so nothing of a C library is used).
 */
#ifndef CHIP_TYPES_H
#define CHIP_TYPES_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
#endif

#endif /* CHIP_TYPES_H */
