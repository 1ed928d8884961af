// SPDX-License-Identifier: GPL-2.0
/*
 * The board's two I2C buses for a board kernel in a virtual machine: numbered
 * adapters 3 and 5 whose master_xfer plays the chips' side of each message,
 * so that i2c-dev, the I2C core and the at24 driver above them are the
 * kernel's own.
 *
 * Bus 3 carries INA226 power monitors (0x40 unless the ina226= parameter
 * says otherwise), each the chip model of ina226_core.c with a table of
 * points as its shunt input; bus 5 carries an AT24C02 at 0x50, bound to the at24
 * driver with the chip's 8-byte page as a device tree gives it ("pagesize";
 * without it at24 writes one byte per message). A message to an address
 * nobody answers ends the transfer with -ENXIO, as bus drivers report a NAK
 * (unless I2C_M_IGNORE_NAK).
 *
 * As on the board's rk3x controller, only an address's low seven bits go on
 * the wire (a 10-bit request reaches the 7-bit address below it), and a
 * transfer takes its bits' time at 400 kHz (a register read about 120 us).
 * The AT24C02 does not acknowledge its address for the 5 ms write cycle
 * after a page write, so at24's own retries wait it out.
 *
 * at24 times those retries in jiffies. In a TCG guest the jiffies stand
 * still while the host keeps the timekeeping CPU's vCPU off, then leap ahead
 * by every tick missed, while ktime_get_ns() (the clocksource, read by
 * whichever CPU asks) never stops: a leap soon after a page write would
 * spend at24's whole 25 ms in what is 5 ms of the chip's. So the write
 * cycle also ends once the jiffies have gone on for longer than it lasts,
 * as a real chip's would have in at24's time; without a leap, ktime ends it
 * first.
 *
 * Control, from the guest's userspace, under /sys/kernel/boardsim_i2c/:
 *   eeprom   the AT24C02's 256 bytes, read and written directly
 *   ina226   one line per monitor: address, start of its shunt waveform
 *            (CLOCK_REALTIME ns), register pointer, then registers 00-07, FE,
 *            FF as a read would return them now (hex)
 *   ctl      one command per write:
 *              add ADDR | remove ADDR | reset ADDR
 *              set ADDR REG VALUE       a register's raw value (01 holds the
 *                                       shunt input at a constant, 02 sets
 *                                       the rail, 03/04 pin power/current)
 *              wave ADDR MODE PERIOD_NS T0 V0 [T1 V1 ...]
 *                                       the shunt input as a table of
 *                                       points (ns after now, value), MODE
 *                                       "step" or "linear", repeating every
 *                                       PERIOD_NS unless that is 0
 *              busy ADDR 0|1            a kernel client holds ADDR on bus 3
 *                                       (any address, a monitor there or not)
 *              nak_errno N              errno of a NAK (default ENXIO)
 *              eeprom_nak_after N       the AT24C02 acknowledges the next N
 *                                       page writes, then NAKs every data
 *                                       write (as a chip whose WP pin is
 *                                       raised) until N is set again; -1,
 *                                       the default, acknowledges them all.
 *                                       Reads go on as ever, and at24 fails
 *                                       the write() part-way, -ETIMEDOUT
 *                                       once its write timeout runs out.
 *              hold_jiffies MS          every CPU spins with its
 *                                       interrupts off for MS ms: the
 *                                       others from now, the one of bus 5's
 *                                       next transfer from its start. Then
 *                                       that transfer goes on, and the
 *                                       others hold on until 1 ms after the
 *                                       AT24C02's next page write (200 ms
 *                                       at most): the jiffies stand still
 *                                       and then leap in that write's
 *                                       cycle, as when the host keeps all
 *                                       the vCPUs off
 */
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/i2c.h>
#include <linux/jiffies.h>
#include <linux/kobject.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <linux/smp.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/timekeeping.h>

#include "ina226_core.h"

#define INA_BUS 3
#define EEPROM_BUS 5
#define EEPROM_ADDR 0x50
#define EEPROM_SIZE 256
#define EEPROM_PAGE 8
#define MAX_INA 8

#define MAX_POINTS 160

