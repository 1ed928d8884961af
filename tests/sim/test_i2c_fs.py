"""The simulated /dev/i2c-3 and its INA226, driven inside the board by
i2c-tools, python3-smbus2 and plain ioctls, checked against the simulator's
transaction log and waveform."""

import json
import textwrap
import time

import pytest

from boardsim import SimError
from support import sim
from support.scripts import RUN_TIMEOUT, BoardScript
from support.sim import CALL, PY

INA = 0x40


def tool(board, *argv):
    return board.run(list(argv), capture_output=True, text=True, timeout=RUN_TIMEOUT)


def run_py(board, code, prelude=""):
    """Runs a Python snippet (after IOCTL_HELPERS) on the board; returns the
    JSON it prints."""
    return sim.run_py(board, code, prelude=IOCTL_HELPERS + prelude)


# Native i2c-dev structures and a raw ioctl that reports the errno name.
IOCTL_HELPERS = textwrap.dedent("""
    import ctypes, errno, json, os, time
    I2C_SLAVE, I2C_FUNCS, I2C_SLAVE_FORCE, I2C_RDWR, I2C_SMBUS = 0x703, 0x705, 0x706, 0x707, 0x720
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
    class Msg(ctypes.Structure):
        _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                    ("len", ctypes.c_uint16), ("buf", ctypes.c_void_p)]
    class Rdwr(ctypes.Structure):
        _fields_ = [("msgs", ctypes.c_void_p), ("nmsgs", ctypes.c_uint32)]
    def ioctl(fd, req, arg):
        r = libc.ioctl(fd, req, arg)
        return r if r >= 0 else errno.errorcode[ctypes.get_errno()]
    def rdwr(fd, *msgs):
        '''msgs: (addr, flags, bytes-or-read-length); returns (result, [read data hex]).'''
        arr = (Msg * max(len(msgs), 1))()
        bufs = []
        for i, (addr, flags, data) in enumerate(msgs):
            b = ctypes.create_string_buffer(data if isinstance(data, bytes) else data, max(
                len(data) if isinstance(data, bytes) else data, 1))
            bufs.append(b)
            n = len(data) if isinstance(data, bytes) else data
            arr[i] = Msg(addr, flags, n, ctypes.addressof(b))
        req = Rdwr(ctypes.addressof(arr), len(msgs))
        res = ioctl(fd, I2C_RDWR, ctypes.addressof(req))
        return res, [bufs[i].raw[:arr[i].len].hex() for i, m in enumerate(msgs) if m[1] & 1]
    def read_reg(fd, addr, reg):
        res, data = rdwr(fd, (addr, 0, bytes([reg])), (addr, 1, 2))
        return int(data[0], 16) if res == 2 else res
    def write_reg(fd, addr, reg, value):
        return rdwr(fd, (addr, 0, bytes([reg, value >> 8, value & 0xff])))[0]
    fd = os.open("/dev/i2c-3", os.O_RDWR)
""")


@pytest.mark.kernel
def test_i2ctransfer_reads_the_ids(board):
    r = tool(board, "i2ctransfer", "-y", "3", "w1@0x40", "0xfe", "r2")
    assert (r.returncode, r.stdout) == (0, "0x54 0x49\n"), r.stderr
    r = tool(board, "i2ctransfer", "-y", "3", "w1@0x40", "0xff", "r2")
    assert r.stdout == "0x22 0x60\n"


@pytest.mark.parametrize("name, text", [("ENXIO", "No such device or address"),
                                        ("EREMOTEIO", "Remote I/O error")])
def test_missing_address_fails_the_transfer(board, name, text):
    if name != "ENXIO":
        board.i2c.set_missing_errno(name)
    r = tool(board, "i2ctransfer", "-y", "3", "w1@0x41", "0xfe", "r2")
    assert r.returncode == 1
    assert r.stderr.strip() == f"Error: Sending messages failed: {text}"
    [entry] = board.i2c.log()
    assert entry["errno"] == name
    assert [(m["addr"], m["flags"], m["data"]) for m in entry["msgs"]] == [(0x41, 0, "fe")]


@pytest.mark.kernel
def test_smbus_tools(board):
    # SMBus words are little-endian: the INA226's MSB-first ids come back swapped.
    r = tool(board, "i2cget", "-y", "3", "0x40", "0xfe", "w")
    assert (r.returncode, r.stdout) == (0, "0x4954\n"), r.stderr
    r = tool(board, "i2cset", "-y", "3", "0x40", "0x07", "0x3412", "w")
    assert r.returncode == 0, r.stderr
    assert board.i2c.get_reg(INA, 7) == 0x1234
    r = tool(board, "i2cget", "-y", "3", "0x40", "0xfe")
    assert r.stdout == "0x54\n"
    r = tool(board, "i2cdetect", "-y", "3")
    assert r.returncode == 0, r.stderr
    found = [cell for line in r.stdout.splitlines()[1:] for cell in line[4:].split()
             if cell not in ("--",)]
    assert found == ["40"]
    r = tool(board, "i2cget", "-y", "3", "0x41", "0xfe", "w")
    assert r.returncode != 0 and "Read failed" in r.stderr


