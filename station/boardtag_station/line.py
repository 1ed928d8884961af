"""A station run: each board's values claimed on record, then the board
programmed, its outcomes on record and in the log as they happen."""

import queue
import signal
import sys
import threading

from . import records
from .batch import plan_commands
from .link import program_board
from .logs import ResultLog
from .outcomes import EXIT_OK, EXIT_REFUSED, Outcome, exit_status
from .records import Conflict, RecordsError, Taken, now_text
from .version import VERSION
from .wire import Refused

class Run:
    """One station run: the records store, the log, and each board's claim
    and outcomes on record as they happen. Boards in flight at once share
    it: the store and the log take one call at a time."""

    def __init__(self, args, store, log):
        self.args = args
        self.store = store
        self.log = log
        self.run_id = None

    def start(self, source, batch=None, checksum=None):
        block = self.args.mac_block
        self.run_id = self.store.start_run(
            self.args.station, source, version=VERSION, batch=batch,
            checksum=checksum, block=str(block) if block else None)
        self.checksum = checksum

    def program(self, job, waiting=None):
        """Claim, then program one board; its outcomes."""
        try:
            attempt, commands = self.store.claim(
                self.run_id, job.row, self.args.station, job.host,
                job.value("sn"), job.macs(), job.value("flash") is not None,
                lambda macs: plan_commands(job, macs, self.args),
                block=self.args.mac_block if job.block else None,
                reprogram=self.args.reprogram,
                resume=getattr(self.args, "resume", False),
                checksum=getattr(self, "checksum", None))
        except Conflict as exc:
            result = ("refused" if not isinstance(exc, Taken)
                      else "done" if exc.mine else "taken")
            outcome = Outcome(now_text(), job.host, "sn",
                              job.value("sn") or "", result, str(exc),
                              self.run_id, job.row)
            self.log.write(outcome)
            return [outcome]
        sent = []

        def sending(i):
            sent.append(i)
            self.store.set_result(attempt, i, records.SENT)

        def record(i, outcome):
            outcome.run, outcome.row = self.run_id, job.row
            self.log.write(outcome)
            self.store.set_result(attempt, i, outcome.result, outcome.detail)

        outcomes = program_board(job.host, self.args.port, commands,
                                 self.args.timeout, record, sending,
                                 self.args.connect_wait, waiting)
        if sent:
            self.store.finish(attempt,
                              all(o.result == "ok" for o in outcomes))
        else:
            # The board never got a byte: its values may go to another.
            self.store.release(attempt)
        return outcomes


class Line:
    """Up to `jobs` boards of a batch in flight at once, each on a thread of
    its own; this thread starts them, shows what they come to and stops
    starting new ones on Ctrl-C. The records decide every claim, so boards
    in flight at once are as safe as boards one after another."""

    POLL = 0.2          # seconds; Ctrl-C is acted on at least this often

    def __init__(self, run, jobs, progress):
        self.run = run
        self.jobs = jobs
        self.progress = progress
        self.events = queue.Queue()
        self.flight = {}            # row -> job
        self.threads = []

    def _work(self, job):
        try:
            outcomes = self.run.program(
                job, lambda: self.events.put(("waiting", job, None)))
            self.events.put(("done", job, outcomes))
        except Exception as exc:
            self.events.put(("error", job, exc))

    def _start(self, job):
        self.flight[job.row] = job
        self.progress.start(job.host, job.row)
        thread = threading.Thread(target=self._work, args=(job,),
                                  name=f"row {job.row}", daemon=True)
        self.threads.append(thread)
        thread.start()

    def _take(self):
        """Handle one event from a board; its exit status, or None."""
        try:
            kind, job, value = self.events.get(timeout=self.POLL)
        except queue.Empty:
            return None
        if kind == "waiting":
            self.progress.waiting(job.host, job.row)
            return None
        del self.flight[job.row]
        if kind == "error":
            self.progress.flight.pop((job.row, job.host), None)
            if isinstance(value, RecordsError):
                value.mid_batch = True
            self.failure = self.failure or value
            return None
        self.progress.board_done(job.host, value, job.row)
        return exit_status(value)

    def _on_interrupt(self, signum, frame):
        # The first Ctrl-C is only noted, for the loop to act on where it
        # is safe to (an exception here could land between taking a
        # board's result and recording it, and lose that board). The
        # second leaves at once, wherever it lands.
        if self.interrupted or not self.flight:
            raise KeyboardInterrupt
        self.interrupted = True

    def program(self, jobs):
        """Program every job (until Ctrl-C); the worst exit status."""
        status = EXIT_OK
        waiting = list(jobs)
        self.failure = None
        self.interrupted = False
        told = False
        # Only where Ctrl-C reaches the station at all: a station started
        # with SIGINT ignored keeps it ignored.
        catch = (threading.current_thread() is threading.main_thread()
                 and signal.getsignal(signal.SIGINT) is not signal.SIG_IGN)
        previous = signal.signal(signal.SIGINT, self._on_interrupt) \
            if catch else None
        try:
            while waiting or self.flight:
                while (waiting and len(self.flight) < self.jobs
                       and not self.interrupted and self.failure is None):
                    self._start(waiting.pop(0))
                if self.interrupted and not told:
                    told = True
                    self.progress.note(
                        "interrupted: no new board is started; waiting for "
                        "the boards in flight (Ctrl-C again leaves at "
                        "once): " + "; ".join(self.progress.in_flight()))
                if not self.flight:
                    break
                status = max(status, self._take() or EXIT_OK)
        except KeyboardInterrupt:
            self._leave()
            raise
        finally:
            if catch:
                signal.signal(signal.SIGINT, previous)
        if self.failure is not None:
            raise self.failure
        if self.interrupted:
            self.progress.finish()
            raise KeyboardInterrupt
        return status

    def _leave(self):
        if self.flight:
            self.progress.note(
                "leaving with boards in flight; the records tell what each "
                "got: " + "; ".join(self.progress.in_flight()))
        self.left = True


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


