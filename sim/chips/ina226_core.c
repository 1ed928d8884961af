// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * The INA226 model; its registers, cycles and bus protocol are described in
 * ina226_core.h. Integer arithmetic only, and 64-bit divisions only where
 * both board kernels (x86_64, arm64) do them natively.
 */
#include "ina226_core.h"

#define CONFIG_RESET 0x4127
#define CONFIG_FIXED 0x4000	/* bits 14-12 read 100b */
#define MASK_WRITABLE 0xFC03
#define MASK_FLAGS 0x001C
#define CVRF 0x0008
#define RAIL_AT_POWER_ON 0x0FA0	/* 5.000 V */
#define BUS_FULL_SCALE 0x7FFF	/* 40.96 V: bit 15 is always 0 */

static const s64 conv_us[8] = { 140, 204, 332, 588, 1100, 2116, 4156, 8244 };
static const s64 averages_of[8] = { 1, 4, 16, 64, 128, 256, 512, 1024 };

/*
 * Points of the input sampled per conversion: fewer with many averages, so
 * that a cycle costs at most about MAX_POINTS evaluations.
 */
#define POINTS_PER_CONV 8
#define MAX_POINTS 8192

static s16 clamp16(s64 v)
{
	return v < -32768 ? -32768 : v > 32767 ? 32767 : (s16)v;
}

/* a / b rounded half away from zero (b > 0). */
static s64 div_round(s64 a, s64 b)
{
	s64 q = ((a < 0 ? -a : a) * 2 + b) / (2 * b);

	return a < 0 ? -q : q;
}

static bool continuous(u16 config)
{
	return (config & 7) >= 5;
}

static s64 shunt_ns(u16 config)
{
	return config & 1 ? conv_us[(config >> 3) & 7] * 1000 : 0;
}

static s64 bus_ns(u16 config)
{
	return config & 2 ? conv_us[(config >> 6) & 7] * 1000 : 0;
}

static s64 averages(u16 config)
{
	return averages_of[(config >> 9) & 7];
}

static s64 points_per_conv(u16 config)
{
	s64 per = MAX_POINTS / averages(config);

	return per < 1 ? 1 : per > POINTS_PER_CONV ? POINTS_PER_CONV : per;
}

static s64 points_per_cycle(u16 config)
{
	return averages(config) * points_per_conv(config);
}

static bool powered_down(u16 config)
{
	return (config & 3) == 0;	/* modes 0 and 4 */
}

s64 ina226_cycle_ns(u16 config)
{
	return averages(config) * (shunt_ns(config) + bus_ns(config));
}

u64 ina226_cycles_done(const struct ina226_chip *chip, s64 t_ns)
{
	s64 cycle = ina226_cycle_ns(chip->config);
	u64 n;

	if (cycle == 0 || t_ns < chip->origin_ns)
		return 0;
	n = (u64)((t_ns - chip->origin_ns) / cycle);
	return continuous(chip->config) || n < 1 ? n : 1;
}

/* Point p of cycle k's shunt conversions: conversion p / per, in its middle. */
static s64 point_ns(const struct ina226_chip *chip, u64 k, s64 p)
{
	u16 cfg = chip->config;
	s64 sh = shunt_ns(cfg), per = points_per_conv(cfg);
	s64 start = chip->origin_ns + (s64)k * ina226_cycle_ns(cfg);

	return start + p / per * (sh + bus_ns(cfg)) + (2 * (p % per) + 1) * sh / (2 * per);
}

static s64 sample(const struct ina226_input *in, s64 t_ns)
{
	return clamp16(in->shunt_at(in->ctx, t_ns));
}

void ina226_cycle(const struct ina226_chip *chip, const struct ina226_input *in, u64 k,
		  struct ina226_conversion *c)
{
	u16 cfg = chip->config;
	s64 points = points_per_cycle(cfg);
	s64 sum = 0, p = 0;

	c->end_ns = chip->origin_ns + (s64)(k + 1) * ina226_cycle_ns(cfg);
	if (shunt_ns(cfg)) {
		if (chip->partial && chip->partial_cycle == k) {
			p = chip->partial_points;
			sum = chip->partial_sum;
		}
		for (; p < points; p++)
			sum += sample(in, point_ns(chip, k, p));
		c->shunt = (u16)clamp16(div_round(sum, points));
	}
	if (bus_ns(cfg))
		c->bus = chip->bus_input;
	if (!chip->current_pinned)
		c->curr = (u16)clamp16(div_round((s64)(s16)c->shunt * chip->calibration, 2048));
	if (!chip->power_pinned) {
		s64 curr = (s16)c->curr;
		s64 power = (curr < 0 ? -curr : curr) * c->bus / 20000;

		c->power = power > 0xFFFF ? 0xFFFF : (u16)power;
	}
}

/*
 * A new sequence of cycles from now on (configuration written, or reset).
 * A power-down selection keeps CVRF, for its results stay readable.
 */
static void restart(struct ina226_chip *chip, s64 now_ns)
{
	chip->origin_ns = now_ns;
	chip->cycles_seen = 0;
	chip->partial = false;
	if (!powered_down(chip->config))
		chip->mask_enable &= (u16)~CVRF;
}