@pytest.mark.kernel
def test_smbus2_i2c_rdwr(board):
    res = run_py(board, """
        from smbus2 import SMBus, i2c_msg
        with SMBus(3) as bus:
            w = i2c_msg.write(0x40, [0x05, 0x0a, 0x00])
            bus.i2c_rdwr(w)
            p, r = i2c_msg.write(0x40, [0x05]), i2c_msg.read(0x40, 2)
            bus.i2c_rdwr(p, r)
            word = bus.read_word_data(0x40, 0xff)
        print(json.dumps([list(r), word]))
    """)
    assert res == [[0x0a, 0x00], 0x6022]
    assert board.i2c.get_reg(INA, 5) == 0x0a00


@pytest.mark.kernel
def test_ioctl_error_table(board, board_kind):
    board.i2c.set_busy(0x48, True)
    res = run_py(board, """
        import fcntl
        out = {}
        def slave(req, addr):
            try:
                return fcntl.ioctl(fd, req, addr)
            except OSError as e:
                return errno.errorcode[e.errno]
        out["slave_7f"] = slave(I2C_SLAVE, 0x7f)
        out["slave_80"] = slave(I2C_SLAVE, 0x80)
        out["slave_busy"] = slave(I2C_SLAVE, 0x48)
        out["force_busy"] = slave(I2C_SLAVE_FORCE, 0x48)
        out["force_80"] = slave(I2C_SLAVE_FORCE, 0x80)
        funcs = ctypes.c_ulong(0)
        out["funcs"] = ioctl(fd, I2C_FUNCS, ctypes.addressof(funcs))
        out["funcs_value"] = funcs.value
        out["funcs_fault"] = ioctl(fd, I2C_FUNCS, 8)
        out["rdwr_null_msgs"] = ioctl(fd, I2C_RDWR, ctypes.addressof(Rdwr(None, 1)))
        arr = (Msg * 43)()
        out["rdwr_0"] = ioctl(fd, I2C_RDWR, ctypes.addressof(Rdwr(ctypes.addressof(arr), 0)))
        out["rdwr_43"] = ioctl(fd, I2C_RDWR, ctypes.addressof(Rdwr(ctypes.addressof(arr), 43)))
        out["rdwr_fault"] = ioctl(fd, I2C_RDWR, 16)
        bad_buf = (Msg * 1)(Msg(0x40, 0, 1, 24))
        out["rdwr_bad_buf"] = ioctl(fd, I2C_RDWR, ctypes.addressof(Rdwr(ctypes.addressof(bad_buf), 1)))
        big = ctypes.create_string_buffer(8193)
        out["len_8192"] = rdwr(fd, (0x40, 1, 8192))[0]
        too_long = (Msg * 2)(Msg(0x40, 0, 1, ctypes.addressof(big)), Msg(0x40, 1, 8193, ctypes.addressof(big)))
        out["len_8193"] = ioctl(fd, I2C_RDWR, ctypes.addressof(Rdwr(ctypes.addressof(too_long), 2)))
        out["rdwr_42"] = rdwr(fd, *[(0x40, 0, b"\\xfe")] * 41, (0x40, 1, 2))
        # fcntl.ioctl hands the kernel a copy of the structure; its pointers stay the caller's.
        reg, val = ctypes.create_string_buffer(b"\\xff", 1), ctypes.create_string_buffer(2)
        pair = (Msg * 2)(Msg(0x40, 0, 1, ctypes.addressof(reg)), Msg(0x40, 1, 2, ctypes.addressof(val)))
        out["fcntl_rdwr"] = [fcntl.ioctl(fd, I2C_RDWR, Rdwr(ctypes.addressof(pair), 2)), val.raw.hex()]
        out["retries"] = ioctl(fd, 0x701, 3)
        out["timeout"] = ioctl(fd, 0x702, 100)
        out["retries_too_many"] = ioctl(fd, 0x701, 2**31)
        out["pec_on_off"] = [ioctl(fd, 0x708, 1), ioctl(fd, 0x708, 0)]
        out["slave_3ff_7bit"] = slave(I2C_SLAVE_FORCE, 0x3ff)
        out["tenbit"] = ioctl(fd, 0x704, 1)
        out["slave_3ff"] = slave(I2C_SLAVE_FORCE, 0x3ff)
        out["slave_400"] = slave(I2C_SLAVE_FORCE, 0x400)
        out["ioctl_other"] = ioctl(fd, 0x5401, 0)   # TCGETS
        try:
            os.lseek(fd, 0, os.SEEK_SET)
            out["lseek"] = "ok"
        except OSError as e:
            out["lseek"] = errno.errorcode[e.errno]
        print(json.dumps(out))
    """)
    assert res == {
        "slave_7f": 0, "slave_80": "EINVAL", "slave_busy": "EBUSY", "force_busy": 0,
        "force_80": "EINVAL",
        "funcs": 0, "funcs_value": res["funcs_value"], "funcs_fault": "EFAULT",
        "rdwr_null_msgs": "EINVAL", "rdwr_0": "EINVAL", "rdwr_43": "EINVAL",
        "rdwr_fault": "EFAULT", "rdwr_bad_buf": "EFAULT",
        "len_8192": 1, "len_8193": "EINVAL", "rdwr_42": [42, ["5449"]],
        "fcntl_rdwr": [2, "2260"],
        "retries": 0, "timeout": 0, "retries_too_many": "EINVAL", "pec_on_off": [0, 0],
        "slave_3ff_7bit": "EINVAL", "tenbit": 0, "slave_3ff": 0, "slave_400": "EINVAL",
        "ioctl_other": "ENOTTY", "lseek": "ESPIPE",
    }
    # I2C, SMBus emulation with PEC, protocol mangling: what rk3x reports.
    assert res["funcs_value"] == 0x0eff000d
    # Requests refused by the checks never reach the bus (the simulated
    # board's bus log shows it).
    if board_kind == "fuse":
        assert len(board.i2c.log()) == 3