def run_jobs(jobs, args, progress, source, batch=None, checksum=None):
    store = records.open_store(args.db)
    line = None
    try:
        where = ((lambda job: f"{source}:{job.row}") if progress
                 else (lambda job: "command line"))
        precheck(store, jobs, where)
        note = (progress.note if progress else
                lambda text: print(f"boardtag-station: {text}",
                                   file=sys.stderr))
        if args.mac_block:
            block_check(store, args.mac_block, len(jobs), note,
                        args.reprogram or getattr(args, "resume", False))
        log = ResultLog(args.log)
        run = Run(args, store, log)
        try:
            run.start(source, batch, checksum)
            if progress:
                note(f"run {run.run_id} on station {args.station}, records "
                     f"in {store.where}")
                line = Line(run, args.jobs, progress)
                status = line.program(jobs)
                progress.finish()
                return status
            return program_one(run, jobs[0])
        finally:
            log.close()
    finally:
        # A station leaving at once with boards in flight leaves the
        # connection to the process's end: a thread may be inside it.
        if not (line and getattr(line, "left", False)):
            store.close()


def program_one(run, job):
    """A single board from the command line, in this thread: Ctrl-C stops
    it at once."""
    try:
        outcomes = run.program(job)
    except RecordsError as exc:
        exc.mid_batch = True
        raise
    for o in outcomes:
        print(f"{o.host} {o.field} {o.value}: {o.result}"
              + (f" ({o.detail})" if o.detail else ""),
              file=sys.stdout if o.result == "ok" else sys.stderr)
    return exit_status(outcomes)


def export_records(args):
    store = records.open_store(args.db, create=False)
    try:
        store.export(sys.stdout, args.run, args.latest)
    finally:
        store.close()
    return EXIT_OK


def dry_run(jobs, args, batch, checksum):
    """Show what each board would get, and every refusal, as the records
    stand: claims worked out read-only, each row's MAC addresses from the
    block as if the rows before it had taken theirs. Sends nothing and
    writes nothing."""
    try:
        store = records.open_store(args.db, create=False)
    except records.NoDatabase as exc:
        print(f"boardtag-station: {exc}: nothing is on record yet",
              file=sys.stderr)
        store = records.open_store(":memory:")
    try:
        where = ((lambda job: f"{batch}:{job.row}") if batch
                 else (lambda job: "command line"))
        precheck(store, jobs, where)
        if args.mac_block:
            block_check(store, args.mac_block, len(jobs),
                        lambda text: print(f"boardtag-station: {text}",
                                           file=sys.stderr),
                        args.reprogram or args.resume)
        planned = set()
        status = EXIT_OK
        for job in jobs:
            board = f"row {job.row}: {job.host}" if batch else job.host
            try:
                _, commands = store.claim(
                    None, job.row, args.station, job.host, job.value("sn"),
                    job.macs(), job.value("flash") is not None,
                    lambda macs, job=job: plan_commands(job, macs, args),
                    block=args.mac_block if job.block else None,
                    reprogram=args.reprogram, resume=args.resume,
                    checksum=checksum, planned=planned)
            except Taken as exc:
                print(f"{board}: {exc}")
                continue
            except Conflict as exc:
                print(f"{board}: refused: {exc}")
                status = max(status, EXIT_REFUSED)
                continue
            for cmd in commands:
                print(f"{board}: {cmd.text.decode()}")
        return status
    finally:
        store.close()

