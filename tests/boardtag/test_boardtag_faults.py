"""Faults and timings the simulated board cannot produce, injected into the
native build by a preloaded shim (fault_shim.c): short and failing EEPROM
writes, accept errors, and a SIGINT in the middle of a command."""

import errno
import os
import time

import pytest

from support.boardtag import (ERASED, SET_UP, WRITE_FAILED, board_has_listener, dispatched,
                              read_image, received, run, set_sn)
from support.builds import fault_shim


@pytest.fixture
def shim():
    """The shim built beside this file by Meson (tests/meson.build)."""
    return fault_shim()


def with_shim(shim, **settings):
    """The env prefix that preloads the shim into boardtag alone."""
    return ("env", f"LD_PRELOAD={shim}", *(f"BT_SHIM_{k.upper()}={v}" for k, v in settings.items()))


# A short write is finished, not taken for success: (arguments, offset, field, status).
@pytest.mark.parametrize("chunk", [1, 7, 23])
@pytest.mark.parametrize("args,offset,field,status", [
    (["sn", "S" * 80], 0, b"S" * 80, 80),
    (["sn", "KXR512B030-21070002"], 0, b"KXR512B030-21070002" + bytes(61), 80),
    (["mac1", "001122AABBCC"], 80, b"001122AABBCC" + bytes(12), 24),
    (["mac2", "001122AABBCC"], 112, b"001122AABBCC" + bytes(12), 24),
], ids=["sn-80", "sn-19", "mac1", "mac2"])
def test_short_writes_complete_the_field(tagboard, native_tool, shim, chunk, args, offset,
                                         field, status):
    prefix = with_shim(shim, pwrite_chunk=chunk)
    assert run(tagboard, native_tool, *args, prefix=prefix) == (status, b"")
    assert read_image(tagboard) == ERASED[:offset] + field + ERASED[offset + len(field):]


@pytest.mark.parametrize("settings", [
    {"pwrite_chunk": 7, "pwrite_fail_at": 1},
    {"pwrite_chunk": 7, "pwrite_zero_at": 3},
    {"pwrite_zero_at": 0},
], ids=["fails-midway", "stops-midway", "takes-nothing"])
def test_write_that_cannot_complete_fails(tagboard, native_tool, shim, settings):
    assert run(tagboard, native_tool, "sn", "S" * 80,
               prefix=with_shim(shim, **settings)) == (255, WRITE_FAILED)


def test_network_short_write_and_failure(tagboard, native_tool, shim, start_service):
    service = start_service(tagboard, native_tool,
                            prefix=with_shim(shim, pwrite_chunk=5, pwrite_fail_at=20))
    client = service.connect()
    # 80 bytes in 16 writes of 5: complete, "ok".
    assert client.ask("station01 sn KXR512B030-21070002") == b"ok"
    assert read_image(tagboard)[:80] == b"KXR512B030-21070002" + bytes(61)
    # The 5th write of the next field fails: "error", with errno's text.
    assert client.ask("station01 mac1 001122AABBCC") == b"error"
    client.send("exit")
    status, out = service.finish()
    assert status == 0
    assert (WRITE_FAILED + b"error: wrtie mac address error, Input/output error.\n") in out


TRANSIENT = [errno.ECONNABORTED, errno.EPROTO, errno.EINTR, errno.ENETDOWN, errno.ENOPROTOOPT,
             errno.EHOSTDOWN, errno.ENONET, errno.EHOSTUNREACH, errno.EOPNOTSUPP,
             errno.ENETUNREACH]


def test_accept_errors_of_one_connection_are_retried(tagboard, native_tool, shim,
                                                     start_service):
    errors = ",".join(str(e) for e in TRANSIENT)
    service = start_service(tagboard, native_tool, prefix=with_shim(shim, accept_errnos=errors))
    client = service.connect()
    assert client.ask("station01 sn KXR512B030-21070002") == b"ok"
    client.send("exit")
    status, out = service.finish()
    assert status == 0
    assert b"accept socket error" not in out


@pytest.mark.parametrize("error", [errno.EMFILE, errno.ENOBUFS, errno.EBADF])
def test_other_accept_errors_end_the_service(tagboard, native_tool, shim, start_service,
                                             error):
    errors = f"{errno.ECONNABORTED},{error}"
    service = start_service(tagboard, native_tool, prefix=with_shim(shim, accept_errnos=errors),
                            wait=False)
    status, out = service.finish()
    assert (status, out) == (255, b"start to set reuse the port.\n"
                             b"error: accept socket error, %s!\n" % os.strerror(error).encode())
    assert not board_has_listener(tagboard)


def test_sigint_during_a_command_ends_the_service_after_it(tagboard, native_tool, shim,
                                                           start_service):
    """A SIGINT that comes while a command is carried out waits for it: the
    write completes, the trace and the reply go out, and then the service
    ends as it does at any wait, its message after the whole trace."""
    held = os.path.join(tagboard.root_dir, "pwrite-held")
    service = start_service(tagboard, native_tool,
                            prefix=with_shim(shim, pwrite_hold="/root/pwrite-held"))
    client = service.connect()
    text = b"station01 sn ABCDEF"
    client.send(text)
    deadline = time.monotonic() + 30
    while not os.path.exists(held) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os.path.exists(held), "the write did not begin"
    service.interrupt()
    os.remove(held)
    assert client.reply() == b"ok"
    assert client.wait_closed()
    expected = (SET_UP + received(text) + b"cmd: " + text + b"\n"
                + dispatched("station01", "sn", "ABCDEF", "sn").encode()
                + set_sn("ABCDEF").encode() + b"boardtag: terminate!!!\n")
    assert service.finish() == (0, expected)
    assert read_image(tagboard)[:7] == b"ABCDEF\0"
    assert not board_has_listener(tagboard)