def test_i2cdetect_lists_the_adapters_functions(board):
    r = tool(board, "i2cdetect", "-F", "3")
    assert r.returncode == 0, r.stderr
    listed = dict(line.rsplit(None, 1) for line in r.stdout.splitlines()[1:])
    assert listed["SMBus PEC"] == "yes" and listed["I2C"] == "yes"
    assert (listed["SMBus Block Write"], listed["SMBus Block Read"]) == ("yes", "no")


@pytest.mark.kernel
def test_both_adapters_are_listed_and_have_nodes(board):
    r = tool(board, "i2cdetect", "-l")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "".join(f"i2c-{n}\ti2c       \trk3x-i2c                        \tI2C adapter\n"
                               for n in (3, 5))
    r = tool(board, "sh", "-c", "cd /sys/bus/i2c/devices && cat i2c-3/name i2c-5/name 5-0050/name "
                                "/sys/class/i2c-dev/i2c-5/name /sys/class/i2c-dev/i2c-5/dev; "
                                "readlink -f /sys/class/i2c-dev/i2c-5/device/5-0050 5-0050; "
                                "echo x > i2c-5/name")
    assert "Permission denied" in r.stderr
    lines = r.stdout.splitlines()
    assert lines[:5] == ["rk3x-i2c", "rk3x-i2c", "24c02", "rk3x-i2c", "89:5"]
    assert lines[5] == lines[6]
    # The EEPROM's bus: at24 holds 0x50 (UU, and I2C_SLAVE is EBUSY), nothing
    # else answers.
    r = tool(board, "i2cdetect", "-y", "5")
    found = [cell for line in r.stdout.splitlines()[1:] for cell in line[4:].split() if cell != "--"]
    assert (r.returncode, found) == (0, ["UU"]), r.stderr
    res = run_py(board, """
        fd5 = os.open("/dev/i2c-5", os.O_RDWR)
        out = [ioctl(fd5, I2C_SLAVE, 0x50), ioctl(fd5, I2C_SLAVE, 0x51)]
        try:
            os.read(fd5, 1)
        except OSError as e:
            out.append(errno.errorcode[e.errno])
        funcs = ctypes.c_ulong()
        out.append(ioctl(fd5, I2C_FUNCS, ctypes.addressof(funcs)))
        print(json.dumps(out + [funcs.value]))
    """)
    assert res == ["EBUSY", 0, "ENXIO", 0, 0x0eff000d]


EEPROM = "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom"

