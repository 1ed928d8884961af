"""powerrail: the chip's settings by datasheet values, the calibration of
equation 1, readings in SI units, raw samples turned into amperes; against a
register file of its own, and on a board's INA226."""

import importlib.util
import os

import pytest

from support import paths

CONFIG, SHUNT, BUS, POWER, CURRENT, CALIBRATION = range(6)
RESET_CONFIG = 0x4127


def load_powerrail():
    spec = importlib.util.spec_from_file_location(
        "powerrail", os.path.join(paths.REPO, "railmeter", "powerrail.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


powerrail = load_powerrail()


class Registers:
    """An I2CHandle's register operations over a dict, with the writes kept."""

    def __init__(self, **regs):
        self.regs = {CONFIG: RESET_CONFIG, **{int(k[1:], 16): v for k, v in regs.items()}}
        self.writes = []

    def read_reg(self, reg):
        return self.regs.get(reg, 0)

    def write_reg(self, reg, value):
        self.writes.append((reg, value))
        self.regs[reg] = value


@pytest.mark.parametrize("settings, written", [
    ({"averages": 16}, 0x0527),
    ({"bus_conversion_us": 140, "shunt_conversion_us": 140}, 0x0007),
    ({"mode": "shunt_continuous"}, 0x0125),
    ({"mode": 0}, 0x0120),
    ({"averages": 1024, "bus_conversion_us": 8244, "shunt_conversion_us": 8244, "mode": 3},
     0x0FFB),
    ({"averages": 4, "bus_conversion_us": 204, "shunt_conversion_us": 332}, 0x0257),
])
def test_configure_sets_only_the_given_fields(settings, written):
    regs = Registers()
    got = powerrail.Rail(regs, 0.1, calibrate=False).configure(**settings)
    # Bit 15 (reset) is never set; bits 14-12 are the chip's own.
    assert regs.writes == [(CONFIG, written)]
    assert got == powerrail.decode_config(written)
    for name, value in settings.items():
        assert getattr(got, name) == powerrail.MODES.get(value, value)


@pytest.mark.parametrize("settings", [
    {"averages": 0}, {"averages": 2}, {"averages": 2048}, {"averages": True},
    {"averages": 4.0}, {"averages": "4"},
    {"bus_conversion_us": 139}, {"bus_conversion_us": 141}, {"shunt_conversion_us": 8245},
    {"shunt_conversion_us": 1.1e3},
    {"mode": 8}, {"mode": -1}, {"mode": "continuous"}, {"mode": True},
    {"averages": 4, "mode": 9},
])
def test_configure_refuses_what_the_datasheet_does_not_offer(settings):
    regs = Registers()
    with pytest.raises(ValueError):
        powerrail.Rail(regs, 0.1, calibrate=False).configure(**settings)
    assert regs.writes == []


@pytest.mark.parametrize("shunt_ohms, max_current, calibration", [
    (0.1, None, 2048),        # the shunt input's own resolution, 2.5 uV / R
    (0.1, 0.8192, 2048),
    (0.002, 10.0, 8389),      # 0.00512 / (10 A / 2**15 * 2 mOhm) = 8388.6
    (0.01, 1.0, 16777),
    (0.01, 32.768, 512),      # a 1 mA current LSB
    (1.0, 160.0, 1),          # 1.05
    (0.5, 0.010242, 32762),   # 32761.6
])
def test_calibration_is_equation_1(shunt_ohms, max_current, calibration):
    regs = Registers()
    rail = powerrail.Rail(regs, shunt_ohms, max_current)
    assert rail.calibration == calibration
    assert regs.writes == [(CALIBRATION, calibration)]
    # The LSBs are those the whole-number calibration really gives.
    assert rail.current_lsb == pytest.approx(0.00512 / (calibration * shunt_ohms), rel=1e-12)
    assert rail.power_lsb == pytest.approx(25 * rail.current_lsb, rel=1e-12)


# The last two: calibrations of 0.34 and of 32768.0, outside 1 to 32767.
@pytest.mark.parametrize("shunt_ohms, max_current", [(0, None), (-0.1, None), (0.1, 0),
                                                      (0.1, -1.0), (100.0, 5.0), (1.0, 0.00512)])
def test_impossible_rails_are_refused(shunt_ohms, max_current):
    with pytest.raises(ValueError):
        powerrail.Rail(Registers(), shunt_ohms, max_current)


def test_a_reading_is_in_si_units():
    # -2.5 mV over 0.1 ohm at 15 V, with the default calibration (25 uA LSB).
    regs = Registers(r01=0xFC18, r02=12000, r04=0xFC18, r03=600)
    reading = powerrail.Rail(regs, 0.1).read()
    assert reading.shunt == pytest.approx(-2.5e-3)
    assert reading.bus == pytest.approx(15.0)
    assert reading.current == pytest.approx(-0.025)
    assert reading.power == pytest.approx(600 * 625e-6)
    assert reading.time > 1e9


def test_samples_become_amperes_with_gaps_kept():
    rail = powerrail.Rail(Registers(), 0.05, calibrate=False)
    data = [(0x0400, 1.0), (None, 1.1), (0xFC00, 1.2), (0x7FFF, 1.3)]
    assert rail.amperes(data) == [(pytest.approx(1024 * 5e-5), 1.0), (None, 1.1),
                                  (pytest.approx(-1024 * 5e-5), 1.2),
                                  (pytest.approx(32767 * 5e-5), 1.3)]
    # A capture's samples and bus voltages: power is current times bus voltage.
    readings = rail.readings([(0x0400, 2.0), (0x0400, 2.1), (None, 2.2)], [9600, None, 9600])
    assert readings[0] == (2.0, pytest.approx(2.56e-3), pytest.approx(12.0),
                           pytest.approx(0.0512), pytest.approx(0.6144))
    assert readings[1] == (2.1, pytest.approx(2.56e-3), None, pytest.approx(0.0512), None)
    assert readings[2] == (2.2, None, pytest.approx(12.0), None, None)
    assert rail.readings([(0xFC00, 3.0)]) == [(3.0, pytest.approx(-2.56e-3), None,
                                               pytest.approx(-0.0512), None)]


@pytest.mark.parametrize("config, cycle", [
    (RESET_CONFIG, 2.2e-3), (0x4007, 280e-6), (0x4005, 140e-6), (0x4006, 140e-6),
    (0x4FFF, 1024 * 2 * 8244e-6), (0x4000, 0.0), (0x4124, 0.0), (0x4523, 16 * 2.2e-3),
])
def test_cycle_follows_the_configuration(config, cycle):
    assert powerrail.cycle_seconds(powerrail.decode_config(config)) == pytest.approx(cycle)


@pytest.mark.kernel
def test_rail_on_the_boards_chip(make_board, run_scenario):
    # 10 mV over 10 mOhm at 12 V: 1 A and 12 W, as the chip's Current and
    # Power registers give them with the calibration for a 2 A range.
    board = make_board(eth0=False)
    board.i2c.set_reg(0x40, SHUNT, 4000)
    board.i2c.set_reg(0x40, BUS, 9600)
    out = run_scenario(board, """
        import powerrail
        rail = powerrail.Rail(railmeter.I2CHandle(0x40), 0.01, max_current=2.0)
        rail.configure(averages=1, bus_conversion_us=140, shunt_conversion_us=140)
        time.sleep(0.01)  # conversions with the calibration written
        emit({"reading": rail.read(), "calibration": rail.handle.read_reg(5),
              "settings": rail.settings(), "cycle": rail.cycle_seconds()})
    """)
    res = out.result
    assert res["calibration"] == 8389
    assert res["settings"] == [1, 140, 140, 7]
    assert res["cycle"] == pytest.approx(280e-6)
    _, shunt, bus, current, power = res["reading"]
    assert shunt == pytest.approx(0.01) and bus == pytest.approx(12.0)
    assert current == pytest.approx(1.0, abs=2 * 0.00512 / (8389 * 0.01))
    assert power == pytest.approx(12.0, abs=2 * 25 * 0.00512 / (8389 * 0.01))