void ina226_reset(struct ina226_chip *chip, s64 now_ns)
{
	chip->config = CONFIG_RESET;
	chip->calibration = 0;
	chip->mask_enable = 0;	/* CVRF too */
	chip->alert_limit = 0;
	chip->power_pinned = false;
	chip->current_pinned = false;
	chip->pointer = 0;
	chip->out.shunt = 0;
	chip->out.bus = 0;
	chip->out.curr = 0;
	chip->out.power = 0;
	chip->out.end_ns = now_ns;
	restart(chip, now_ns);
}

void ina226_power_on(struct ina226_chip *chip, s64 now_ns)
{
	chip->bus_input = RAIL_AT_POWER_ON;
	ina226_reset(chip, now_ns);
}

void ina226_advance(struct ina226_chip *chip, const struct ina226_input *in, s64 now_ns)
{
	u64 n = ina226_cycles_done(chip, now_ns);

	if (n <= chip->cycles_seen)
		return;
	ina226_cycle(chip, in, n - 1, &chip->out);
	chip->cycles_seen = n;
	chip->mask_enable |= CVRF;
}

void ina226_input_changing(struct ina226_chip *chip, const struct ina226_input *old,
			   s64 now_ns)
{
	u16 cfg = chip->config;
	s64 points = points_per_cycle(cfg), p = 0, sum = 0, t;
	u64 k;

	ina226_advance(chip, old, now_ns);
	if (!shunt_ns(cfg) || now_ns < chip->origin_ns)
		return;
	k = ina226_cycles_done(chip, now_ns);	/* the cycle in progress */
	if (!continuous(cfg) && k > 0)
		return;		/* a triggered cycle done: none in progress */
	if (chip->partial && chip->partial_cycle == k) {
		p = chip->partial_points;
		sum = chip->partial_sum;
	}
	for (; p < points; p++) {
		t = point_ns(chip, k, p);
		if (t >= now_ns)
			break;
		sum += sample(old, t);
	}
	chip->partial = true;
	chip->partial_cycle = k;
	chip->partial_points = (u32)p;
	chip->partial_sum = sum;
}

u16 ina226_reg(struct ina226_chip *chip, const struct ina226_input *in, u8 reg, s64 now_ns)
{
	ina226_advance(chip, in, now_ns);
	switch (reg) {
	case 0x00:
		return chip->config;
	case 0x01:
		return chip->out.shunt;
	case 0x02:
		return chip->out.bus;
	case 0x03:
		return chip->out.power;
	case 0x04:
		return chip->out.curr;
	case 0x05:
		return chip->calibration;
	case 0x06:
		return chip->mask_enable;
	case 0x07:
		return chip->alert_limit;
	case 0xFE:
		return 0x5449;
	case 0xFF:
		return 0x2260;
	default:
		return 0;
	}
}

void ina226_set_raw(struct ina226_chip *chip, const struct ina226_input *in, u8 reg, u16 value,
		    s64 now_ns)
{
	ina226_advance(chip, in, now_ns);
	switch (reg) {
	case 0x00:
		chip->config = value;
		restart(chip, now_ns);
		break;
	case 0x01:
		ina226_input_changing(chip, in, now_ns);
		break;
	case 0x02:
		chip->bus_input = value > BUS_FULL_SCALE ? BUS_FULL_SCALE : value;
		chip->out.bus = chip->bus_input;
		break;
	case 0x03:
		chip->power_pinned = true;
		chip->out.power = value;
		break;
	case 0x04:
		chip->current_pinned = true;
		chip->out.curr = value;
		break;
	case 0x05:
		chip->calibration = value;
		break;
	case 0x06:
		chip->mask_enable = value;
		break;
	case 0x07:
		chip->alert_limit = value;
		break;
	default:
		break;	/* identification and unimplemented registers are fixed */
	}
}

/* A register write as the chip's bus logic performs it. */
static void write_register(struct ina226_chip *chip, u16 value, s64 now_ns)
{
	switch (chip->pointer) {
	case 0x00:
		if (value & 0x8000) {
			ina226_reset(chip, now_ns);
			return;
		}
		chip->config = (value & 0x0FFF) | CONFIG_FIXED;
		restart(chip, now_ns);
		break;
	case 0x05:
		chip->calibration = value & 0x7FFF;
		break;
	case 0x06:
		chip->mask_enable = (value & MASK_WRITABLE) | (chip->mask_enable & MASK_FLAGS);
		break;
	case 0x07:
		chip->alert_limit = value;
		break;
	default:
		break;	/* read-only or unimplemented: acknowledged, ignored */
	}
}

void ina226_bus_write(struct ina226_chip *chip, const struct ina226_input *in, const u8 *buf,
		      u32 len, s64 now_ns)
{
	u32 i;

	if (len == 0)
		return;
	ina226_advance(chip, in, now_ns);
	chip->pointer = buf[0];
	for (i = 1; i + 1 < len; i += 2)
		write_register(chip, (u16)(buf[i] << 8 | buf[i + 1]), now_ns);
}

void ina226_bus_read(struct ina226_chip *chip, const struct ina226_input *in, u8 *buf, u32 len,
		     s64 now_ns)
{
	u16 v = ina226_reg(chip, in, chip->pointer, now_ns);
	u32 i;

	for (i = 0; i < len; i++)
		buf[i] = i % 2 == 0 ? (u8)(v >> 8) : (u8)(v & 0xFF);
	if (chip->pointer == 0x06 && len > 0)
		chip->mask_enable &= (u16)~CVRF;	/* reading Mask/Enable clears the flag */
}
