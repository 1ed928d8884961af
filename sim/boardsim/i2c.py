"""Control of the simulated I2C bus 3 and its INA226 monitors (control words
"i2c ...").

Verbs (the reply text after "ok"); ADDR is a 7-bit address, numbers accept
0x hex, ERRNO is a name ("ENXIO") or a number:

    i2c add_device ADDR [ina226]    -> "" ; a new INA226 in its power-on state
    i2c remove_device ADDR          -> "" ; the address stops acknowledging
    i2c devices                     -> [ADDR, ...]
    i2c reset ADDR                  -> "" ; as writing bit 15 of Configuration
    i2c set_reg ADDR REG VALUE      -> "" ; raw content, read-only registers too:
                                       01h sets the shunt waveform to a
                                       constant, which the registers show
                                       from the next cycle's end on (as a
                                       new waveform); 02h sets the bus input
                                       (at most 0x7FFF, bit 15 being always
                                       0) and the register at once; 03h/04h
                                       are pinned (else computed from
                                       calibration) until the next reset
    i2c get_reg ADDR REG            -> the value a read now returns, 0..65535
                                       (a peek: it clears no flag)
    i2c set_waveform ADDR KIND P... -> the start time (CLOCK_REALTIME seconds)
    i2c waveform_at ADDR TIME       -> the shunt input at that time, 0..65535
    i2c conversions ADDR T0 T1      -> [[end, shunt, bus, current, power], ...]
                                       the conversion cycles of the running
                                       configuration that complete within
                                       [T0, T1] (CLOCK_REALTIME seconds)
    i2c fail_transfers N [ERRNO]    -> "" ; the next N transfers fail (default
                                       ENXIO) before any byte is sent
    i2c set_busy ADDR 0|1           -> "" ; held by a kernel driver: I2C_SLAVE
                                       gives EBUSY (I2C_SLAVE_FORCE does not)
    i2c set_missing_errno ERRNO     -> "" ; what a transfer to an absent
                                       address fails with: ENXIO (default, as
                                       the rk3x driver) or EREMOTEIO
    i2c set_timing 0|1              -> "" ; bus time on the wire (on by
                                       default): 9 bits a byte, a bit for each
                                       start and stop, about 120 us a register
                                       read at 400 kHz
    i2c set_khz KHZ                 -> "" ; the bus rate (default 400; 100 is
                                       rk3x's without a device-tree rate)
    i2c log [clear]                 -> [{"t", "errno", "msgs": [{"addr",
                                       "flags", "len", "data"}]}]

Shunt waveforms, in signed register LSBs (2.5 uV each), t in seconds since
set_waveform; values are rounded and clamped to -32768..32767, and read back
as the 16-bit two's complement register:

    const V               V
    steps V0 V1 P         V0 for P seconds, then V1 for P seconds, and so on
    ramp V0 RATE          V0 + RATE * t
    sine MID AMP F        MID + AMP * sin(2 pi F t)
    table T0 V0 T1 V1 ... piecewise constant: Vi from Ti until the next point;
                          V0 before T0, the last value after the last point
    linear T0 V0 ...      piecewise linear between the points, constant outside

The chip converts on its own schedule (see sim/chips/ina226_core.h): the
shunt, bus, current and power registers change once per conversion cycle
(2.2 ms at the reset configuration), to the waveform's average over the
cycle's shunt conversions; a cycle under way when the waveform changes
averages the old waveform up to that moment and the new one after it. A read returns the latest cycle completed at its moment, which
is the transfer's log time "t": the last entry of conversions(addr, t - 1,
t) (up to a microsecond, as printed times are rounded).

The transaction log has one record per transfer (I2C_RDWR, I2C_SMBUS, read()
or write() on the node) that passed the node's checks: "errno" is null or
the errno name it failed with; "msgs" lists the messages up to the one that
failed, "data" in hex: for writes the bytes sent, for reads the bytes
returned ("" when the read did not happen).
"""

import json


class I2cControl:
    def __init__(self, ctl):
        self._ctl = ctl

    def add_device(self, addr, kind="ina226"):
        self._ctl("i2c", "add_device", addr, kind)

    def remove_device(self, addr):
        self._ctl("i2c", "remove_device", addr)

    def devices(self):
        """Addresses that acknowledge, ascending."""
        return json.loads(self._ctl("i2c", "devices"))

    def reset(self, addr):
        self._ctl("i2c", "reset", addr)

    def set_reg(self, addr, reg, value):
        self._ctl("i2c", "set_reg", addr, reg, value)

    def get_reg(self, addr, reg):
        return int(self._ctl("i2c", "get_reg", addr, reg))

    def set_waveform(self, addr, kind, *params):
        """Sets the shunt waveform; returns its start time (CLOCK_REALTIME)."""
        return float(self._ctl("i2c", "set_waveform", addr, kind, *[repr(float(p)) for p in params]))

    def waveform_at(self, addr, t):
        """The shunt register's value (0..65535) at CLOCK_REALTIME time t."""
        return int(self._ctl("i2c", "waveform_at", addr, repr(float(t))))

    def conversions(self, addr, t0, t1):
        """The conversion cycles completing within [t0, t1] (CLOCK_REALTIME)
        under the running configuration: dicts with "end" (time), "shunt",
        "bus", "current" and "power" (register values, 0..65535)."""
        rows = json.loads(self._ctl("i2c", "conversions", addr, repr(float(t0)), repr(float(t1))))
        return [dict(zip(("end", "shunt", "bus", "current", "power"), row)) for row in rows]

    def set_khz(self, khz):
        self._ctl("i2c", "set_khz", int(khz))

    def fail_transfers(self, n, errno="ENXIO"):
        self._ctl("i2c", "fail_transfers", n, errno)

    def set_busy(self, addr, flag):
        self._ctl("i2c", "set_busy", addr, 1 if flag else 0)

    def set_missing_errno(self, name):
        self._ctl("i2c", "set_missing_errno", name)

    def set_timing(self, flag):
        self._ctl("i2c", "set_timing", 1 if flag else 0)

    def log(self, clear=False):
        words = ["i2c", "log"] + (["clear"] if clear else [])
        return json.loads(self._ctl(*words))
