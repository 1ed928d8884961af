"""Control of the simulated AT24C02 EEPROM (control words "eeprom ...").

The device shows the at24 contents file, 256 bytes, mode 0600, backed by the
board's image file (Board.eeprom_image), which every read and write of the
file reaches at once.

Verbs (the reply text after "ok"):

    eeprom read [OFFSET [LENGTH]]   -> the image bytes, hex (default: all 256)
    eeprom write OFFSET HEX         -> "" ; stores bytes into the image
    eeprom fail_writes N [ERRNO]    -> "" ; the next N write() calls fail
                                       (default EIO; ETIMEDOUT as the at24
                                       driver reports a chip that never acks)
    eeprom fail_open N [ERRNO]      -> "" ; the next N open() calls fail
                                       (default EACCES)
    eeprom nak_after N              -> "" ; the chip acknowledges the next N
                                       page writes, then NAKs every one (as
                                       with its WP pin raised) until set
                                       again; -1 (the start) acknowledges
                                       all. A write() that meets a NAKed
                                       page keeps the pages before it and
                                       fails with ETIMEDOUT, as at24 does
    eeprom set_timing 0|1           -> "" ; AT24C02 write cycles: 5 ms for
                                       every 8-byte page written, during which
                                       the chip answers nothing
    eeprom stats                    -> {"writes", "reads", "opens", "mode"}
    eeprom log [clear]              -> [{"t", "offset", "length", "count",
                                       "errno"}] for every write() call:
                                       length asked for, count stored (null
                                       on failure), errno name or null

ERRNO is a name ("EIO") or a number. Offsets and counts accept 0x hex.
"""

import json


class EepromControl:
    SIZE = 256

    def __init__(self, ctl):
        self._ctl = ctl

    def read(self, offset=0, length=SIZE):
        """The image's bytes at offset (not through the contents file)."""
        return bytes.fromhex(self._ctl("eeprom", "read", offset, length))

    def write(self, offset, data):
        """Stores data in the image at offset (not through the contents file)."""
        self._ctl("eeprom", "write", offset, bytes(data).hex())

    def fail_writes(self, n, errno="EIO"):
        """The next n write() calls on the contents file fail with errno."""
        self._ctl("eeprom", "fail_writes", n, errno)

    def fail_open(self, n, errno="EACCES"):
        """The next n open() calls of the contents file fail with errno."""
        self._ctl("eeprom", "fail_open", n, errno)

    def nak_after(self, pages):
        """The chip takes the next `pages` page writes and NAKs the rest,
        until called again; None (or -1) takes them all."""
        self._ctl("eeprom", "nak_after", -1 if pages is None else pages)

    def set_timing(self, flag):
        """Turns the AT24C02 write-cycle timing on or off."""
        self._ctl("eeprom", "set_timing", 1 if flag else 0)

    def stats(self):
        """Counts of write(), read() and open() calls, and the file's mode."""
        return json.loads(self._ctl("eeprom", "stats"))

    def write_count(self):
        """How many write() calls have reached the device."""
        return self.stats()["writes"]

    def write_log(self, clear=False):
        """One record per write() call: {"t", "offset", "length", "count",
        "errno"}; clear=True empties the log after reading it."""
        words = ["eeprom", "log"] + (["clear"] if clear else [])
        return json.loads(self._ctl(*words))
