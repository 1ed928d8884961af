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

import atexit
import os
import secrets
import subprocess
import threading

from .board import Board, _kill_group
from .errors import SimError
from .network import MAX_LINE, NETNS_DIR, Station


def _new_station():
    for _ in range(100):
        name = "ln" + secrets.token_hex(3) + "-s"
        if not os.path.exists(os.path.join(NETNS_DIR, name)):
            try:
                return Station.for_line(name)
            except SimError:
                continue  # taken meanwhile
    raise SimError("no free name for the line's station namespace")


class Line:
    """count boards (Board keywords apply to each, except eth0 and station)
    and the station that reaches them all; a context manager."""

    def __init__(self, count, **board_kw):
        if not 1 <= count <= MAX_LINE:
            raise SimError(f"a line has 1 to {MAX_LINE} boards, not {count}")
        for key in ("eth0", "station", "index"):
            if key in board_kw:
                raise SimError(f"a line's boards take no {key!r}: the line sets it")
        self.boards = []
        self._procs = []
        self._lock = threading.Lock()
        self._closed = False
        self.station = _new_station()
        self.station_netns = self.station.name
        atexit.register(self.close)
        try:
            for index in range(count):
                self.boards.append(Board(station=self.station, index=index, **board_kw))
        except BaseException:
            self.close()
            raise

    @property
    def board_ips(self):
        return [b.board_ip for b in self.boards]

    def station_command(self, argv):
        return self.station.command(Board._argv(argv))

    def station_popen(self, argv, **kw):
        """subprocess.Popen of argv in the line's station namespace, with
        BOARDSIM_BOARDS (the boards' ids) and BOARDSIM_BOARD_IPS (their eth0
        addresses) in its environment."""
        if self._closed:
            raise SimError("the line is closed")
        env = dict(os.environ if kw.get("env") is None else kw["env"])
        env.setdefault("BOARDSIM_BOARDS", " ".join(b.id for b in self.boards))
        env.setdefault("BOARDSIM_BOARD_IPS", " ".join(self.board_ips))
        kw["env"] = env
        if "start_new_session" not in kw and "process_group" not in kw:
            kw["process_group"] = 0
        with self._lock:
            proc = subprocess.Popen(self.station_command(argv), **kw)
            self._procs.append(proc)
        return proc

    def station_run(self, argv, **kw):
        """subprocess.run of argv in the line's station namespace."""
        return Board._run(self.station_popen, argv, **kw)

    def close(self):
        """Closes every board, then ends what runs on the station and removes
        its namespace. Safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        problems = []
        for board in self.boards:
            try:
                board.close()
            except SimError as e:
                problems.append(str(e))
        with self._lock:
            procs = list(self._procs)
        for proc in procs:
            if proc.poll() is None:
                _kill_group(proc.pid)
        try:
            self.station.close()
        except SimError as e:
            problems.append(str(e))
        for proc in procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if problems:
            raise SimError("line teardown: " + "; ".join(problems))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<Line of {len(self.boards)} on {self.station_netns}>"
