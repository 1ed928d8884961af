/*
 * The INA226 model at host speed, on a clock of its own: reset, conversion
 * cycles and averaging, CVRF, calibration, current and power rounding, and
 * register access as the bus sees them. Both boards run this same model,
 * so this covers the FUSE board and the kernel board at once.
 */
#include "ina226_core.h"

#include <stdio.h>

static int failures;

#define CHECK_EQ(got, want)                                                              \
	do {                                                                             \
		long long g_ = (long long)(got), w_ = (long long)(want);                \
		if (g_ != w_) {                                                          \
			printf("%s:%d: %s is %lld (0x%llx), not %lld (0x%llx)\n", __FILE__, \
			       __LINE__, #got, g_, g_, w_, w_);                           \
			failures++;                                                      \
		}                                                                        \
	} while (0)

#define US 1000LL
#define MS 1000000LL

/* Inputs: a constant, and a ramp of 8 LSB per microsecond from 0. */
static s32 constant(const void *ctx, s64 t_ns)
{
	(void)t_ns;
	return *(const s32 *)ctx;
}

static s32 ramp(const void *ctx, s64 t_ns)
{
	(void)ctx;
	return (s32)(t_ns / 125);
}

static s32 level;
static const struct ina226_input at_level = { constant, &level };
static const struct ina226_input on_ramp = { ramp, 0 };

/* Register access through the bus, as a client does it. */
static void wr(struct ina226_chip *c, const struct ina226_input *in, u8 reg, u16 v, s64 t)
{
	u8 msg[3] = { reg, (u8)(v >> 8), (u8)v };

	ina226_bus_write(c, in, msg, 3, t);
}

static u16 rd(struct ina226_chip *c, const struct ina226_input *in, u8 reg, s64 t)
{
	u8 buf[2];

	ina226_bus_write(c, in, &reg, 1, t);
	ina226_bus_read(c, in, buf, 2, t);
	return (u16)(buf[0] << 8 | buf[1]);
}

static void test_power_on_and_reset(void)
{
	static const u8 regs[] = { 0, 1, 2, 3, 4, 5, 6, 7, 0xFE, 0xFF, 0x08, 0x80 };
	static const u16 want[] = { 0x4127, 0, 0, 0, 0, 0, 0, 0, 0x5449, 0x2260, 0, 0 };
	struct ina226_chip c;
	unsigned i;

	level = 77;
	ina226_power_on(&c, 0);
	for (i = 0; i < sizeof(regs); i++)
		CHECK_EQ(rd(&c, &at_level, regs[i], 1 * MS), want[i]);
	/* The first cycle (1.1 ms + 1.1 ms) loads the inputs. */
	CHECK_EQ(rd(&c, &at_level, 1, 2200 * US - 1), 0);
	CHECK_EQ(rd(&c, &at_level, 1, 2200 * US), 77);
	CHECK_EQ(rd(&c, &at_level, 2, 2200 * US), 0x0FA0);
	/* A reset through bit 15 restores every register and restarts. */
	wr(&c, &at_level, 5, 0x1000, 3 * MS);
	wr(&c, &at_level, 7, 0x5555, 3 * MS);
	wr(&c, &at_level, 0, 0x8000, 4 * MS);
	CHECK_EQ(rd(&c, &at_level, 0, 4 * MS), 0x4127);
	CHECK_EQ(rd(&c, &at_level, 5, 4 * MS), 0);
	CHECK_EQ(rd(&c, &at_level, 7, 4 * MS), 0);
	CHECK_EQ(rd(&c, &at_level, 1, 6200 * US - 1), 0);
	CHECK_EQ(rd(&c, &at_level, 1, 6200 * US), 77);
}

static void test_cycle_times(void)
{
	static const struct {
		u16 config;
		s64 ns;
	} cases[] = {
		{ 0x4127, 2200 * US },				/* 1 x (1.1 + 1.1) ms */
		{ 0x4000 | 1 << 9 | 5, 4 * 140 * US },		/* 4 x 140 us, shunt only */
		{ 0x4000 | 7 << 6 | 6, 8244 * US },		/* bus only */
		{ 0x4000 | 7 << 9 | 7 << 6 | 7 << 3 | 7, 1024 * 2 * 8244 * US },
		{ 0x4120, 0 }, { 0x4124, 0 },			/* power-down */
	};
	unsigned i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		CHECK_EQ(ina226_cycle_ns(cases[i].config), cases[i].ns);
}

static void test_cycles_and_averaging(void)
{
	struct ina226_chip c;
	s64 t;

	ina226_power_on(&c, 0);
	/*
	 * 4 averages of 140 us shunt and 140 us bus conversions: on a ramp the
	 * result is the ramp at the mean of the four shunt windows' middles,
	 * (70 + 350 + 630 + 910) / 4 = 490 us after the cycle's start.
	 */
	wr(&c, &on_ramp, 0, 0x4000 | 1 << 9 | 7, 0);
	CHECK_EQ(rd(&c, &on_ramp, 1, 1120 * US - 1), 0);
	CHECK_EQ(rd(&c, &on_ramp, 1, 1120 * US), 490 * 8);
	/* The value holds until the next cycle ends, then the next one. */
	CHECK_EQ(rd(&c, &on_ramp, 1, 2240 * US - 1), 490 * 8);
	CHECK_EQ(rd(&c, &on_ramp, 1, 2240 * US), (1120 + 490) * 8);
	/* A read after two more shows the latest cycle completed. */
	t = 3 * 1120 * US + 5;
	CHECK_EQ(rd(&c, &on_ramp, 1, t), (2240 + 490) * 8);
	/* Shunt only: the bus register keeps what it had. */
	wr(&c, &at_level, 0, 0x4000 | 5, t);
	CHECK_EQ(rd(&c, &at_level, 2, t + 140 * US), 0x0FA0);
}

static void test_triggered_and_power_down(void)
{
	struct ina226_chip c;

	ina226_power_on(&c, 0);
	level = 10;
	wr(&c, &at_level, 0, 0x4123, 0);		/* one cycle of 2.2 ms */
	CHECK_EQ(rd(&c, &at_level, 1, 3 * MS), 10);
	level = 20;
	CHECK_EQ(rd(&c, &at_level, 1, 50 * MS), 10);	/* no second cycle */
	wr(&c, &at_level, 0, 0x4123, 50 * MS);	/* another trigger */
	CHECK_EQ(rd(&c, &at_level, 1, 53 * MS), 20);
	level = 30;
	wr(&c, &at_level, 0, 0x4120, 60 * MS);	/* power-down keeps every result */
	CHECK_EQ(rd(&c, &at_level, 1, 90 * MS), 20);
	CHECK_EQ(ina226_cycles_done(&c, 90 * MS), 0);
}

static void test_conversion_ready_flag(void)
{
	struct ina226_chip c;

	ina226_power_on(&c, 0);
	CHECK_EQ(rd(&c, &at_level, 6, 2 * MS), 0);
	CHECK_EQ(ina226_reg(&c, &at_level, 6, 3 * MS), 0x0008);	/* a peek clears nothing */
	wr(&c, &at_level, 6, 0x0400, 3 * MS);		/* a write leaves the flags */
	CHECK_EQ(rd(&c, &at_level, 6, 3 * MS), 0x0408);
	CHECK_EQ(rd(&c, &at_level, 6, 3 * MS), 0x0400);	/* the read cleared it */
	CHECK_EQ(rd(&c, &at_level, 6, 5 * MS), 0x0408);	/* the next cycle sets it */
	wr(&c, &at_level, 0, 0x4127, 6 * MS);
	CHECK_EQ(rd(&c, &at_level, 6, 6 * MS), 0x0400);	/* a configuration write clears it */
}

static void test_power_down_keeps_the_flag(void)
{
	unsigned mode;

	/* A configuration write clears CVRF unless it selects power-down. */
	for (mode = 0; mode < 8; mode++) {
		struct ina226_chip c;
		u16 kept = mode == 0 || mode == 4 ? 0x0008 : 0;

		ina226_power_on(&c, 0);
		CHECK_EQ(ina226_reg(&c, &at_level, 6, 3 * MS), 0x0008);
		wr(&c, &at_level, 0, (u16)(0x4120 | mode), 3 * MS);
		CHECK_EQ(rd(&c, &at_level, 6, 3 * MS), kept);
		CHECK_EQ(rd(&c, &at_level, 6, 3 * MS), 0);	/* and the read clears it */
	}
}

/* Every result register of the chip at t_ns, as one read each. */
static void results(struct ina226_chip *c, s64 t_ns, u16 out[4])
{
	u8 reg;

	for (reg = 1; reg <= 4; reg++)
		out[reg - 1] = rd(c, &at_level, reg, t_ns);
}

/* A chip on a constant input from 0, Current in shunt LSBs. */
static void calibrated(struct ina226_chip *c, s32 input)
{
	level = input;
	ina226_power_on(c, 0);
	wr(c, &at_level, 5, 2048, 0);
	wr(c, &at_level, 0, 0x4127, 0);
}

static void test_a_cycle_keeps_the_input_it_saw(void)
{
	/*
	 * Continuous at reset, 1.1 ms shunt then 1.1 ms bus: cycle 4 runs
	 * from 8.8 ms, its shunt points 68.75 us apart from 8.869 ms.
	 */
	static const struct {
		s64 change_ns[2];	/* input 100, then 500, then 900 */
		u16 cycle4, cycle5;
	} cases[] = {
		{ { 10 * MS, 0 }, 100, 500 },		/* after cycle 4's shunt conversion */
		{ { 9350 * US, 0 }, 300, 500 },		/* half-way through it */
		{ { 9 * MS, 9350 * US }, 650, 900 },	/* 1 point of 100, 3 of 500, 4 of 900 */
		{ { 8 * MS, 0 }, 500, 500 },		/* before cycle 4 began */
	};
	unsigned i, j;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct ina226_chip c;
		u16 r[4];

		calibrated(&c, 100);
		/* Nothing reads the chip until the input changes. */
		for (j = 0; j < 2 && cases[i].change_ns[j]; j++) {
			ina226_input_changing(&c, &at_level, cases[i].change_ns[j]);
			level += 400;
		}
		results(&c, 11 * MS - 1, r);	/* cycle 3 sampled before any change */
		CHECK_EQ(r[0], 100);
		results(&c, 11 * MS, r);
		CHECK_EQ(r[0], cases[i].cycle4);
		/* Current and Power come from the same cycle's shunt. */
		CHECK_EQ(r[3], cases[i].cycle4);
		CHECK_EQ(r[2], cases[i].cycle4 * 0x0FA0 / 20000);
		results(&c, 13200 * US, r);
		CHECK_EQ(r[0], cases[i].cycle5);
	}
}

