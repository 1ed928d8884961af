"""The link to one board: a TCP connection to its service, one command text
at a time, each waiting for its reply.

After a time-out or a reply it cannot read, the link is abandoned rather
than risk a late reply or two merged texts.
"""

import errno
import select
import socket
import time

from .outcomes import Outcome
from .records import now_text
from .wire import EXIT_WORD

REPLIES = (b"ok", b"error")
CONNECT_RETRY = 0.2     # seconds between tries while a board comes up

# What a board whose service is not up yet makes a connect fail with: a
# kernel that is up but no listener, a network not up yet, or no answer.
NOT_UP_YET = (errno.ECONNREFUSED, errno.EHOSTUNREACH, errno.ENETUNREACH,
              errno.ETIMEDOUT, errno.ECONNRESET)


def _not_up_yet(exc):
    return isinstance(exc, socket.timeout) or (
        isinstance(exc, OSError) and exc.errno in NOT_UP_YET)


class NoReply(Exception):
    """A command got no usable reply; `result` names how (a log result)."""

    def __init__(self, result, detail):
        super().__init__(detail)
        self.result = result
        self.detail = detail


# ---------------------------------------------------------------------------
# Talking to one board

class Link:
    """One TCP connection to a board's service, one command at a time."""

    def __init__(self, host, port, timeout, wait=0.0, waiting=None):
        """Connect, trying again for up to `wait` seconds while the board's
        service is not listening yet (a board still booting refuses the
        connection, or does not answer at all); `waiting()` is called once,
        when the first try has failed and the station waits."""
        try:
            infos = socket.getaddrinfo(host, port, socket.AF_INET,
                                       socket.SOCK_STREAM)
        except (socket.gaierror, UnicodeError) as exc:
            raise NoReply("connect-failed", f"cannot resolve {host}: {exc}")
        deadline = time.monotonic() + wait
        told = False
        while True:
            last = None
            for family, kind, proto, _, addr in infos:
                sock = socket.socket(family, kind, proto)
                try:
                    sock.settimeout(timeout)
                    sock.connect(addr)
                except OSError as exc:
                    sock.close()
                    last = exc
                    continue
                # Each text leaves in one segment as soon as it is written.
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.sock = sock
                return
            left = deadline - time.monotonic()
            if left <= 0 or not _not_up_yet(last):
                break
            if waiting and not told:
                waiting()
                told = True
            time.sleep(min(CONNECT_RETRY, left))
        if isinstance(last, socket.timeout):
            raise NoReply("connect-failed",
                          f"connecting to {host}:{port} timed out after "
                          f"{timeout:g} s")
        reason = last.strerror if last and last.strerror else last
        raise NoReply("connect-failed", f"cannot connect to {host}:{port}: "
                      f"{reason}")

    def close(self):
        self.sock.close()

    def _check_idle(self):
        """Before sending: nothing may be waiting, not even an end of stream.

        Stray bytes would be read as the next reply, and a connection the
        board has closed would swallow the text.
        """
        readable, _, _ = select.select([self.sock], [], [], 0)
        if not readable:
            return
        try:
            stray = self.sock.recv(64)
        except OSError as exc:
            raise NoReply("closed", f"connection lost: {exc}")
        if not stray:
            raise NoReply("closed", "the board closed the connection")
        raise NoReply("bad-reply", f"unexpected bytes {stray!r} from the board")

    def _send(self, text, timeout):
        self._check_idle()
        try:
            self.sock.settimeout(timeout)
            self.sock.sendall(text)
        except OSError as exc:
            raise NoReply("closed", f"sending failed: {exc}")

    def _receive(self, deadline, late):
        """One receive before the deadline; `late` says what did not come."""
        remaining = deadline - time.monotonic()
        try:
            if remaining <= 0:
                raise socket.timeout
            self.sock.settimeout(remaining)
            return self.sock.recv(64)
        except socket.timeout:
            raise NoReply("timeout", late)
        except OSError as exc:
            raise NoReply("closed", f"connection lost: {exc}")

    def exchange(self, text, timeout):
        """Send one command text and return its reply, "ok" or "error"."""
        self._send(text, timeout)
        deadline = time.monotonic() + timeout
        reply = b""
        while reply not in REPLIES:
            if not any(r.startswith(reply) for r in REPLIES):
                raise NoReply("bad-reply", f"unexpected reply {reply!r}")
            got = f" (got {reply!r})" if reply else ""
            chunk = self._receive(deadline,
                                  f"no reply within {timeout:g} s{got}")
            if not chunk:
                raise NoReply("closed", "the board closed the connection "
                              f"without replying{got}")
            reply += chunk
        return reply.decode()

    def stop_service(self, timeout):
        """Send "exit" and wait for the board to close without a reply."""
        self._send(EXIT_WORD.encode(), timeout)
        chunk = self._receive(time.monotonic() + timeout,
                              "the board did not close the connection "
                              f"within {timeout:g} s")
        if chunk:
            raise NoReply("bad-reply", f"unexpected reply {chunk!r} to exit")
        return "ok"



def program_board(host, port, commands, connect_timeout, record=None,
                  sending=None, connect_wait=0.0, waiting=None):
    """Carry out one board's commands in order; stop at the first failure.

    Each outcome goes to `record(index, outcome)` as soon as it is known,
    and all of them are returned; `sending(index)` is called just before a
    command's text goes out. The connection is tried for up to
    `connect_wait` seconds, `waiting()` called when the station starts to
    wait for it.

    A board whose serial number was refused should not get its MAC addresses
    or an eMMC flash, and after a time-out the connection cannot be trusted
    with another text, so whatever follows a failure is logged as not sent.
    """
    outcomes = []

    def log(i, result, detail=""):
        cmd = commands[i]
        outcome = Outcome(now_text(), host, cmd.field, cmd.value, result,
                          detail)
        outcomes.append(outcome)
        if record:
            record(i, outcome)

    def rest_not_sent(start):
        for i in range(start, len(commands)):
            log(i, "not-sent", "an earlier command failed")

    try:
        link = Link(host, port, connect_timeout, connect_wait, waiting)
    except NoReply as exc:
        log(0, exc.result, exc.detail)
        rest_not_sent(1)
        return outcomes
    try:
        for i, cmd in enumerate(commands):
            if sending:
                sending(i)
            try:
                if cmd.field == "stop":
                    reply = link.stop_service(cmd.timeout)
                    log(i, reply, "the service ended")
                else:
                    reply = link.exchange(cmd.text, cmd.timeout)
                    log(i, reply, failure_detail(cmd, reply))
            except NoReply as exc:
                reply = exc.result
                log(i, exc.result, failure_detail(cmd, exc.result, exc.detail))
            if reply != "ok":
                rest_not_sent(i + 1)
                break
    finally:
        link.close()
    return outcomes


def failure_detail(cmd, result, detail=""):
    """Why a command failed, in words a line operator can act on."""
    if cmd.field == "flash":
        if result == "timeout":
            return (f"no reply within the flash time-out ({cmd.timeout:g} s); "
                    "the update may still be running")
        if result == "error":
            return ("the board answered \"error\": the update script failed "
                    "or could not be started")
        if result == "closed":
            return f"connection lost during the update: {detail}"
    elif result == "error":
        return "the board answered \"error\""
    return detail