# The AT24C02 on bus 5, reached past at24 with I2C_SLAVE_FORCE and I2C_RDWR,
# and the contents file at24 makes of the same chip. Each step: a name, what
# it does ("rdwr" messages (addr, flags, bytes or count), "read" with the
# file's address, the contents file's "pread"/"pwrite"), and whether it waits
# out a write cycle after (the chip answers nothing for 5 ms after a page).
WIRE_STEPS = [
    ("rolls_over", "rdwr", [(0x50, 0, b"\xfc"), (0x50, 1, 8)], False),
    ("counter_goes_on", "read", 2, False),
    ("page_wraps", "rdwr", [(0x50, 0, b"\x0e" + b"ABCDEFGHIJ")], True),
    ("after_the_page", "read", 1, False),
    ("rewrite", "rdwr", [(0x50, 0, b"\x30PQ")], False),
    ("file_waits_for_the_cycle", "pread", (2, 0x30), False),
    ("file_writes", "pwrite", (b"xyz", 100), True),
    ("file_bytes_on_the_wire", "rdwr", [(0x50, 0, b"\x63"), (0x50, 1, 4)], False),
    ("address_alone", "rdwr", [(0x50, 0, b"")], False),
    ("pointer_only", "rdwr", [(0x50, 0, b"\x20")], False),
    ("reads_from_the_pointer", "read", 1, False),
    ("nobody_at_0x51", "rdwr", [(0x51, 0, b"\x00")], False),
]
WIRE = """
    fd5 = os.open("/dev/i2c-5", os.O_RDWR)
    out = {"slave": ioctl(fd5, I2C_SLAVE, 0x50), "force": ioctl(fd5, I2C_SLAVE_FORCE, 0x50)}
    contents = os.open(%r, os.O_RDWR)
    for name, how, arg, pause in STEPS:
        if how == "rdwr":
            out[name] = rdwr(fd5, *arg)
        elif how == "read":
            out[name] = call(os.read, fd5, arg)
        elif how == "pread":
            out[name] = call(os.pread, contents, *arg)
        else:
            out[name] = call(os.pwrite, contents, *arg)
        if pause:
            time.sleep(0.02)
    print(json.dumps(out))
""" % EEPROM


@pytest.mark.kernel
def test_the_eeprom_answers_the_wire_from_the_contents_files_store(board):
    board.eeprom.write(0, bytes(range(256)))
    res = run_py(board, f"STEPS = {WIRE_STEPS!r}\n" + textwrap.dedent(WIRE), prelude=CALL)
    page = b"CDEFGHIJ"          # 14, 15, then round to 8 ... 15 again
    assert res == {
        "slave": "EBUSY", "force": 0,
        "rolls_over": [2, ["fcfdfeff00010203"]],
        "counter_goes_on": "0405",
        "page_wraps": [1, []],
        "after_the_page": "43",           # the counter wrapped with the page
        "rewrite": [1, []],
        "file_waits_for_the_cycle": b"PQ".hex(),
        "file_writes": 3,
        "file_bytes_on_the_wire": [2, [(b"c" + b"xyz").hex()]],
        "address_alone": [1, []],
        "pointer_only": [1, []],
        "reads_from_the_pointer": "20",
        "nobody_at_0x51": ["ENXIO", []],
    }
    expected = bytearray(range(256))
    expected[8:16] = page
    expected[0x30:0x32] = b"PQ"
    expected[100:103] = b"xyz"
    assert board.eeprom.read() == bytes(expected)
    # A chip that stops acknowledging page writes refuses them on the wire
    # too, storing nothing, and still answers reads.
    board.eeprom.nak_after(1)
    res = run_py(board, """
        fd5 = os.open("/dev/i2c-5", os.O_RDWR)
        out = [rdwr(fd5, (0x50, 0, b"\\x40AB"))[0]]
        time.sleep(0.02)
        out += [rdwr(fd5, (0x50, 0, b"\\x48CD"))[0], rdwr(fd5, (0x50, 0, b"\\x40"), (0x50, 1, 10))]
        print(json.dumps(out))
    """)
    assert res == [1, "ENXIO", [2, [(b"AB" + bytes(range(0x42, 0x4a))).hex()]]]
    board.eeprom.nak_after(None)


# The write cycle on the FUSE board: every poll of the address that starts
# before the cycle's end is NAKed, and the first acknowledged one comes 5 ms
# or more after the page was sent, whether i2c-dev or at24 sent it.
POLL = """
    fd5 = os.open("/dev/i2c-5", os.O_RDWR)
    contents = os.open(%r, os.O_RDWR)
    out = {}
    for how in ("wire", "file"):
        before = time.monotonic()
        if how == "wire":
            rdwr(fd5, (0x50, 0, b"\\x10" + b"12345678"))
        else:
            os.pwrite(contents, b"abcdefgh", 0x18)
        after = time.monotonic()
        polls = []
        while time.monotonic() - after < 2:
            t = time.monotonic()
            polls.append((t, rdwr(fd5, (0x50, 0, b""))[0], time.monotonic()))
            if polls[-1][1] == 1:
                break
        out[how] = [before, after, polls]
    print(json.dumps(out))
""" % EEPROM


