"""The simulated at24 contents file, driven by shell tools and plain system
calls inside the board, checked against the image file on the host."""

import os

import pytest

from boardsim import SimError
from support.sim import CALL, T, run_py

EEPROM = "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom"


def sh(board, script):
    return board.run(["sh", "-c", script], capture_output=True, text=True, timeout=T)


def image(board):
    with open(board.eeprom_image, "rb") as f:
        return f.read()


SYSCALLS = """
    import json, os
    fd = os.open(%r, os.O_RDWR)
    print(json.dumps({
        "cross_end": call(os.pwrite, fd, b"abcdefgh", 251),
        "last_byte": call(os.pwrite, fd, b"Z", 255),
        "at_end": call(os.pwrite, fd, b"x", 256),
        "beyond": call(os.pwrite, fd, b"x", 4096),
        "read_cross": call(os.pread, fd, 100, 250),
        "read_at_end": call(os.pread, fd, 16, 256),
        "read_beyond": call(os.pread, fd, 16, 1000),
        "whole": call(os.pread, fd, 4096, 0),
        "size": os.fstat(fd).st_size,
        "mode": oct(os.fstat(fd).st_mode),
    }))
""" % EEPROM


def test_ends_of_the_file_as_sysfs_binary_attribute(board):
    res = run_py(board, SYSCALLS, prelude=CALL)
    assert res["cross_end"] == 5  # cut to 256 - 251
    assert res["last_byte"] == 1
    assert res["at_end"] == res["beyond"] == "EFBIG"
    assert res["read_at_end"] == res["read_beyond"] == ""
    assert res["size"] == 256 and res["mode"] == "0o100600"
    img = image(board)
    assert img[251:256] == b"abcdZ"
    assert img[:251] == b"\xff" * 251
    assert bytes.fromhex(res["whole"]) == img
    assert bytes.fromhex(res["read_cross"]) == img[250:]


def test_shell_tools(board):
    r = sh(board, f"""
        printf 'hello' | dd of={EEPROM} bs=1 seek=10 conv=notrunc 2>/dev/null || exit 10
        printf 'tail!' | dd of={EEPROM} bs=5 seek=253 oflag=seek_bytes conv=notrunc 2>/dev/null
        echo "dd=$?"
        cat {EEPROM} | wc -c
        dd if={EEPROM} bs=1 skip=256 2>/dev/null | wc -c
        dd if={EEPROM} bs=1 skip=250 count=100 2>/dev/null | wc -c
        stat -c '%a %s %F' {EEPROM}
    """)
    assert r.returncode == 0, r.stderr
    # dd writes the 3 bytes left over from its short write again, at 256.
    assert r.stdout.split("\n")[:5] == ["dd=1", "256", "0", "6", "600 256 regular file"]
    img = image(board)
    assert img[10:15] == b"hello" and img[253:] == b"tai"
    assert img[:10] == b"\xff" * 10 and img[15:253] == b"\xff" * 238

    # A shell redirection opens with O_TRUNC, which sysfs ignores.
    r = sh(board, f"echo sn123 > {EEPROM} && stat -c %s {EEPROM}")
    assert r.returncode == 0 and r.stdout == "256\n", r.stderr
    assert image(board)[:6] == b"sn123\n" and image(board)[10:15] == b"hello"

    r = sh(board, f"printf x | dd of={EEPROM} bs=1 seek=256 2>&1")
    assert r.returncode == 1 and "File too large" in r.stdout


APPEND_AND_NAMES = """
    import json, os
    fd = os.open(%(e)r, os.O_WRONLY | os.O_APPEND)
    out = [os.write(fd, b"cd"), os.write(fd, b"ef")]
    os.close(fd)
    with open(%(e)r, "rb") as f:
        out.append(f.read(8).hex())
    out += [call(os.unlink, %(e)r), call(os.rename, %(e)r, %(e)r + ".old"),
            call(os.open, %(e)r + ".new", os.O_WRONLY | os.O_CREAT)]
    print(json.dumps(out))
""" % {"e": EEPROM}


@pytest.mark.kernel
def test_append_writes_at_the_file_position_and_names_stay(board):
    # kernfs writes an O_APPEND write at the file position: a fresh open's is
    # 0, and each write moves it on.
    r = sh(board, f"echo sn >> {EEPROM} && printf ab >> {EEPROM} && od -An -tx1 -N4 {EEPROM}")
    assert (r.returncode, r.stdout.split()) == (0, ["61", "62", "0a", "ff"]), r.stderr
    # The client directory's entries can be neither removed nor renamed,
    # nor new ones made.
    res = run_py(board, APPEND_AND_NAMES, prelude=CALL)
    assert res == [2, 2, "63646566ffffffff", "EPERM", "EPERM", "EACCES"]
    assert sh(board, f"cat {os.path.dirname(EEPROM)}/name").stdout == "24c02\n"


def test_image_and_contents_file_are_the_same_bytes(board):
    board.eeprom.write(80, b"001122334455")
    r = sh(board, f"dd if={EEPROM} bs=1 skip=80 count=12 2>/dev/null")
    assert r.stdout == "001122334455"
    sh(board, f"printf 'SN-1' | dd of={EEPROM} conv=notrunc 2>/dev/null")
    assert board.eeprom.read(0, 4) == b"SN-1" == image(board)[:4]
    assert board.eeprom.read() == image(board)


OPEN = """
    import errno, json, os
    def try_open(flags):
        try:
            os.close(os.open(%r, flags))
            return "ok"
        except OSError as e:
            return errno.errorcode[e.errno]
    print(json.dumps([try_open(os.O_RDONLY), try_open(os.O_WRONLY), try_open(os.O_RDWR)]))
""" % EEPROM


