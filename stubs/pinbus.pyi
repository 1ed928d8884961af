"""GPIO lines through the sysfs GPIO class, and one edge watcher that stamps
the edges of collection runs.

A line is named by its number in the kernel's global GPIO numbering, given
as text ("17"), and passed unchanged into the sysfs paths. Failures of the
sysfs operations are printed; write_gpio, read_gpio and init_pinwatch also
raise OSError for them.

Importing this module replaces SIGINT handling for the whole process: from
then on Ctrl-C stops the watchers and ends the process with exit status 1
through SystemExit(1) raised in the main thread (finally blocks run, files
are flushed), instead of raising KeyboardInterrupt. A second Ctrl-C, or an
exit not done within three seconds, ends the process at once, with exit
status 1 too.

The order a script follows: set_callback, init_pinwatch, wait_interrupt,
set_collect_flag (as often as wanted), get_timestamps, stop_isr_thread.
"""

from typing import Callable, List, Optional

__version__: str

def write_gpio(pin: str, level: str, /) -> None:
    """Write GPIO level

    Unexports and exports the line, makes it an output and writes the level
    text ("0" or "1"). Each step prints its own failure; when the export,
    the direction or the level cannot be set, raises OSError with the error
    number and the sysfs file of the first step that failed. The unexport of
    a line that was not exported is no failure.
    """

def read_gpio(pin: str, /) -> int:
    """Read GPIO level

    Unexports and exports the line, makes it an input and returns its level,
    0 or 1. Raises OSError when the value file cannot be read.
    """

def set_callback(callback: Callable[[bytes], object], /) -> None:
    """Set the callback function

    The watcher calls it at the first edge of every collection run with one
    bytes argument: the level character and a line feed (b"1\\n"). Raises
    TypeError "Parameter must be callable" for anything that is not
    callable, None included; the registered callback then stays.
    """

def init_pinwatch(pin: str, edge: str, /) -> None:
    """Initialize GPIO for interrupt

    Unexports and exports the line, makes it an input and sets its edge
    ("none", "rising", "falling" or "both"). Each step prints its own
    failure; when the export, the direction or the edge cannot be set, raises
    OSError with the error number and the sysfs file of the first step that
    failed. The unexport of a line that was not exported is no failure.
    """

def wait_interrupt(pin: str, count: str, /) -> None:
    """Wait for an interrupt

    Starts a detached watcher on the line and returns at once. The count
    text is the number of edges per collection run, read as atoi reads it.
    The line must have been prepared with init_pinwatch. Raises MemoryError
    or RuntimeError "Failed to create thread"; failures inside the watcher
    are only printed.
    """

def stop_isr_thread() -> None:
    """Stop the ISR thread

    Clears the run flag for the life of the process: every watcher, waiting
    or not, ends at once and unexports its line, and watchers started later
    end as soon as they have started.
    """

def get_timestamps() -> Optional[List[float]]:
    """Get current timestamp

    The stamps of the current or latest run, in seconds since the Unix epoch
    (CLOCK_REALTIME), or None before any stamp was stored. Clears the stored
    stamps (not their count), so a second call returns 0.0 values.
    """

def set_collect_flag() -> None:
    """set collect timestamp

    Starts a collection run: the next edges are stamped until the run has as
    many stamps as the watcher's count.
    """