struct wave {
	s64 start_ns;
	s64 period_ns;
	bool linear;
	int n;
	s64 t[MAX_POINTS];
	s32 v[MAX_POINTS];
};

/* A monitor: the chip model the FUSE board runs too, and its shunt input. */
struct ina226 {
	bool present;
	u16 addr;
	struct ina226_chip chip;
	struct wave shunt;	/* the shunt input */
};

/* Guards every chip's state below, from the buses and from the control. */
static DEFINE_MUTEX(chips_lock);
static struct ina226 inas[MAX_INA];
static u8 eeprom[EEPROM_SIZE];
static u8 eeprom_pointer;
static int nak_errno = ENXIO;
static int eeprom_nak_after = -1;
/*
 * The AT24C02 programs a page in its write cycle after the stop, and does
 * not acknowledge its address until that is over: until ktime_get_ns()
 * reaches eeprom_busy_until_ns, or the jiffies eeprom_busy_until_jiffies.
 * One jiffy more than the cycle's length in them, for the jiffy it starts
 * in may be nearly over, so that the jiffies never end it before 5 ms.
 */
#define EEPROM_WRITE_MS 5
#define EEPROM_WRITE_NS (EEPROM_WRITE_MS * NSEC_PER_MSEC)
static u64 eeprom_busy_until_ns;
static unsigned long eeprom_busy_until_jiffies;

/*
 * Where the last page write's stop was (ktime_get_ns), for hold_jiffies'
 * spinning CPUs, which read it without chips_lock: they spin with their
 * interrupts off and must not sleep.
 */
static u64 eeprom_written_ns;

/* Until when bus 5's next transfer holds its CPU (0: it does not). */
static u64 hold_until_ns;

static ushort ina226_addrs[MAX_INA] = { 0x40 };
static int ina226_count = 1;
module_param_array_named(ina226, ina226_addrs, ushort, &ina226_count, 0444);
MODULE_PARM_DESC(ina226, "addresses of the INA226 monitors on bus 3");

static struct i2c_adapter adapters[2];
static struct i2c_client *holders[0x80]; /* kernel clients on bus 3 */
static struct i2c_client *eeprom_client;
static struct kobject *ctl_kobj;

static s64 wave_eval(const struct wave *w, s64 now_ns)
{
	s64 t = now_ns - w->start_ns;
	int i;

	if (w->n == 0)
		return 0;
	if (w->period_ns > 0) {
		t -= div64_s64(t, w->period_ns) * w->period_ns;
		if (t < 0)
			t += w->period_ns;
	}
	if (t < w->t[0])
		return w->v[0];
	for (i = 0; i + 1 < w->n; i++) {
		s64 t0 = w->t[i], t1 = w->t[i + 1];
		s64 dv = (s64)w->v[i + 1] - w->v[i];
		u64 mag;

		if (t >= t1)
			continue;
		if (!w->linear || t1 == t0)
			return w->v[i];
		mag = mul_u64_u64_div_u64(dv < 0 ? -dv : dv, t - t0, t1 - t0);
		return w->v[i] + (dv < 0 ? -(s64)mag : (s64)mag);
	}
	return w->v[w->n - 1];
}

static void wave_const(struct wave *w, s32 value, s64 now_ns)
{
	w->start_ns = now_ns;
	w->period_ns = 0;
	w->linear = false;
	w->n = 1;
	w->t[0] = 0;
	w->v[0] = value;
}

static s32 wave_input(const void *ctx, s64 t_ns)
{
	return (s32)wave_eval(ctx, t_ns);
}

static struct ina226_input input_of(const struct ina226 *d)
{
	struct ina226_input in = { wave_input, &d->shunt };

	return in;
}

static void ina_init(struct ina226 *d, u16 addr)
{
	memset(d, 0, sizeof(*d));
	d->present = true;
	d->addr = addr;
	wave_const(&d->shunt, 0, ktime_get_real_ns());
	ina226_power_on(&d->chip, d->shunt.start_ns);
}

static void ina_msg(struct ina226 *d, struct i2c_msg *m, s64 now_ns)
{
	struct ina226_input in = input_of(d);

	if (m->flags & I2C_M_RD)
		ina226_bus_read(&d->chip, &in, m->buf, m->len, now_ns);
	else
		ina226_bus_write(&d->chip, &in, m->buf, m->len, now_ns);
}

