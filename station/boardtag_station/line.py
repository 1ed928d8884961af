"""A station run: each board's values claimed on record, then the board
programmed, its outcomes on record and in the log as they happen."""

import sys

from . import records
from .batch import plan_commands
from .link import program_board
from .logs import ResultLog
from .outcomes import EXIT_OK, Outcome, exit_status
from .records import Conflict, RecordsError, now_text
from .wire import Refused

class Run:
    """One station run: the records store, the log, and each board's claim
    and outcomes on record as they happen."""

    def __init__(self, args, store, log):
        self.args = args
        self.store = store
        self.log = log
        self.run_id = None

    def start(self, source):
        self.run_id = self.store.start_run(self.args.station, source)

    def program(self, job):
        """Claim, then program one board; its outcomes."""
        try:
            attempt, commands = self.store.claim(
                self.run_id, job.row, self.args.station, job.host,
                job.value("sn"), job.macs(), job.value("flash") is not None,
                lambda macs: plan_commands(job, macs, self.args),
                block=self.args.mac_block if job.block else None,
                reprogram=self.args.reprogram)
        except Conflict as exc:
            outcome = Outcome(now_text(), job.host, "sn",
                              job.value("sn") or "", "refused", str(exc),
                              self.run_id, job.row)
            self.log.write(outcome)
            return [outcome]

        def sending(i):
            self.store.set_result(attempt, i, records.SENT)

        def record(i, outcome):
            outcome.run, outcome.row = self.run_id, job.row
            self.log.write(outcome)
            self.store.set_result(attempt, i, outcome.result, outcome.detail)

        outcomes = program_board(job.host, self.args.port, commands,
                                 self.args.timeout, record, sending)
        self.store.finish(attempt, all(o.result == "ok" for o in outcomes))
        return outcomes


def precheck(store, jobs, where):
    """Refuse the batch when the records give one of its MAC addresses to
    another board: that row could never be programmed."""
    problems = []
    for job in jobs:
        for problem in store.conflicts(job.value("sn"), job.macs()):
            problems.append(f"{where(job)}: {problem}")
    if problems:
        raise Refused("\n".join(problems))


LOW_SHARE = 10          # a block runs low below one tenth of it free


def block_check(store, block, boards, progress_note, reprogram):
    """Say how a block stands before a batch; refuse when none is left
    (unless the boards are on record with their addresses already)."""
    free = store.free_count(block)
    if free < 2 and not reprogram:
        raise Refused(block.exhausted(free))
    need = 2 * boards
    if free < need:
        progress_note(f"warning: the MAC block {block} has {free} free "
                      f"addresses for {boards} boards: only {free // 2} of "
                      "them can get two, the others will be refused")
    elif free - need < max(block.size // LOW_SHARE, 2):
        progress_note(f"warning: the MAC block {block} runs low: "
                      f"{free - need} of {block.size} addresses will be free "
                      "after this batch")


def run_jobs(jobs, args, progress, source):
    store = records.open_store(args.db)
    try:
        where = ((lambda job: f"{source}:{job.row}") if progress
                 else (lambda job: "command line"))
        precheck(store, jobs, where)
        note = (progress.note if progress else
                lambda text: print(f"boardtag-station: {text}",
                                   file=sys.stderr))
        if args.mac_block:
            block_check(store, args.mac_block, len(jobs), note,
                        args.reprogram)
        log = ResultLog(args.log)
        run = Run(args, store, log)
        try:
            run.start(source)
            if progress:
                note(f"run {run.run_id} on station {args.station}, records "
                     f"in {store.where}")
            status = EXIT_OK
            for job in jobs:
                if progress:
                    progress.start(job.host)
                try:
                    outcomes = run.program(job)
                except RecordsError as exc:
                    exc.mid_batch = True
                    raise
                status = max(status, exit_status(outcomes))
                if progress:
                    progress.board_done(job.host, outcomes, job.row)
                else:
                    for o in outcomes:
                        print(f"{o.host} {o.field} {o.value}: {o.result}"
                              + (f" ({o.detail})" if o.detail else ""),
                              file=sys.stdout if o.result == "ok"
                              else sys.stderr)
        finally:
            log.close()
        if progress:
            progress.finish()
        return status
    finally:
        store.close()


def export_records(args):
    store = records.open_store(args.db)
    try:
        store.export(sys.stdout, args.run)
    finally:
        store.close()
    return EXIT_OK