@pytest.mark.fuse_only("the chip's write cycle")
def test_the_eeprom_naks_its_address_while_it_programs(board):
    res = run_py(board, POLL)
    for how, (before, after, polls) in res.items():
        assert polls[-1][1] == 1, how           # acknowledged again in the end
        assert all(result == "ENXIO" for _, result, _ in polls[:-1]), how
        # The cycle starts at the stop, between the call's start and return.
        assert polls[-1][2] >= before + 0.005, how
        assert all(start < after + 0.005 for start, _, _ in polls[:-1]), how
    assert board.eeprom.read(0x10, 16) == b"12345678abcdefgh"


def test_pec_and_ten_bit_as_the_core_sends_them(board):
    # With PEC the word read takes a third byte and checks it: the INA226
    # sends no PEC, so the check fails.
    r = tool(board, "i2cget", "-y", "3", "0x40", "0xfe", "wp")
    assert r.returncode != 0 and "Read failed" in r.stderr
    assert [m["len"] for m in board.i2c.log()[-1]["msgs"]] == [1, 3]
    board.i2c.log(clear=True)
    r = tool(board, "i2cset", "-y", "3", "0x40", "0x07", "0x1234", "wp")
    assert r.returncode == 0, r.stderr
    (sent,) = board.i2c.log()[-1]["msgs"]
    # CRC-8 over the address byte 0x80 and 07 34 12 (the word LSB first).
    assert sent["data"] == "073412" + "%02x" % crc8(bytes([0x80, 0x07, 0x34, 0x12]))
    # Ten-bit addressing is taken by i2c-dev, but the controller sends the
    # low seven bits of the address only.
    res = run_py(board, """
        import fcntl
        fcntl.ioctl(fd, 0x704, 1)
        fcntl.ioctl(fd, I2C_SLAVE, 0x240)
        os.write(fd, b"\\xfe")
        print(json.dumps(os.read(fd, 2).hex()))
    """)
    assert res == "5449"
    assert board.i2c.log()[-1]["msgs"][0]["flags"] == 0x11   # I2C_M_TEN | I2C_M_RD


@pytest.mark.kernel
def test_a_ten_bit_request_reaches_the_address_below_it(board):
    # rk3x puts (addr & 0x7f) << 1 on the wire, whatever the request says.
    res = run_py(board, """
        import fcntl
        fcntl.ioctl(fd, 0x704, 1)                # I2C_TENBIT
        fcntl.ioctl(fd, I2C_SLAVE, 0x240)
        os.write(fd, b"\\xfe")
        out = [os.read(fd, 2).hex()]
        out.append(rdwr(fd, (0x440, 0x10, b"\\xff"), (0x440, 0x11, 2)))   # I2C_M_TEN
        out.append(rdwr(fd, (0x3c1, 0x10, b"\\xff"), (0x3c1, 0x11, 2)))   # 0x41: nobody
        print(json.dumps(out))
    """)
    assert res == ["5449", [2, ["2260"]], ["ENXIO", ["0000"]]]


# SMBus block reads and block process calls go through the core's emulation
# whatever the adapter reports: rk3x reads the one count byte the message asks
# for, and a count above 32 ends the call in EPROTO. A process call writes
# the chip first.
BLOCK_CALLS = """
    from smbus2 import SMBus
    out = []
    with SMBus(3) as bus:
        for how, reg, data in CASES:
            f = bus.read_block_data if how == "read" else bus.block_process_call
            out.append(call(lambda: f(0x40, reg, *data)))
    print(json.dumps(out))
"""


@pytest.mark.kernel
def test_block_read_and_block_process_call(board, board_kind):
    board.i2c.set_reg(INA, 5, 0x0300)
    cases = [
        ("read", 0xfe, []),       # the manufacturer id's first byte, 0x54, is no count
        ("read", 0x05, []),       # calibration 0x0300: a count of 3, nothing read past it
        ("call", 0x05, [[0x00]]),  # writes calibration 0x0100 (the count 1, then 0x00), then reads
        ("call", 0xff, [[0x01]]),  # the die id is read-only: 0x22 is no count
        ("read", 0x07, []),       # mask/enable 0: an empty block
    ]
    res = run_py(board, CALL + f"CASES = {cases!r}\n" + textwrap.dedent(BLOCK_CALLS))
    assert res == ["EPROTO", [0, 0, 0], [0], "EPROTO", []]
    assert board.i2c.get_reg(INA, 5) == 0x0100
    if board_kind == "fuse":
        sent = [[(m["flags"], m["len"], m["data"]) for m in t["msgs"]] for t in board.i2c.log()]
        assert sent == [
            [(0, 1, "fe"), (0x401, 1, "54")],
            [(0, 1, "05"), (0x401, 1, "03")],
            [(0, 3, "050100"), (0x401, 1, "01")],
            [(0, 3, "ff0101"), (0x401, 1, "22")],
            [(0, 1, "07"), (0x401, 1, "00")],
        ]


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xff if crc & 0x80 else (crc << 1) & 0xff
    return crc