/*
 * The AT24C02's side: a write message sets the word address from its first
 * byte and writes the rest within that address's 8-byte page (the address
 * wraps inside the page); a read goes on from the address, over the whole
 * array.
 */
static void eeprom_msg(struct i2c_msg *m)
{
	int i;

	if (m->flags & I2C_M_RD) {
		for (i = 0; i < m->len; i++)
			m->buf[i] = eeprom[eeprom_pointer++];
		return;
	}
	if (m->len == 0)
		return;
	eeprom_pointer = m->buf[0];
	for (i = 1; i < m->len; i++) {
		eeprom[eeprom_pointer] = m->buf[i];
		eeprom_pointer = (eeprom_pointer & ~(EEPROM_PAGE - 1)) |
				 ((eeprom_pointer + 1) & (EEPROM_PAGE - 1));
	}
}

/* Whether the AT24C02's write cycle is over, by ktime or by jiffies. */
static bool eeprom_idle(u64 now_ns)
{
	return now_ns >= eeprom_busy_until_ns ||
	       time_after_eq(jiffies, eeprom_busy_until_jiffies);
}

/*
 * Whether the AT24C02 takes the message, counting down the page writes
 * (a write with data after its word address) it still acknowledges.
 */
static bool eeprom_acks(const struct i2c_msg *m)
{
	if ((m->flags & I2C_M_RD) || m->len < 2 || eeprom_nak_after < 0)
		return true;
	if (eeprom_nak_after == 0)
		return false;
	eeprom_nak_after--;
	return true;
}

static struct ina226 *ina_find(u16 addr)
{
	int i;

	for (i = 0; i < MAX_INA; i++)
		if (inas[i].present && inas[i].addr == addr)
			return &inas[i];
	return NULL;
}

/*
 * The wire's time for what a transfer sent, as rk3x clocks it at 400 kHz:
 * a start (or repeated start) and 9 bits of address and acknowledge per
 * message, 9 bits per byte, one stop at the end.
 */
#define BIT_NS 2500
#define MSG_BITS (1 + 9)
#define BYTE_BITS 9

/*
 * A guest's timer wakes up late by about a hundred microseconds, longer
 * than most transfers: it sleeps up to SPIN_NS before the end and spins
 * the rest, on the clock.
 */
#define SPIN_NS (200 * NSEC_PER_USEC)

static void wait_out_the_wire(u64 start_ns, u64 bits)
{
	u64 end_ns = start_ns + bits * BIT_NS;
	s64 left_ns = (s64)(end_ns - ktime_get_ns());

	if (left_ns > SPIN_NS)
		usleep_range((left_ns - SPIN_NS) / NSEC_PER_USEC,
			     (left_ns - SPIN_NS) / NSEC_PER_USEC + 10);
	while ((s64)(end_ns - ktime_get_ns()) > 0)
		cpu_relax();
}

/* Bus 5's transfer after hold_jiffies: its CPU spins to the hold's end. */
static void hold_this_cpu(void)
{
	unsigned long flags;
	u64 until_ns;

	mutex_lock(&chips_lock);
	until_ns = hold_until_ns;
	WRITE_ONCE(hold_until_ns, 0);
	mutex_unlock(&chips_lock);
	local_irq_save(flags);
	while (ktime_get_ns() < until_ns)
		cpu_relax();
	local_irq_restore(flags);
}

/*
 * The I2C core holds the adapter's bus lock around this, so the bus stays
 * busy for the wire's time; chips_lock is let go before that wait, for the
 * control must not wait for the wire.
 */
