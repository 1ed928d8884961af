"""The simulated board: Board runs commands against the board's fixed paths.

    from boardsim import Board
    with Board() as board:
        board.run(["cat", "/sys/class/gpio/gpiochip0/label"])
    with Line(3) as line:                 # three boards, one station
        line.station_run(["ping", "-c1", line.boards[2].board_ip])

See sim/README.md for the command line and the control verbs.
"""

from .board import Board, BoardProcess
from .errors import SimError
from .line import Line

__all__ = ["Board", "BoardProcess", "Line", "SimError"]