@pytest.mark.kernel(cases=("384-expected0",))
@pytest.mark.parametrize("mode, expected", [
    (0o600, ["ok", "ok", "ok"]),
    (0o400, ["ok", "EACCES", "EACCES"]),
    (0o200, ["EACCES", "ok", "EACCES"]),
    (0o000, ["EACCES", "EACCES", "EACCES"]),
])
def test_open_checks_the_mode_even_for_root(board, mode, expected):
    assert os.geteuid() == 0
    r = sh(board, f"chmod {mode:o} {EEPROM}")
    assert r.returncode == 0, r.stderr
    assert run_py(board, OPEN) == expected


@pytest.mark.parametrize("name", ["EIO", "ETIMEDOUT"])
def test_failing_writes(board, name):
    board.eeprom.fail_writes(2, name)
    board.eeprom.write_log(clear=True)
    res = run_py(board, """
        import errno, json, os
        fd = os.open(%r, os.O_RDWR)
        out = []
        for i in range(3):
            try:
                out.append(os.pwrite(fd, b"data", 16 * i))
            except OSError as e:
                out.append(errno.errorcode[e.errno])
        print(json.dumps(out))
    """ % EEPROM)
    assert res == [name, name, 4]
    img = image(board)
    assert img[:8] == b"\xff" * 8 and img[32:36] == b"data"
    log = board.eeprom.write_log()
    assert [(e["offset"], e["length"], e["count"], e["errno"]) for e in log] == [
        (0, 4, None, name), (16, 4, None, name), (32, 4, 4, None)]
    assert board.eeprom.write_count() == 3


@pytest.mark.kernel
def test_writes_naked_part_way(board):
    """A chip that stops acknowledging page writes after three: the write()
    keeps those three pages, fails with ETIMEDOUT once at24 has retried the
    fourth for its 25 ms, and so does every write after it until the chip
    takes writes again; reads go on meanwhile."""
    board.eeprom.nak_after(3)
    res = run_py(board, """
        import json, os, time
        fd = os.open(%r, os.O_RDWR)
        t0 = time.monotonic()
        first = call(os.pwrite, fd, b"A" * 80, 4)
        took = time.monotonic() - t0
        print(json.dumps([first, took, call(os.pwrite, fd, b"B", 200),
                          call(os.pread, fd, 256, 0)]))
    """ % EEPROM, prelude=CALL)
    first, took, second, contents = res
    assert (first, second) == ("ETIMEDOUT", "ETIMEDOUT")
    # at24 counts its 25 ms in jiffies, which an emulated guest's timer can
    # advance in jumps: only part of it is sure to pass.
    assert took >= 0.01
    # Pages are the chip's 8-byte ones: 4-7, 8-15 and 16-23 were written.
    assert bytes.fromhex(contents) == b"\xff" * 4 + b"A" * 20 + b"\xff" * 232
    board.eeprom.nak_after(None)
    res = run_py(board, """
        import json, os
        fd = os.open(%r, os.O_RDWR)
        print(json.dumps(call(os.pwrite, fd, b"C" * 80, 4)))
    """ % EEPROM, prelude=CALL)
    assert res == 80
    assert board.eeprom.read() == b"\xff" * 4 + b"C" * 80 + b"\xff" * 172


def test_failing_opens(board):
    board.eeprom.fail_open(2, "ENODEV")
    r = sh(board, f"for i in 1 2 3; do cat {EEPROM} >/dev/null 2>&1; echo $?; done; cat {EEPROM} 2>&1 >/dev/null")
    assert r.stdout == "1\n1\n0\n"
    board.eeprom.fail_open(1)
    r = sh(board, f"cat {EEPROM} 2>&1 >/dev/null")
    assert "Permission denied" in r.stdout


def test_write_cycle_timing(board):
    board.eeprom.set_timing(True)
    res = run_py(board, """
        import json, os, time
        fd = os.open(%r, os.O_RDWR)
        t0 = time.monotonic()
        n = os.pwrite(fd, bytes(80), 0)     # ten 8-byte pages
        t1 = time.monotonic()
        os.pwrite(fd, b"x", 100)            # waits for the last page of the first
        t2 = time.monotonic()
        print(json.dumps([n, t1 - t0, t2 - t0]))
    """ % EEPROM)
    n, first, both = res
    assert n == 80
    # Each page after the first waits one write cycle, and the eleventh page
    # waits for the tenth's.  Only lower bounds hold on a loaded machine: the
    # time between the two calls is the scheduler's, not the chip's.
    assert first >= 9 * 0.005 - 0.001
    assert both >= 10 * 0.005 - 0.001
    assert image(board)[:80] == bytes(80)


def test_bad_control_requests_are_refused(board):
    for words in (["read", "250", "10"], ["write", "255", "0000"], ["write", "0", "zz"],
                  ["fail_writes", "1", "ENOSUCH"], ["nak_after", "-2"], ["nak_after"],
                  ["set_timing", "2"], ["frobnicate"]):
        with pytest.raises(SimError):
            board.ctl("eeprom", *words)


def test_timing_option_and_image_checks(make_board, tmp_path):
    board = make_board(eth0=False, options={"eeprom-timing": True})
    res = run_py(board, """
        import json, os, time
        fd = os.open(%r, os.O_RDWR)
        t0 = time.monotonic()
        os.pwrite(fd, bytes(24), 0)
        print(json.dumps(time.monotonic() - t0))
    """ % EEPROM)
    assert res >= 2 * 0.005 - 0.001
    short = tmp_path / "short.img"
    short.write_bytes(b"\xff" * 100)
    for image in (short, tmp_path / "missing.img"):
        with pytest.raises(SimError, match="eeprom"):
            make_board(eth0=False, options={"eeprom-image": str(image)})