@pytest.mark.kernel
def test_plain_read_and_write_use_the_files_own_address(board):
    board.i2c.add_device(0x41)
    board.i2c.set_reg(0x41, 7, 0x4141)
    res = run_py(board, """
        import fcntl
        fd2 = os.open("/dev/i2c-3", os.O_RDWR)
        out = [call(os.read, fd, 2)]                # address 0 after open: nobody there
        fcntl.ioctl(fd, I2C_SLAVE, 0x40)
        fcntl.ioctl(fd2, I2C_SLAVE, 0x41)
        out += [call(os.write, fd, b"\\x07\\xab\\xcd"), call(os.write, fd2, b"\\x07"),
                call(os.read, fd, 2), call(os.read, fd2, 3)]
        print(json.dumps(out))
    """, prelude=CALL)
    assert res == ["ENXIO", 3, 1, "abcd", "414141"]
    assert board.i2c.get_reg(0x40, 7) == 0xABCD


# Not on the kernel board: under emulation the four reads after the reset
# can outlast the first 2.2 ms conversion cycle.
def test_register_model(board):
    board.i2c.set_waveform(INA, "const", -400)
    time.sleep(0.005)                        # two conversions of it
    res = run_py(board, """
        A = 0x40
        out = {"reset": [read_reg(fd, A, r) for r in (0, 5, 6, 7, 0xfe, 0xff, 0x08, 0x80)]}
        write_reg(fd, A, 0, 0x0527)
        write_reg(fd, A, 5, 0xffff)          # bit 15 of Calibration is not there
        write_reg(fd, A, 7, 0xbeef)
        write_reg(fd, A, 1, 0x1111)          # read-only: acknowledged, ignored
        write_reg(fd, A, 0xfe, 0)
        out["written"] = [read_reg(fd, A, r) for r in (0, 5, 7, 1, 0xfe)]
        write_reg(fd, A, 5, 2048)            # Current = Shunt * 2048 / 2048
        time.sleep(0.08)                     # ...from the next cycle on (16 x 2.2 ms)
        out["current"] = [read_reg(fd, A, 4), read_reg(fd, A, 3)]
        # The pointer stays where a 1-byte write put it; longer reads repeat it.
        rdwr(fd, (A, 0, b"\\x07"))
        out["pointer"] = [rdwr(fd, (A, 1, 2))[1], rdwr(fd, (A, 1, 5))[1], rdwr(fd, (A, 1, 1))[1]]
        before_reset = time.time()
        write_reg(fd, A, 0, 0x8000)          # reset
        after_reset = time.time()
        out["after_reset"] = [read_reg(fd, A, r) for r in (0, 5, 7)]
        before_read = time.time()
        out["shunt_after_reset"] = read_reg(fd, A, 1)
        out["reset_times"] = [before_reset, after_reset, before_read, time.time()]
        time.sleep(0.005)
        out["converted"] = read_reg(fd, A, 1)
        print(json.dumps(out))
    """)
    # Mask/Enable shows CVRF: conversions completed since power-on.
    assert res["reset"] == [0x4127, 0, 0x0008, 0, 0x5449, 0x2260, 0, 0]
    assert res["written"] == [0x4527, 0x7fff, 0xbeef, 0x10000 - 400, 0x5449]
    # 400 LSB of Current; Power = 400 * 4000 (5 V) / 20000.
    assert res["current"] == [0x10000 - 400, 80]
    assert res["pointer"] == [["beef"], ["beefbeefbe"], ["be"]]
    assert res["after_reset"] == [0x4127, 0, 0]
    # A reset clears the results until its first conversion completes. A
    # loaded machine can take the read after that cycle's end, which the
    # simulator reports.
    before_reset, after_reset, before_read, after_read = res["reset_times"]
    if not board.i2c.conversions(INA, before_reset, after_read):
        assert res["shunt_after_reset"] == 0
    elif board.i2c.conversions(INA, after_reset, before_read):
        assert res["shunt_after_reset"] == 0x10000 - 400
    assert res["converted"] == 0x10000 - 400