static int board_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	s64 now_ns;
	u64 start_ns, bits = 1;
	int i, err = num;

	if (adap->nr == EEPROM_BUS && READ_ONCE(hold_until_ns))
		hold_this_cpu();
	now_ns = ktime_get_real_ns();
	start_ns = ktime_get_ns();
	mutex_lock(&chips_lock);
	for (i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];
		/* rk3x sends (addr & 0x7f) << 1, a 10-bit request's too */
		u16 addr = m->addr & 0x7f;
		struct ina226 *d = NULL;
		bool eeprom_here = false;

		bits += MSG_BITS;
		if (adap->nr == INA_BUS)
			d = ina_find(addr);
		else
			eeprom_here = addr == EEPROM_ADDR && eeprom_idle(start_ns);
		if (d) {
			ina_msg(d, m, now_ns);
		} else if (eeprom_here && !eeprom_acks(m)) {
			err = -nak_errno;
			break;
		} else if (eeprom_here) {
			bits += (u64)m->len * BYTE_BITS;
			eeprom_msg(m);
			if (!(m->flags & I2C_M_RD) && m->len > 1) {
				WRITE_ONCE(eeprom_written_ns, start_ns + bits * BIT_NS);
				eeprom_busy_until_ns = eeprom_written_ns + EEPROM_WRITE_NS;
				eeprom_busy_until_jiffies =
					jiffies + msecs_to_jiffies(EEPROM_WRITE_MS) + 1;
			}
			continue;
		} else if (m->flags & I2C_M_IGNORE_NAK) {
			if (m->flags & I2C_M_RD)
				memset(m->buf, 0xFF, m->len); /* SDA pulled high */
		} else {
			err = -nak_errno;
			break;
		}
		bits += (u64)m->len * BYTE_BITS;
	}
	mutex_unlock(&chips_lock);
	wait_out_the_wire(start_ns, bits);
	return err;
}

static u32 board_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_PROTOCOL_MANGLING;
}

static const struct i2c_algorithm board_algo = {
	.master_xfer = board_xfer,
	.functionality = board_functionality,
};

/* --- control from userspace ------------------------------------------- */

#define HOLD_MAX_NS (200 * NSEC_PER_MSEC)

/* Whether a hold from from_ns is over at now_ns: see hold_jiffies. */
static bool hold_over(u64 from_ns, u64 now_ns)
{
	u64 written_ns = READ_ONCE(eeprom_written_ns);

	return (written_ns >= from_ns && now_ns >= written_ns + NSEC_PER_MSEC) ||
	       now_ns >= from_ns + HOLD_MAX_NS;
}

/* On each other CPU, in the IPI's hard interrupt. */
static void hold_cpu(void *info)
{
	u64 from_ns = *(u64 *)info;

	while (!hold_over(from_ns, ktime_get_ns()))
		cpu_relax();
}

static int hold_jiffies(unsigned int ms)
{
	static u64 from_ns;

	if (ms > HOLD_MAX_NS / NSEC_PER_MSEC)
		return -EINVAL;
	/* the CPUs of the last hold may not have read from_ns yet */
	if (!hold_over(from_ns, ktime_get_ns()))
		return -EBUSY;
	from_ns = ktime_get_ns() + (u64)ms * NSEC_PER_MSEC;
	WRITE_ONCE(hold_until_ns, from_ns);
	smp_call_function(hold_cpu, &from_ns, 0);
	return 0;
}

static ssize_t eeprom_read(struct file *f, struct kobject *k, struct bin_attribute *a,
			   char *buf, loff_t off, size_t count)
{
	mutex_lock(&chips_lock);
	memcpy(buf, eeprom + off, count);
	mutex_unlock(&chips_lock);
	return count;
}

static ssize_t eeprom_write(struct file *f, struct kobject *k, struct bin_attribute *a,
			    char *buf, loff_t off, size_t count)
{
	mutex_lock(&chips_lock);
	memcpy(eeprom + off, buf, count);
	mutex_unlock(&chips_lock);
	return count;
}

static BIN_ATTR(eeprom, 0600, eeprom_read, eeprom_write, EEPROM_SIZE);

static ssize_t ina226_show(struct kobject *k, struct kobj_attribute *a, char *buf)
{
	static const u8 regs[] = { 0, 1, 2, 3, 4, 5, 6, 7, 0xFE, 0xFF };
	s64 now_ns = ktime_get_real_ns();
	int len = 0, i, r;

	mutex_lock(&chips_lock);
	for (i = 0; i < MAX_INA; i++) {
		struct ina226 *d = &inas[i];
		struct ina226_input in = input_of(d);

		if (!d->present)
			continue;
		len += sysfs_emit_at(buf, len, "0x%02x %lld 0x%02x", d->addr, d->shunt.start_ns,
				     d->chip.pointer);
		for (r = 0; r < ARRAY_SIZE(regs); r++)
			len += sysfs_emit_at(buf, len, " 0x%04x",
					     ina226_reg(&d->chip, &in, regs[r], now_ns));
		len += sysfs_emit_at(buf, len, "\n");
	}
	mutex_unlock(&chips_lock);
	return len;
}

