"""The simulated board: Board runs commands against the board's fixed paths.

    from boardsim import Board
    with Board() as board:
        board.run(["cat", "/sys/class/gpio/gpiochip0/label"])

See sim/README.md for the command line and the control verbs.
"""

from .board import Board, BoardProcess
from .errors import SimError

__all__ = ["Board", "BoardProcess", "SimError"]