static void test_raw_shunt_loads_with_its_cycle(void)
{
	struct ina226_chip c;
	u16 r[4];

	calibrated(&c, 100);
	results(&c, 3 * MS, r);
	CHECK_EQ(r[0], 100);
	/*
	 * The control holds the input at 700 from 3.5 ms, after cycle 1's
	 * shunt conversion: that cycle still loads 100, the next one 700.
	 */
	ina226_set_raw(&c, &at_level, 1, 700, 3500 * US);
	level = 700;
	results(&c, 4400 * US - 1, r);
	CHECK_EQ(r[0], 100);
	results(&c, 4400 * US, r);
	CHECK_EQ(r[0], 100);
	CHECK_EQ(r[3], 100);
	CHECK_EQ(r[2], 100 * 0x0FA0 / 20000);
	results(&c, 6600 * US, r);
	CHECK_EQ(r[0], 700);
	CHECK_EQ(r[3], 700);
	CHECK_EQ(r[2], 700 * 0x0FA0 / 20000);
}

static void test_bus_register_bit_15_is_zero(void)
{
	static const u16 cases[][2] = {
		{ 0x1234, 0x1234 }, { 0x7FFF, 0x7FFF }, { 0x8000, 0x7FFF }, { 0xFFFF, 0x7FFF },
	};
	unsigned i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct ina226_chip c;

		ina226_power_on(&c, 0);
		ina226_set_raw(&c, &at_level, 2, cases[i][0], 0);
		CHECK_EQ(rd(&c, &at_level, 2, 0), cases[i][1]);
		CHECK_EQ(rd(&c, &at_level, 2, 10 * MS), cases[i][1]);	/* converted */
	}
}

