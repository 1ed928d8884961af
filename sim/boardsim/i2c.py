"""Control of the simulated I2C bus 3 and its INA226 monitors (control words
"i2c ...").

Verbs (the reply text after "ok"); ADDR is a 7-bit address, numbers accept
0x hex, ERRNO is a name ("ENXIO") or a number:

    i2c add_device ADDR [ina226]    -> "" ; a new INA226 in its power-on state
    i2c remove_device ADDR          -> "" ; the address stops acknowledging
    i2c devices                     -> [ADDR, ...]
    i2c reset ADDR                  -> "" ; as writing bit 15 of Configuration
    i2c set_reg ADDR REG VALUE      -> "" ; raw content, read-only registers too:
                                       01h becomes a constant waveform, 03h/04h
                                       are pinned (else computed from
                                       calibration) until the next reset
    i2c get_reg ADDR REG            -> the value a read now returns, 0..65535
    i2c set_waveform ADDR KIND P... -> the start time (CLOCK_REALTIME seconds)
    i2c waveform_at ADDR TIME       -> the shunt register at that time, 0..65535
    i2c fail_transfers N [ERRNO]    -> "" ; the next N transfers fail (default
                                       ENXIO) before any byte is sent
    i2c set_busy ADDR 0|1           -> "" ; held by a kernel driver: I2C_SLAVE
                                       gives EBUSY (I2C_SLAVE_FORCE does not)
    i2c set_missing_errno ERRNO     -> "" ; what a transfer to an absent
                                       address fails with: ENXIO (default, as
                                       the rk3x driver) or EREMOTEIO
    i2c set_timing 0|1              -> "" ; 400 kHz bus time (9 bits a byte,
                                       about 120 us a register read)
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

The waveform is evaluated at the moment of each read, from CLOCK_REALTIME;
a transfer's log time "t" is that moment, so waveform_at(entry["t"]) gives
the value the read returned (exactly for constant pieces; within one LSB on
slopes, as the printed time is rounded to the nanosecond and to a float).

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
