"""What a command came to: the results a log can hold and the exit status
each calls for."""

from dataclasses import dataclass


EXIT_OK = 0
EXIT_ERROR_REPLY = 1
EXIT_REFUSED = 2
EXIT_NO_REPLY = 3
EXIT_RECORDS = 4
EXIT_INTERRUPTED = 130
EXIT_CLOSED_PIPE = 141          # as for a program the closed pipe ended

# Results in the log, and the exit status each one calls for.
RESULT_STATUS = {
    "ok": EXIT_OK,
    "error": EXIT_ERROR_REPLY,
    "not-sent": EXIT_OK,        # the failure before it carries the status
    "connect-failed": EXIT_NO_REPLY,
    "timeout": EXIT_NO_REPLY,
    "closed": EXIT_NO_REPLY,
    "bad-reply": EXIT_NO_REPLY,
    "refused": EXIT_REFUSED,    # the records give a value to another board
    "taken": EXIT_OK,           # another station has done it, or does it now
    "done": EXIT_OK,            # on record as done by this station before
}

# Results that are no failure of the board.
PASSED = ("ok", "not-sent", "taken", "done")

LOG_COLUMNS = ("time", "run", "row", "host", "field", "value", "result",
               "detail")


@dataclass
class Outcome:
    time: str
    host: str
    field: str
    value: str
    result: str
    detail: str
    run: str = ""
    row: int = 0

    def row_cells(self):
        return [getattr(self, name) for name in LOG_COLUMNS]


def exit_status(outcomes):
    """0 only if every command got "ok"; otherwise the worst failure."""
    return max((RESULT_STATUS[o.result] for o in outcomes), default=EXIT_OK)


