"""GPIO objects whose watchers call a callback on every edge of their line
(sysfs GPIO class).

The type is reached as pinwatch.GPIO; its own name is "fpio", so
representations read "<pinwatch.fpio object at ...>".
"""

from typing import Callable, Optional, final

__version__: str

@final
class GPIO:
    """GPIO objects

    Unexports and exports the line (pin text in the kernel's global numbering,
    "17"), makes it an input and sets its edge ("none", "rising",
    "falling" or "both"). Each step prints its own failure; when the export,
    the direction or the edge cannot be set, raises OSError with the error
    number and the sysfs file of the first step that failed (the unexport of
    a line that was not exported is no failure).
    The callback gets one str argument, the level character and a line feed
    ("1\\n"); None means no callback. Raises TypeError "Parameter must be
    callable" for a callback that is neither None nor callable (the line stays
    configured), and OSError when no wake descriptor can be made.
    """

    def __init__(
        self, pin: str, edge: str, callback: Optional[Callable[[str], object]], /
    ) -> None: ...
    def init(
        self, pin: str, edge: str, callback: Optional[Callable[[str], object]], /
    ) -> None:
        """Initialize GPIO with pin, edge mode, and callback

        Runs the construction again on this object. The watchers started so far
        end at once; watchers started afterwards watch the new line and call the
        new callback.
        """

    def wait_interrupt(self) -> None:
        """Wait for an interrupt

        Starts one more detached watcher for this object and returns at once. The
        watcher calls the callback with the value text ("0\\n" or "1\\n") on
        every edge. It ends, and unexports its line, as soon as the object is
        destroyed or initialised again, or when a wait or read fails (printed, not
        raised). Raises RuntimeError "Failed to create thread".
        """
