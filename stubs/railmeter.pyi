"""INA226 I2C communication module

One I2CHandle per INA226 on /dev/i2c-3: 16-bit register reads and writes,
and timed sampling runs of the shunt-voltage register (register 1) in a
background thread pinned to CPU 3.
"""

from typing import List, Tuple, final

@final
class I2CHandle:
    """I2C Device Handle

    I2CHandle(address) opens /dev/i2c-3 and selects the 7-bit slave address
    (only its low 8 bits are kept). Raises RuntimeError with the error
    number when the bus device cannot be opened, and RuntimeError "Failed
    to acquire bus access and/or talk to slave." when the address cannot be
    selected. The handle is closed when the last reference goes; dropping
    it during a run stops and joins the sampler.
    """

    def __init__(self, address: int) -> None: ...
    def write_reg(self, reg: int, value: int, /) -> None:
        """Write to an I2C register

        A failed transfer is printed, not raised.
        """

    def read_reg(self, reg: int, /) -> int:
        """Read from an I2C register

        The register's content, 0 to 65535; 0 (and a printed message) when
        the transfer fails.
        """

    def start_sampling(self, sample_interval_us: int, sample_count: int, /) -> None:
        """Start sampling data at specified intervals

        Reads register 1 every sample_interval_us microseconds until
        sample_count samples are stored; an earlier run of this handle ends
        first. Raises RuntimeError "Failed to allocate memory for data
        buffer." (a negative count, for one) or "Failed to create thread.".
        Raises OSError when the sampler cannot be pinned to CPU 3 (a machine
        with fewer CPUs): the run then goes on unpinned.
        """

    def is_sampling_complete(self) -> bool:
        """Check if sampling is complete"""

    def get_data(self) -> List[Tuple[int, float]]:
        """Get sampled data with timestamps

        (raw register value 0 to 65535, CLOCK_REALTIME seconds) per stored
        sample, in order; during a run, the samples stored so far.
        """
