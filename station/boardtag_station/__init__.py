"""boardtag-station: program board identities over boardtag's TCP protocol.

A production station connects to "boardtag eth" on a board (TCP port 37774)
and sends command texts "<device name> <word> <data>", one at a time; the
board answers each with the bytes "ok" or "error" and nothing else.

Every board is put on record (records) with the values it gets; those values
are claimed in the records database before the first byte goes to the
board, so no two boards get one serial number or MAC address.

The modules, along the seams of the work:

- wire: what the board's service takes, and the command texts;
- link: one connection to a board and the programming of one board;
- outcomes: results, the result log's columns and exit statuses;
- batch: boards and batch files;
- logs: the result log and the progress of a batch;
- records: the records database;
- line: a station run, up to --jobs boards at once;
- view, page, serve: the live web page of the line;
- cli: the command line;
- version: the station's version, on record with every run.

Standard library only (psycopg 3 for a PostgreSQL database), so it runs on
any station with a Python 3.
"""

from .batch import BoardJob, plan_commands, read_batch
from .cli import main, make_parser
from .link import Link, NoReply, failure_detail, program_board
from .logs import Progress, ResultLog
from .outcomes import (EXIT_CLOSED_PIPE, EXIT_ERROR_REPLY, EXIT_INTERRUPTED,
                       EXIT_NO_REPLY, EXIT_OK, EXIT_RECORDS, EXIT_REFUSED,
                       LOG_COLUMNS, RESULT_STATUS, Outcome, exit_status)
from .version import VERSION
from .wire import (BATCH_COLUMNS, COMMAND_WORDS, FIELD_WORDS, MIN_TEXT_BYTES,
                   PORT, Refused, build_text, check_device_name,
                   make_command, normalise_mac)

__all__ = [
    "BATCH_COLUMNS", "BoardJob", "COMMAND_WORDS", "EXIT_CLOSED_PIPE",
    "EXIT_ERROR_REPLY",
    "EXIT_INTERRUPTED", "EXIT_NO_REPLY", "EXIT_OK", "EXIT_RECORDS",
    "EXIT_REFUSED", "FIELD_WORDS", "LOG_COLUMNS", "Link", "MIN_TEXT_BYTES",
    "NoReply", "Outcome", "PORT", "Progress", "RESULT_STATUS", "Refused",
    "ResultLog", "build_text", "check_device_name", "exit_status",
    "failure_detail", "main", "make_command", "make_parser",
    "normalise_mac", "plan_commands", "program_board", "read_batch",
    "VERSION",
]
