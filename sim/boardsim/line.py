"""A production line: several simulated boards on one station namespace.

    from boardsim import Line
    with Line(3) as line:
        for board in line.boards:               # eth0 at 10.37.0.1, 10.37.1.1, ...
            board.popen(["build/boardtag/boardtag", "eth"])
        line.station_run(["nc", "-q1", line.boards[2].board_ip, "37774"], input=b"...")

The station namespace holds a bridge with one port per board; it carries
10.37.i.2/24 for board i, whose eth0 is 10.37.i.1/24, so a station program
reaches every board of the line at once. Board 0 has the addresses a lone
board has.
"""

import shutil

from . import procs, state
from .board import Board
from .errors import SimError
from .network import MAX_LINE, Station


class Line(procs.StationCommands):
    """count boards (Board keywords apply to each, except eth0 and station)
    and the station that reaches them all; a context manager."""

    def __init__(self, count, **board_kw):
        if not 1 <= count <= MAX_LINE:
            raise SimError(f"a line has 1 to {MAX_LINE} boards, not {count}")
        for key in ("eth0", "station", "index"):
            if key in board_kw:
                raise SimError(f"a line's boards take no {key!r}: the line sets it")
        self.boards = []
        self.station = None
        self._closed = False
        # The line's own state directory names its station namespace, so that
        # a sweep after its owner's death finds it.
        self.id = state.new_state_dir("ln")
        self.station_netns = self.id + "-s"
        self._commands = procs.Commands("the line", lambda: {
            "BOARDSIM_BOARDS": " ".join(b.id for b in self.boards),
            "BOARDSIM_BOARD_IPS": " ".join(self.board_ips)})
        state.opened(self)
        try:
            self.station = Station.for_line(self.station_netns)
            state.write_registry(self.id, {"station_netns": self.station_netns,
                                           "state_dir": state.state_dir(self.id)})
            for index in range(count):
                self.boards.append(Board(station=self.station, index=index, **board_kw))
        except BaseException:
            self.close()
            raise

    @property
    def board_ips(self):
        return [b.board_ip for b in self.boards]

    def station_popen(self, argv, **kw):
        """subprocess.Popen of argv in the line's station namespace, with
        BOARDSIM_BOARDS (the boards' ids) and BOARDSIM_BOARD_IPS (their eth0
        addresses) in its environment."""
        return super().station_popen(argv, **kw)

    def close(self):
        """Closes every board, then ends what runs on the station and removes
        its namespace and state directory. Safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        started = []

        def close_boards():
            failed = []
            for board in self.boards:
                try:
                    board.close()
                except SimError as e:
                    failed.append(str(e))
            if failed:
                raise SimError("; ".join(failed))

        def kill_commands():
            started.extend(self._commands.kill())

        def delete_station():
            if self.station is not None:
                self.station.close()
            self._commands.reap(started, 5)

        def remove_state():
            shutil.rmtree(state.state_dir(self.id), ignore_errors=True)

        try:
            procs.teardown("line", (close_boards, kill_commands, delete_station, remove_state))
        finally:
            state.closed(self)

    def __repr__(self):
        return f"<Line of {len(self.boards)} on {self.station_netns}>"