@pytest.mark.kernel
def test_control_registers_and_devices(board):
    board.i2c.set_reg(INA, 2, 0x1F40)       # read-only registers are settable here
    board.i2c.set_reg(INA, 4, 0x1234)
    assert board.i2c.get_reg(INA, 2) == 0x1F40 and board.i2c.get_reg(INA, 4) == 0x1234
    board.i2c.add_device(0x45)
    assert board.i2c.devices() == [0x40, 0x45]
    board.i2c.remove_device(INA)
    r = tool(board, "i2ctransfer", "-y", "3", "w1@0x40", "0xfe", "r2")
    assert r.returncode == 1
    r = tool(board, "i2ctransfer", "-y", "3", "w1@0x45", "0xfe", "r2")
    assert r.stdout == "0x54 0x49\n"
    for words in (["add_device", "0x45"], ["remove_device", "0x40"], ["get_reg", "0x80", "0"],
                  ["set_waveform", "0x45", "square", "1"], ["set_waveform", "0x45", "steps", "1", "2", "0"],
                  ["set_waveform", "0x45", "table", "1", "0", "0", "5"], ["fail_transfers", "1", "EWHAT"],
                  ["waveform_at", "0x45", "1e300"], ["waveform_at", "0x45", "99999999999999999999"],
                  ["set_reg", "0x45", "0x100", "0"], ["set_reg", "0x45", "1", "0x10000"]):
        with pytest.raises(SimError):
            board.ctl("i2c", *words)


def test_transaction_log_bytes(board):
    board.i2c.set_reg(INA, 7, 0xABCD)
    board.i2c.log(clear=True)
    before = time.time()
    r = tool(board, "i2ctransfer", "-y", "3", "w3@0x40", "0x05", "0x12", "0x34", "w1@0x40", "0x07", "r2")
    after = time.time()
    assert r.stdout == "0xab 0xcd\n"
    [entry] = board.i2c.log(clear=True)
    assert before <= entry["t"] <= after and entry["errno"] is None
    assert entry["msgs"] == [
        {"addr": 0x40, "flags": 0, "len": 3, "data": "051234"},
        {"addr": 0x40, "flags": 0, "len": 1, "data": "07"},
        {"addr": 0x40, "flags": 1, "len": 2, "data": "abcd"},
    ]
    assert board.i2c.log() == []


# Waits for a line on stdin, then reads the shunt register for a while, each
# read after a time stamp of its own.
WAVEFORM_READS = """
    print("ready", flush=True)
    input()
    out, go = [], time.time()
    while time.time() - go < %r:
        t = time.time()
        out.append((t, read_reg(fd, 0x40, 1)))
        time.sleep(0.002)
    print(json.dumps(out))
"""


def sample_waveform(board, duration, set_waveform):
    """Runs WAVEFORM_READS, calling set_waveform() once the script is ready."""
    code = IOCTL_HELPERS + textwrap.dedent(WAVEFORM_READS % duration)
    script = BoardScript(board, [PY, "-c", code])
    try:
        script.wait_line("ready", timeout=RUN_TIMEOUT)
        set_waveform()
        script.send("go")
        out = script.finish(RUN_TIMEOUT, expect_status=None)
    finally:
        script.kill()
    before, _, after = out.stdout.partition("ready\n")
    assert before == ""
    return json.loads(after)


def signed(v):
    return v - 0x10000 if v & 0x8000 else v


@pytest.mark.parametrize("kind, params, exact", [
    ("steps", (100, -100, 0.02), True),
    ("table", (0, 5, 0.03, 50, 0.06, -7), True),
    ("ramp", (-300, 2000), False),
    ("sine", (0, 1000, 5), False),
    ("linear", (0, 0, 0.1, 1000), False),
])
def test_shunt_follows_the_waveform(board, kind, params, exact):
    started = []

    def start():
        board.i2c.log(clear=True)
        t0 = board.i2c.set_waveform(INA, kind, *params)
        assert abs(t0 - time.time()) < 5
        started.append(t0)

    def input_at(t):
        # Before the waveform the fresh board's input was 0.
        return signed(board.i2c.waveform_at(INA, t)) if t >= started[0] else 0

    samples = sample_waveform(board, 0.1, start)
    log = [e for e in board.i2c.log() if e["msgs"][0]["data"] == "01"]
    assert len(log) == len(samples)
    convs = board.i2c.conversions(INA, log[0]["t"] - 0.01, log[-1]["t"] + 1e-6)
    ends = [c["end"] for c in convs]
    # At the reset configuration a cycle is 1.1 ms shunt + 1.1 ms bus.
    assert all(abs(b - a - 0.0022) < 2e-6 for a, b in zip(ends, ends[1:]))
    for c in convs:
        # The shunt result is the input's average over the shunt conversion.
        # (The cycles that ended before the waveform was set are computed
        # with the inputs of now, and only the last of them was read.)
        shunt_start = c["end"] - 0.0022
        if c["end"] <= started[0]:
            continue
        if shunt_start < started[0] < shunt_start + 0.0011:
            # The input changed inside the conversion: a mean of both.
            window = [input_at(shunt_start + f * 0.0011) for f in (0.01, 0.99)]
            window += [signed(board.i2c.waveform_at(INA, started[0]))]
            assert min(window) <= signed(c["shunt"]) <= max(window)
        elif exact:                          # a step inside the window: in between
            window = [input_at(shunt_start + f * 0.0011) for f in (0.01, 0.5, 0.99)]
            assert min(window) <= signed(c["shunt"]) <= max(window)
            assert len(set(window)) > 1 or signed(c["shunt"]) == window[0]
        else:
            # The mean of eleven points, not the middle one: at a kink (the
            # start of a ramp) the two differ by more than one LSB.
            window = [input_at(shunt_start + i * 0.00011) for i in range(11)]
            mean = (sum(window) - (window[0] + window[-1]) / 2) / 10
            assert abs(signed(c["shunt"]) - mean) <= 1
    for (stamp, value), entry in zip(samples, log):
        # The read is taken at its logged moment, after the script's stamp,
        # and returns the latest conversion completed by then.
        assert entry["t"] >= stamp - 1e-6
        assert int(entry["msgs"][1]["data"], 16) == value
        done = [c for c in convs if c["end"] <= entry["t"] + 1e-6]
        allowed = {done[-1]["shunt"] if done[-1]["end"] > started[0] else 0}
        if done[-1]["end"] > entry["t"] - 1e-6 and len(done) > 1:
            allowed.add(done[-2]["shunt"] if done[-2]["end"] > started[0] else 0)
        assert value in allowed
    values = {signed(v) for _, v in samples}
    if kind == "steps":
        assert values >= {100, -100}
    if kind == "table":
        assert values >= {5, 50, -7}