static void test_current_and_power(void)
{
	static const struct {
		s32 shunt;
		u16 cal, bus;
		s16 current;
		u16 power;
	} cases[] = {
		{ 400, 2048, 4000, 400, 80 },		/* Current * Bus / 20000 */
		{ -400, 2048, 4000, -400, 80 },		/* power of either direction */
		{ 3, 1024, 0x7FFF, 2, 3 },		/* 1.5 rounds away from zero */
		{ -3, 1024, 0x7FFF, -2, 3 },
		{ 1, 1023, 4000, 0, 0 },		/* 0.4995 rounds to 0 */
		{ 999, 0, 4000, 0, 0 },			/* uncalibrated */
		{ 32767, 4096, 100, 32767, 163 },	/* Current saturates */
		{ -40000, 2048, 100, -32768, 163 },	/* and so does the ADC */
		{ 1234, 0x7FFF, 0x7FFF, 19743, 32345 },
	};
	unsigned i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct ina226_chip c;

		level = cases[i].shunt;
		ina226_power_on(&c, 0);
		ina226_set_raw(&c, &at_level, 2, cases[i].bus, 0);
		wr(&c, &at_level, 5, cases[i].cal, 0);
		wr(&c, &at_level, 0, 0x4127, 0);
		CHECK_EQ((s16)rd(&c, &at_level, 4, 2200 * US), cases[i].current);
		CHECK_EQ(rd(&c, &at_level, 3, 2200 * US), cases[i].power);
		CHECK_EQ(rd(&c, &at_level, 2, 2200 * US), cases[i].bus);
	}
}

