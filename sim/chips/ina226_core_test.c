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
	test_current_and_power();
	test_register_access();
	if (failures) {
		printf("%d check(s) failed\n", failures);
		return 1;
	}
	printf("ina226 model: all checks passed\n");
	return 0;
}
