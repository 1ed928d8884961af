/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * A TI INA226 current/power monitor (datasheet SBOS547) as an I2C slave:
 * registers, conversion cycles, flags and bus protocol, in integer-only
 * freestanding C, so that the FUSE board's daemon and the kernel board's
 * module run the same chip. The shunt input is the caller's (a waveform),
 * asked for through struct ina226_input at the moments the ADC samples it.
 *
 * Registers (16 bits, MSB first on the bus):
 *   00h Configuration  rw, reset 0x4127; bit 15 set in a write resets every
 *                      register; bits 14-12 always read 100b.
 *   01h Shunt voltage  ro, signed, 2.5 uV/LSB.
 *   02h Bus voltage    ro, 1.25 mV/LSB, bit 15 always 0 (full scale 0x7FFF;
 *                      the rail is 5.000 V at power-on).
 *   03h Power          ro, Current * Bus / 20000 (25 * Current_LSB per LSB).
 *   04h Current        ro, signed, Shunt * Calibration / 2048, rounded to
 *                      the nearest LSB.
 *   05h Calibration    rw, reset 0; bit 15 is not used and reads 0.
 *   06h Mask/Enable    rw in bits 15-10, 1 and 0; bits 4-2 are flags that a
 *                      write leaves as they are.
 *   07h Alert limit    rw (no alert function is modelled).
 *   FEh Manufacturer   0x5449 ("TI").   FFh Die ID 0x2260.
 *   Any other pointer value is taken and acknowledged; that register reads
 *   0x0000 and ignores writes.
 *
 * Conversions: registers 01h-04h load together, once per conversion cycle,
 * at its end. A cycle is AVG (bits 11-9: 1, 4, 16, ... 1024) repeats of a
 * shunt conversion (VSHCT, bits 5-3) followed by a bus conversion (VBUSCT,
 * bits 8-6), each 140, 204, 332, 588, 1100, 2116, 4156 or 8244 us; a mode
 * (bits 2-0) that measures one input skips the other's conversion and
 * leaves its register as it was. The shunt result is the average of the
 * input over the cycle's own shunt conversions (8 points each, fewer with
 * many averages), each point as the input was at its moment: an input
 * changed part-way (ina226_input_changing) counts as it was for the points
 * before the change. Current and Power follow with the calibration of the
 * cycle's end. Continuous modes (5, 6, 7) run cycle after cycle from
 * the configuration write (or reset); triggered modes (1, 2, 3) run one
 * cycle per write; power-down (0, 4) runs none and every register keeps
 * its value.
 *
 * CVRF (Mask/Enable bit 3) sets when a cycle completes; it clears when
 * Mask/Enable is read and when the configuration is written with a mode
 * other than power-down.
 *
 * Bus protocol:
 *   write: the first byte sets the register pointer; the bytes after it are
 *          taken in pairs (MSB, LSB), each pair a write of the pointed
 *          register (no auto-increment); an odd last byte is dropped. A
 *          1-byte write only moves the pointer; writes to read-only
 *          registers are acknowledged and ignored.
 *   read:  returns the pointed register, MSB then LSB, repeated for reads
 *          longer than two bytes (the pointer does not advance); a 1-byte
 *          read gets the MSB only.
 *
 * Times are CLOCK_REALTIME nanoseconds; every call takes the moment it acts
 * at, and a chip's calls come in time order from one thread at a time (the
 * callers hold their bus's lock).
 */
#ifndef INA226_CORE_H
#define INA226_CORE_H

#include "chip_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shunt ADC's input at t_ns in register LSBs (clamped to 16 bits). */
struct ina226_input {
	s32 (*shunt_at)(const void *ctx, s64 t_ns);
	const void *ctx;
};

/* One completed conversion cycle: when it ended and what it left. */
struct ina226_conversion {
	s64 end_ns;
	u16 shunt, bus, curr, power;	/* registers 01h, 02h, 04h, 03h */
};

struct ina226_chip {
	u16 config, calibration, mask_enable, alert_limit;
	u16 bus_input;		/* the rail: an input, kept across resets */
	bool power_pinned, current_pinned;
	u8 pointer;
	struct ina226_conversion out;	/* 01h-04h as the last cycle left them */
	s64 origin_ns;		/* when the running sequence of cycles began */
	u64 cycles_seen;	/* cycles of that sequence already loaded */
	/*
	 * The shunt points of cycle partial_cycle sampled before the input
	 * last changed, kept so that the cycle averages what it saw.
	 */
	bool partial;
	u64 partial_cycle;
	u32 partial_points;
	s64 partial_sum;
};

/* Power-on at now_ns: the rail at 5.000 V and every register reset. */
void ina226_power_on(struct ina226_chip *chip, s64 now_ns);
/* A reset (bit 15, or the control's): registers, not the inputs. */
void ina226_reset(struct ina226_chip *chip, s64 now_ns);
/* Loads the latest cycle completed by now_ns; every access does it first. */
void ina226_advance(struct ina226_chip *chip, const struct ina226_input *in, s64 now_ns);
/* A register as a read at now_ns returns it (clears nothing). */
u16 ina226_reg(struct ina226_chip *chip, const struct ina226_input *in, u8 reg, s64 now_ns);
/*
 * To be called just before the caller changes the shunt input at now_ns,
 * with the input as it was: cycles completed by then are loaded from it,
 * and what the cycle in progress sampled of it stays in that cycle.
 */
void ina226_input_changing(struct ina226_chip *chip, const struct ina226_input *old,
			   s64 now_ns);
/*
 * A register's raw content, for the board's control: 00h and 05h-07h as
 * given (no masking, no reset); 01h is the shunt input, which the caller
 * owns: this does ina226_input_changing, the caller then sets its input to
 * the constant, and the register follows at the end of a cycle, with
 * Current and Power; 02h sets the rail (saturated at the bus ADC's full
 * scale) and loads the register at once; 03h and 04h pin Power and Current
 * to the value until a reset.
 */
void ina226_set_raw(struct ina226_chip *chip, const struct ina226_input *in, u8 reg, u16 value,
		    s64 now_ns);
/* The cycle time of a configuration in ns, 0 in power-down. */
s64 ina226_cycle_ns(u16 config);
/* Cycles of the running sequence complete by t_ns. */
u64 ina226_cycles_done(const struct ina226_chip *chip, s64 t_ns);
/*
 * Cycle k of the running sequence, from the inputs and calibration as they
 * are now; registers the mode does not measure keep their values in *c,
 * which holds the cycle before (or the loaded registers) on entry.
 */
void ina226_cycle(const struct ina226_chip *chip, const struct ina226_input *in, u64 k,
		  struct ina226_conversion *c);
/* One write message (pointer, then data) and one read message. */
void ina226_bus_write(struct ina226_chip *chip, const struct ina226_input *in, const u8 *buf,
		      u32 len, s64 now_ns);
void ina226_bus_read(struct ina226_chip *chip, const struct ina226_input *in, u8 *buf, u32 len,
		     s64 now_ns);

#ifdef __cplusplus
}
#endif

#endif /* INA226_CORE_H */
