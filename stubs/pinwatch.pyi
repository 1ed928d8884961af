"""GPIO objects whose watchers call a callback on every edge of their line
(sysfs GPIO class).

The type is reached as pinwatch.GPIO; its own name is "fpio", so
representations read "<pinwatch.fpio object at ...>".
"""

from typing import Callable, Optional, final

@final
class GPIO:
    """GPIO objects

    GPIO(pin, edge, callback) unexports and exports the line (pin text in
    the kernel's global numbering, "17"), makes it an input and sets its
    edge ("none", "rising", "falling" or "both"). The callback gets one str
    argument, the level character and a line feed ("1\\n"); None means no
    callback. Raises TypeError "Parameter must be callable" for a callback
    that is neither None nor callable (the line stays configured).
    """

    def __init__(
        self, pin: str, edge: str, callback: Optional[Callable[[str], object]], /
    ) -> None: ...
    def init(
        self, pin: str, edge: str, callback: Optional[Callable[[str], object]], /
    ) -> None:
        """Initialize GPIO with pin, edge mode, and callback

        Runs the construction again on this object; the new callback is
        used from the next edge on.
        """

    def wait_interrupt(self) -> None:
        """Wait for an interrupt

        Starts one more detached watcher for this object and returns at
        once. A watcher ends at the first edge after its object is
        destroyed, or when a wait or read fails (printed, not raised).
        Raises RuntimeError "Failed to create thread".
        """
