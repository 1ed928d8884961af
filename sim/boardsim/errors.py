"""Errors of the simulated board's control client."""


class SimError(RuntimeError):
    """The simulator refused a control request; the message is its reason."""
