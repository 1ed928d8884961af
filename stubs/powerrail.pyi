"""Power rails measured by an INA226, in SI units

A Rail wraps a railmeter.I2CHandle with the shunt resistance of the rail:
it sets the chip's averaging, conversion times and mode by their datasheet
values, writes the calibration that the datasheet's equation 1 gives, reads
shunt voltage, bus voltage, current and power in volts, amperes and watts,
and turns the raw samples of a sampling run or a capture into the same
units, failed reads kept as None.
"""

from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import railmeter

__all__ = ["Rail", "Reading", "Settings", "AVERAGES", "CONVERSION_TIMES_US", "MODES",
           "SHUNT_VOLTS_PER_BIT", "BUS_VOLTS_PER_BIT", "cycle_seconds"]

CONFIG_REG: int
SHUNT_REG: int
BUS_REG: int
POWER_REG: int
CURRENT_REG: int
CALIBRATION_REG: int
SHUNT_VOLTS_PER_BIT: float
BUS_VOLTS_PER_BIT: float
CALIBRATION_SCALE: float
POWER_LSB_PER_CURRENT_LSB: int
AVERAGES: Tuple[int, ...]
CONVERSION_TIMES_US: Tuple[int, ...]
MODES: Dict[str, int]

class Reading(NamedTuple):
    time: float
    shunt: Optional[float]
    bus: Optional[float]
    current: Optional[float]
    power: Optional[float]

class Settings(NamedTuple):
    averages: int
    bus_conversion_us: int
    shunt_conversion_us: int
    mode: int

def decode_config(config: int) -> Settings: ...
def cycle_seconds(settings: Settings) -> float: ...

class Rail:
    handle: railmeter.I2CHandle
    shunt_ohms: float
    max_current: float
    calibration: int
    current_lsb: float
    power_lsb: float
    def __init__(self, handle: railmeter.I2CHandle, shunt_ohms: float,
                 max_current: Optional[float] = None, calibrate: bool = True) -> None: ...
    def calibrate(self) -> None: ...
    def settings(self) -> Settings: ...
    def configure(self, averages: Optional[int] = None, bus_conversion_us: Optional[int] = None,
                  shunt_conversion_us: Optional[int] = None,
                  mode: Union[int, str, None] = None) -> Settings: ...
    def cycle_seconds(self) -> float: ...
    def read(self) -> Reading: ...
    def amperes(self, data: Sequence[Tuple[Optional[int], float]]) -> List[Tuple[Optional[float], float]]: ...
    def readings(self, data: Sequence[Tuple[Optional[int], float]],
                 bus_data: Optional[Sequence[Optional[int]]] = None) -> List[Reading]: ...
