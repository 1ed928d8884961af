"""INA226 I2C communication module

One I2CHandle per INA226 on /dev/i2c-3: 16-bit register reads and writes,
and timed sampling runs of the shunt-voltage register (register 1), or
captures of every conversion, in a background thread pinned to CPU 3.
"""

from typing import List, Optional, Tuple, final

__all__ = ["I2CHandle"]
__version__: str

@final
class I2CHandle:
    """I2C Device Handle

    Opens /dev/i2c-3 and selects the 7-bit slave address (0x00 to 0x7f;
    ValueError otherwise). Raises RuntimeError with the error number when the
    bus device cannot be opened, and RuntimeError "Failed to acquire bus
    access and/or talk to slave." when the address cannot be selected, caused
    by the OSError of the selection (EBUSY: a kernel driver holds the
    address). The handle is closed when the last reference goes; dropping it
    during a run stops and joins the sampler.
    """

    def __init__(self, address: int) -> None: ...
    def write_reg(self, reg: int, value: int, /) -> None:
        """Write to an I2C register

        Writes value (0 to 65535) into register reg (0 to 255), most significant
        byte first. Raises ValueError for a register or value out of range, before
        anything reaches the bus, and OSError with the error number when the
        transfer fails (after the message "Failed to write to the i2c bus" on
        standard error).
        """

    def read_reg(self, reg: int, /) -> int:
        """Read from an I2C register

        The content of register reg (0 to 255), an int from 0 to 65535. Raises
        ValueError for a register out of range, and OSError with the error number
        when the transfer fails (after the message "Failed to read from the i2c
        bus" on standard error).
        """

    def start_sampling(self, sample_interval_us: int, sample_count: int, /) -> None:
        """Start sampling data at specified intervals

        Reads register 1 every sample_interval_us microseconds (0 or less: back
        to back) until sample_count samples are stored; an earlier run of this
        handle ends first. Raises ValueError for a count below 0 or a number that
        does not fit an int, RuntimeError "Failed to allocate memory for data
        buffer." or "Failed to create thread.", and OSError when the sampler
        cannot be pinned to CPU 3 (a machine with fewer CPUs): the run then goes
        on unpinned.
        """

    def start_capture(self, sample_count: int, bus_voltage: bool = False) -> None:
        """Start capturing every conversion once

        Polls the conversion-ready flag (CVRF of register 6) together with
        register 1, and register 2 with bus_voltage, in one combined transfer, and
        stores the results whenever the flag is set, until sample_count are
        stored: each conversion the chip completes after the start at most once,
        stamped just before the transfer that read it, at the chip's own rate.
        get_data then gives (value, time) and get_bus_data the bus voltages; a
        failed read is None and counts in failed_reads (a failed poll is a sample
        of None: a conversion may be missing there). The conversion cycle
        is taken from register 0 when the capture starts: configure the chip
        first, and read no register 6 meanwhile (that clears the flag). In
        triggered modes each conversion comes when register 0 is written. The
        thread is the sampler's, pinned to CPU 3; an earlier run of this handle
        ends first. Raises as start_sampling does.
        """

    def is_sampling_complete(self) -> bool:
        """Check if sampling is complete

        True once the latest run has ended, False while it runs and before any.
        """

    def get_data(self) -> List[Tuple[Optional[int], float]]:
        """Get sampled data with timestamps

        A list of (raw register value 0 to 65535, CLOCK_REALTIME seconds) per
        stored sample, in order; the value is None for a read that failed, its
        time stamp kept. During a run, the samples stored so far.
        """

    def get_bus_data(self) -> List[Optional[int]]:
        """Get the bus voltages of a capture

        A list of raw bus-voltage register values (0 to 65535), one per sample of
        get_data and in its order, after a capture with bus_voltage (None where
        the sample has none); empty after any other run. During a run, those
        stored so far.
        """

    def failed_reads(self) -> int:
        """Count the failed reads of the latest run

        The number of samples of the latest run whose register read failed (None
        in get_data); 0 before any run.
        """
