"""Power rails measured by an INA226, in SI units

A Rail wraps a railmeter.I2CHandle with the shunt resistance of the rail:
it sets the chip's averaging, conversion times and mode by their datasheet
values, writes the calibration that the datasheet's equation 1 gives, reads
shunt voltage, bus voltage, current and power in volts, amperes and watts,
and turns the raw samples of a sampling run or a capture into the same
units, failed reads kept as None.
"""

import collections
import time

__all__ = ["Rail", "Reading", "Settings", "AVERAGES", "CONVERSION_TIMES_US", "MODES",
           "SHUNT_VOLTS_PER_BIT", "BUS_VOLTS_PER_BIT", "cycle_seconds"]

CONFIG_REG, SHUNT_REG, BUS_REG, POWER_REG, CURRENT_REG, CALIBRATION_REG = range(6)

SHUNT_VOLTS_PER_BIT = 2.5e-6
BUS_VOLTS_PER_BIT = 1.25e-3
# Equation 1 of the datasheet: CAL = 0.00512 / (Current_LSB * R_shunt).
CALIBRATION_SCALE = 0.00512
# The power register counts 25 current LSBs times volts per bit.
POWER_LSB_PER_CURRENT_LSB = 25

# The configuration register's field values, in the order of their codes.
AVERAGES = (1, 4, 16, 64, 128, 256, 512, 1024)
CONVERSION_TIMES_US = (140, 204, 332, 588, 1100, 2116, 4156, 8244)
MODES = {
    "power_down": 0,
    "shunt_triggered": 1,
    "bus_triggered": 2,
    "shunt_bus_triggered": 3,
    "shunt_continuous": 5,
    "bus_continuous": 6,
    "shunt_bus_continuous": 7,
}

Reading = collections.namedtuple("Reading", "time shunt bus current power")
Reading.__doc__ = """One reading: CLOCK_REALTIME seconds, shunt and bus voltage
in volts, current in amperes, power in watts; None where a read failed or
the run did not read it."""

Settings = collections.namedtuple("Settings", "averages bus_conversion_us shunt_conversion_us mode")
Settings.__doc__ = """The chip's configuration by datasheet values: samples
averaged, bus and shunt conversion times in microseconds, mode 0 to 7."""


def _signed(raw):
    return raw - 0x10000 if raw & 0x8000 else raw


def _code(value, table, what):
    # bool is an int, but True samples or True microseconds is a mistake.
    if isinstance(value, bool) or not isinstance(value, int) or value not in table:
        raise ValueError(f"{what} {value!r} is not one of {', '.join(map(str, table))}")
    return table.index(value)


def _mode_code(mode):
    if isinstance(mode, str):
        if mode not in MODES:
            raise ValueError(f"mode {mode!r} is not one of {', '.join(MODES)}")
        return MODES[mode]
    if isinstance(mode, bool) or not isinstance(mode, int) or not 0 <= mode <= 7:
        raise ValueError(f"mode {mode!r} is not 0 to 7 or one of {', '.join(MODES)}")
    return mode


def decode_config(config):
    """Settings of a configuration register value."""
    return Settings(AVERAGES[(config >> 9) & 7], CONVERSION_TIMES_US[(config >> 6) & 7],
                    CONVERSION_TIMES_US[(config >> 3) & 7], config & 7)


def cycle_seconds(settings):
    """How long one conversion cycle takes: the averages times the
    conversion times of the inputs the mode measures (0 in power-down)."""
    mode = settings.mode
    shunt = settings.shunt_conversion_us if mode & 1 else 0
    bus = settings.bus_conversion_us if mode & 2 else 0
    return settings.averages * (shunt + bus) * 1e-6