@pytest.mark.kernel
def test_waveform_at_absolute_times(board):
    start = board.i2c.set_waveform(INA, "table", 1, 10, 2, 20)
    assert [signed(board.i2c.waveform_at(INA, start + d)) for d in (-5, 0.5, 1.5, 2.5, 99)] == [10, 10, 10, 20, 20]
    start = board.i2c.set_waveform(INA, "ramp", 0, 1e6)
    assert signed(board.i2c.waveform_at(INA, start + 1)) == 32767          # clamped at full scale
    assert signed(board.i2c.waveform_at(INA, start - 1)) == -32768
    start = board.i2c.set_waveform(INA, "steps", 1, 2, 0.5)
    assert [board.i2c.waveform_at(INA, start + d) for d in (0.25, 0.75, 1.25, -0.25)] == [1, 2, 1, 2]


@pytest.mark.parametrize("name", ["EIO", "ETIMEDOUT", "EAGAIN"])
def test_failing_transfers(board, name):
    board.i2c.fail_transfers(2, name)
    res = run_py(board, """
        print(json.dumps([read_reg(fd, 0x40, 0xfe) for _ in range(3)]))
    """)
    assert res == [name, name, 0x5449]
    log = board.i2c.log()
    assert [e["errno"] for e in log] == [name, name, None]
    assert log[0]["msgs"][1]["data"] == ""      # nothing was read


def test_failed_message_ends_the_transfer(board):
    board.i2c.log(clear=True)
    res = run_py(board, """
        print(json.dumps(rdwr(fd, (0x40, 0, b"\\x07\\x12\\x34"), (0x41, 0, b"\\x00"), (0x40, 0, b"\\x05\\x00\\x01"))))
    """)
    assert res == ["ENXIO", []]
    assert board.i2c.get_reg(INA, 7) == 0x1234      # done before the failure
    assert board.i2c.get_reg(INA, 5) == 0           # never reached
    [entry] = board.i2c.log()
    assert [m["addr"] for m in entry["msgs"]] == [0x40, 0x41]


def test_bus_timing(board):
    board.i2c.set_timing(True)
    res = run_py(board, """
        t0 = time.monotonic()
        for _ in range(50):
            read_reg(fd, 0x40, 1)
        print(json.dumps(time.monotonic() - t0))
    """)
    assert res >= 50 * 115e-6


@pytest.mark.parametrize("option, devices", [("0x41,0x44", [0x41, 0x44]), ("none", [])])
def test_ina226_option(make_board, option, devices):
    board = make_board(eth0=False, options={"ina226": option})
    assert board.i2c.devices() == devices
    r = tool(board, "i2ctransfer", "-y", "3", "w1@0x40", "0xfe", "r2")
    assert r.returncode == 1


@pytest.mark.parametrize("options", [{"ina226": "0x80"}, {"ina226": "0x40,x"}, {"i2c-timing": "yes"}])
def test_bad_options_stop_the_daemon(make_board, options):
    with pytest.raises(SimError, match="i2c"):
        make_board(eth0=False, options=options)