static int set_holder(u16 addr, bool held)
{
	if (held && !holders[addr]) {
		struct i2c_client *c = i2c_new_dummy_device(&adapters[0], addr);

		if (IS_ERR(c))
			return PTR_ERR(c);
		holders[addr] = c;
	} else if (!held && holders[addr]) {
		i2c_unregister_device(holders[addr]);
		holders[addr] = NULL;
	}
	return 0;
}

static int parse_wave(struct wave *w, char *args, s64 now_ns)
{
	char *word;
	s64 num;
	int n = 0;

	word = strsep(&args, " ");
	if (!word || (strcmp(word, "step") && strcmp(word, "linear")))
		return -EINVAL;
	w->linear = !strcmp(word, "linear");
	word = strsep(&args, " ");
	if (!word || kstrtos64(word, 0, &w->period_ns) || w->period_ns < 0)
		return -EINVAL;
	while ((word = strsep(&args, " ")) != NULL) {
		if (!*word)
			continue;
		if (n / 2 >= MAX_POINTS || kstrtos64(word, 0, &num))
			return -EINVAL;
		if (n % 2 == 0) {
			if (n > 0 && num < w->t[n / 2 - 1])
				return -EINVAL;
			w->t[n / 2] = num;
		} else {
			if (num < S32_MIN || num > S32_MAX)
				return -EINVAL;
			w->v[n / 2] = num;
		}
		n++;
	}
	if (n == 0 || n % 2)
		return -EINVAL;
	w->n = n / 2;
	w->start_ns = now_ns;
	return 0;
}

static int run_command(char *line)
{
	static struct wave scratch;
	s64 now_ns = ktime_get_real_ns();
	char *verb = strsep(&line, " ");
	char *word;
	struct ina226 *d;
	struct ina226_input in;
	u16 addr, reg, value;
	int i, err;

	if (!strcmp(verb, "nak_errno")) {
		int e;

		if (!line || kstrtoint(line, 0, &e) || e <= 0 || e >= MAX_ERRNO)
			return -EINVAL;
		nak_errno = e;
		return 0;
	}
	if (!strcmp(verb, "hold_jiffies")) {
		unsigned int ms;

		if (!line || kstrtouint(line, 0, &ms))
			return -EINVAL;
		return hold_jiffies(ms);
	}
	if (!strcmp(verb, "eeprom_nak_after")) {
		int n;

		if (!line || kstrtoint(line, 0, &n) || n < -1)
			return -EINVAL;
		eeprom_nak_after = n;
		return 0;
	}
	word = strsep(&line, " ");
	if (!word || kstrtou16(word, 0, &addr) || addr > 0x7f)
		return -EINVAL;
	if (!strcmp(verb, "busy")) {
		bool held;

		if (!line || kstrtobool(line, &held))
			return -EINVAL;
		return set_holder(addr, held);
	}
	d = ina_find(addr);
	if (!strcmp(verb, "add")) {
		if (d || addr == 0)
			return -EEXIST;
		for (i = 0; i < MAX_INA && inas[i].present; i++)
			;
		if (i == MAX_INA)
			return -ENOSPC;
		ina_init(&inas[i], addr);
		return 0;
	}
	if (!d)
		return -ENODEV;
	if (!strcmp(verb, "remove")) {
		d->present = false;
		return 0;
	}
	if (!strcmp(verb, "reset")) {
		ina226_reset(&d->chip, now_ns);
		return 0;
	}
	if (!strcmp(verb, "set")) {
		word = strsep(&line, " ");
		if (!word || kstrtou16(word, 0, &reg) || reg > 0xFF || !line ||
		    kstrtou16(line, 0, &value))
			return -EINVAL;
		in = input_of(d);
		ina226_set_raw(&d->chip, &in, reg, value, now_ns);
		if (reg == 0x01)
			wave_const(&d->shunt, (s16)value, now_ns);
		return 0;
	}
	if (!strcmp(verb, "wave")) {
		if (!line)
			return -EINVAL;
		err = parse_wave(&scratch, line, now_ns);
		if (err)
			return err;
		in = input_of(d);
		ina226_input_changing(&d->chip, &in, now_ns);
		d->shunt = scratch;
		return 0;
	}
	return -EINVAL;
}