class Rail:
    """A rail whose current flows through a shunt of shunt_ohms, measured by
    the INA226 of handle (a railmeter.I2CHandle).

    max_current (amperes) sets the current register's resolution by the
    datasheet's equation 2, Current_LSB = max_current / 2**15; without it,
    the resolution is the shunt input's own, 2.5 uV / shunt_ohms (a full
    scale of 81.92 mV / shunt_ohms), for which the calibration is 2048.
    Creating the rail writes that calibration into the chip unless
    calibrate is False. ValueError for a resistance or current of 0 or
    less, or a calibration outside 1 to 32767.
    """

    def __init__(self, handle, shunt_ohms, max_current=None, calibrate=True):
        if not shunt_ohms > 0:
            raise ValueError(f"shunt_ohms {shunt_ohms!r} is not above 0")
        if max_current is None:
            max_current = SHUNT_VOLTS_PER_BIT * 2**15 / shunt_ohms
        elif not max_current > 0:
            raise ValueError(f"max_current {max_current!r} is not above 0")
        self.handle = handle
        self.shunt_ohms = float(shunt_ohms)
        self.max_current = float(max_current)
        calibration = round(CALIBRATION_SCALE / (self.max_current / 2**15 * self.shunt_ohms))
        if not 1 <= calibration <= 0x7FFF:
            raise ValueError(f"the calibration for {shunt_ohms} ohm and {max_current} A, "
                             f"{calibration}, is outside 1 to 32767")
        self.calibration = calibration
        # The register holds a whole number: the LSB it really gives.
        self.current_lsb = CALIBRATION_SCALE / (calibration * self.shunt_ohms)
        self.power_lsb = POWER_LSB_PER_CURRENT_LSB * self.current_lsb
        if calibrate:
            self.calibrate()

    def calibrate(self):
        """Writes the calibration into the chip; Current and Power follow it
        from the next conversion cycle on."""
        self.handle.write_reg(CALIBRATION_REG, self.calibration)

    def settings(self):
        """The chip's configuration as Settings."""
        return decode_config(self.handle.read_reg(CONFIG_REG))

    def configure(self, averages=None, bus_conversion_us=None, shunt_conversion_us=None,
                  mode=None):
        """Sets the given fields of the configuration, keeping the others:
        averages 1, 4, 16, 64, 128, 256, 512 or 1024; conversion times 140,
        204, 332, 588, 1100, 2116, 4156 or 8244 us; mode 0 to 7 or its name
        in MODES. Anything else is refused with ValueError before the chip
        is touched. Writing the configuration starts a new cycle. Returns
        the Settings written."""
        fields = []
        if averages is not None:
            fields.append((9, _code(averages, AVERAGES, "averages")))
        if bus_conversion_us is not None:
            fields.append((6, _code(bus_conversion_us, CONVERSION_TIMES_US, "bus_conversion_us")))
        if shunt_conversion_us is not None:
            fields.append((3, _code(shunt_conversion_us, CONVERSION_TIMES_US,
                                    "shunt_conversion_us")))
        if mode is not None:
            fields.append((0, _mode_code(mode)))
        config = self.handle.read_reg(CONFIG_REG) & 0x0FFF
        for shift, code in fields:
            config = config & ~(7 << shift) | code << shift
        self.handle.write_reg(CONFIG_REG, config)
        return decode_config(config)

    def cycle_seconds(self):
        """The chip's conversion cycle as configured now, in seconds."""
        return cycle_seconds(self.settings())

    def read(self):
        """The latest conversion as a Reading: shunt and bus voltage, and
        the chip's Current and Power registers scaled by the calibration's
        LSBs (so they need the calibration written). Four register reads;
        OSError when one fails."""
        stamp = time.time()
        shunt = self.handle.read_reg(SHUNT_REG)
        bus = self.handle.read_reg(BUS_REG)
        current = self.handle.read_reg(CURRENT_REG)
        power = self.handle.read_reg(POWER_REG)
        return Reading(stamp, _signed(shunt) * SHUNT_VOLTS_PER_BIT, bus * BUS_VOLTS_PER_BIT,
                       _signed(current) * self.current_lsb, power * self.power_lsb)

    def amperes(self, data):
        """[(current in amperes, time)] of a run's samples [(raw shunt
        value, time)] as get_data gives them: the shunt voltage over the
        shunt resistance. A failed read (None) stays None, its time kept."""
        scale = SHUNT_VOLTS_PER_BIT / self.shunt_ohms
        return [(None if raw is None else _signed(raw) * scale, stamp) for raw, stamp in data]

    def readings(self, data, bus_data=None):
        """[Reading] of a run's samples as get_data gives them, with the raw
        bus voltages of a capture that read them (get_bus_data) if given.
        Current is the shunt voltage over the shunt resistance, power that
        current times the bus voltage (signed, as the current); None where a
        value is missing."""
        out = []
        scale = SHUNT_VOLTS_PER_BIT / self.shunt_ohms
        buses = bus_data if bus_data else [None] * len(data)
        for (raw, stamp), raw_bus in zip(data, buses):
            shunt = None if raw is None else _signed(raw) * SHUNT_VOLTS_PER_BIT
            current = None if raw is None else _signed(raw) * scale
            bus = None if raw_bus is None else raw_bus * BUS_VOLTS_PER_BIT
            power = None if current is None or bus is None else current * bus
            out.append(Reading(stamp, shunt, bus, current, power))
        return out