static void test_register_access(void)
{
	struct ina226_chip c;
	u8 buf[5];
	static const u8 odd[] = { 0x07, 0x12, 0x34, 0x56 };

	level = 0;
	ina226_power_on(&c, 0);
	wr(&c, &at_level, 0, 0x0FFF, 0);		/* bits 14-12 read 100b */
	CHECK_EQ(rd(&c, &at_level, 0, 0), 0x4FFF);
	wr(&c, &at_level, 5, 0xFFFF, 0);		/* bit 15 unused */
	CHECK_EQ(rd(&c, &at_level, 5, 0), 0x7FFF);
	wr(&c, &at_level, 6, 0xFFFF, 0);		/* flags are the chip's */
	CHECK_EQ(rd(&c, &at_level, 6, 0), 0xFC03);
	wr(&c, &at_level, 1, 0x1234, 0);		/* read-only: ignored */
	wr(&c, &at_level, 0xFE, 0x1234, 0);
	CHECK_EQ(rd(&c, &at_level, 0xFE, 0), 0x5449);
	wr(&c, &at_level, 0x10, 0x1234, 0);		/* nothing there */
	CHECK_EQ(rd(&c, &at_level, 0x10, 0), 0);
	/* An odd last byte is dropped; the pointer does not advance. */
	ina226_bus_write(&c, &at_level, odd, sizeof(odd), 0);
	CHECK_EQ(c.pointer, 7);
	ina226_bus_read(&c, &at_level, buf, 5, 0);
	CHECK_EQ(buf[0] << 8 | buf[1], 0x1234);
	CHECK_EQ(buf[2] << 8 | buf[3], 0x1234);
	CHECK_EQ(buf[4], 0x12);
	ina226_bus_read(&c, &at_level, buf, 1, 0);	/* one byte: the MSB */
	CHECK_EQ(buf[0], 0x12);
	/* Raw control: Current and Power pinned until a reset. */
	ina226_set_raw(&c, &at_level, 4, 0x1234, 0);
	ina226_set_raw(&c, &at_level, 3, 0x0042, 0);
	wr(&c, &at_level, 0, 0x4127, 0);
	CHECK_EQ(rd(&c, &at_level, 4, 10 * MS), 0x1234);
	CHECK_EQ(rd(&c, &at_level, 3, 10 * MS), 0x0042);
	wr(&c, &at_level, 0, 0x8000, 10 * MS);
	CHECK_EQ(rd(&c, &at_level, 4, 10 * MS), 0);
}

int main(void)
{
	test_power_on_and_reset();
	test_cycle_times();
	test_cycles_and_averaging();
	test_triggered_and_power_down();
	test_conversion_ready_flag();
	test_power_down_keeps_the_flag();
	test_a_cycle_keeps_the_input_it_saw();
	test_raw_shunt_loads_with_its_cycle();
	test_bus_register_bit_15_is_zero();
	test_current_and_power();
	test_register_access();
	if (failures) {
		printf("%d check(s) failed\n", failures);
		return 1;
	}
	printf("ina226 model: all checks passed\n");
	return 0;
}