static ssize_t ctl_store(struct kobject *k, struct kobj_attribute *a, const char *buf, size_t count)
{
	char *line = kstrndup(buf, count, GFP_KERNEL);
	int err;

	if (!line)
		return -ENOMEM;
	strim(line);
	mutex_lock(&chips_lock);
	err = run_command(line);
	mutex_unlock(&chips_lock);
	kfree(line);
	return err ? err : count;
}

static struct kobj_attribute ina226_attr = __ATTR_RO(ina226);
static struct kobj_attribute ctl_attr = __ATTR_WO(ctl);

static struct attribute *ctl_attrs[] = { &ina226_attr.attr, &ctl_attr.attr, NULL };
static struct bin_attribute *ctl_bin_attrs[] = { &bin_attr_eeprom, NULL };
static const struct attribute_group ctl_group = {
	.attrs = ctl_attrs,
	.bin_attrs = ctl_bin_attrs,
};

/* --- set-up ------------------------------------------------------------ */

static const struct property_entry eeprom_props[] = {
	PROPERTY_ENTRY_U32("pagesize", EEPROM_PAGE),
	{ }
};
static const struct software_node eeprom_node = { .properties = eeprom_props };

static void del_adapters(int count)
{
	while (count-- > 0)
		i2c_del_adapter(&adapters[count]);
}

static int __init board_i2c_init(void)
{
	static const int numbers[] = { INA_BUS, EEPROM_BUS };
	struct i2c_board_info info = { I2C_BOARD_INFO("24c02", EEPROM_ADDR),
				       .swnode = &eeprom_node };
	int i, err;

	memset(eeprom, 0xFF, sizeof(eeprom));
	for (i = 0; i < ina226_count && i < MAX_INA; i++) {
		if (ina226_addrs[i] == 0 || ina226_addrs[i] > 0x7f)
			return -EINVAL;
		ina_init(&inas[i], ina226_addrs[i]);
	}
	for (i = 0; i < ARRAY_SIZE(numbers); i++) {
		struct i2c_adapter *adap = &adapters[i];

		adap->owner = THIS_MODULE;
		adap->algo = &board_algo;
		adap->nr = numbers[i];
		snprintf(adap->name, sizeof(adap->name), "rk3x-i2c");
		err = i2c_add_numbered_adapter(adap);
		if (err) {
			del_adapters(i);
			return err;
		}
	}
	eeprom_client = i2c_new_client_device(&adapters[1], &info);
	if (IS_ERR(eeprom_client)) {
		err = PTR_ERR(eeprom_client);
		goto fail;
	}
	ctl_kobj = kobject_create_and_add("boardsim_i2c", kernel_kobj);
	if (!ctl_kobj) {
		err = -ENOMEM;
		goto fail_client;
	}
	err = sysfs_create_group(ctl_kobj, &ctl_group);
	if (err)
		goto fail_kobj;
	return 0;

fail_kobj:
	kobject_put(ctl_kobj);
fail_client:
	i2c_unregister_device(eeprom_client);
fail:
	del_adapters(ARRAY_SIZE(numbers));
	return err;
}

static void __exit board_i2c_exit(void)
{
	int i;

	kobject_put(ctl_kobj);
	for (i = 0; i < ARRAY_SIZE(holders); i++)
		if (holders[i])
			i2c_unregister_device(holders[i]);
	i2c_unregister_device(eeprom_client);
	del_adapters(ARRAY_SIZE(adapters));
}

module_init(board_i2c_init);
module_exit(board_i2c_exit);
MODULE_DESCRIPTION("The board's I2C buses 3 (INA226) and 5 (AT24C02) in a virtual machine");
MODULE_LICENSE("GPL");
