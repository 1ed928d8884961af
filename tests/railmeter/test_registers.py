"""Register access and the handle's constructor, checked on the bus."""

import errno
import os

import pytest

from support.railmeter import transfers

INA = 0x40
ALERT_LIMIT = 0x07  # a plain read-write register of the INA226


@pytest.mark.fuse_only("the bus log")
@pytest.mark.parametrize("value", [0xABCD, 0x8000, 0xFFF0, 0xFFFF, 0x7FFF, 0x0000])
def test_read_is_one_combined_transfer_and_unsigned(make_board, run_scenario, value):
    board = make_board(eth0=False)
    board.i2c.set_reg(INA, ALERT_LIMIT, value)
    board.i2c.log(clear=True)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        v = h.read_reg({ALERT_LIMIT})
        emit({{"value": v, "type": type(v).__name__}})
    """)
    assert out.result == {"value": value, "type": "int"}
    assert out.stderr == ""
    # Pointer write, repeated start, two-byte read: one I2C_RDWR request.
    assert [msgs for _, msgs in transfers(board)] == [
        [(INA, 0, 1, bytes([ALERT_LIMIT])), (INA, 1, 2, value.to_bytes(2, "big"))],
    ]


@pytest.mark.kernel
def test_shunt_register_above_0x7fff_reads_unsigned(make_board, run_scenario):
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "const", -16)  # 0xFFF0 in the register
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        emit(h.read_reg(1))
    """)
    assert out.result == 0xFFF0


@pytest.mark.fuse_only("the bus log")
def test_write_is_one_three_byte_message(make_board, run_scenario):
    board = make_board(eth0=False)
    board.i2c.log(clear=True)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        emit([h.write_reg(0, 0x1234), h.write_reg({ALERT_LIMIT}, 0xBEEF)])
    """)
    assert out.result == [None, None]
    assert [msgs for _, msgs in transfers(board)] == [
        [(INA, 0, 3, bytes([0x00, 0x12, 0x34]))],
        [(INA, 0, 3, bytes([ALERT_LIMIT, 0xBE, 0xEF]))],
    ]
    assert board.i2c.get_reg(INA, ALERT_LIMIT) == 0xBEEF


# Arguments that do not fit what they name: ValueError, and nothing on the
# bus (an address above 0x7f would otherwise reach another chip, 0x140 the
# INA226 at 0x40).
@pytest.mark.parametrize("call", [
    "railmeter.I2CHandle(0x80)",
    "railmeter.I2CHandle(0x140)",
    "railmeter.I2CHandle(address=-1)",
    "railmeter.I2CHandle(2**64)",
    "h.read_reg(0x100 + ALERT_LIMIT)",
    "h.read_reg(-1)",
    "h.write_reg(0x100 + ALERT_LIMIT, 0x1234)",
    "h.write_reg(ALERT_LIMIT, 0x1ABCD)",
    "h.write_reg(ALERT_LIMIT, -1)",
    "h.start_sampling(0, -1)",
    "h.start_sampling(0, 2**31)",
    "h.start_sampling(2**31, 3)",
    "h.start_sampling(-2**31 - 1, 3)",
])
def test_out_of_range_arguments_are_refused_before_the_bus(make_board, run_scenario, call):
    board = make_board(eth0=False)
    board.i2c.set_reg(INA, ALERT_LIMIT, 0x4040)
    out = run_scenario(board, f"""
        ALERT_LIMIT = {ALERT_LIMIT}
        h = railmeter.I2CHandle({INA})
        board_fds = fd_count()
        try:
            {call}
            err = None
        except Exception as e:
            err = [type(e).__name__, str(e)]
        time.sleep(0.05)
        emit({{"err": err, "fds": fd_count() - board_fds, "threads": task_count(),
               "ready": h.is_sampling_complete(), "data": h.get_data()}})
    """)
    res = out.result
    assert res["err"][0] == "ValueError", res
    assert "outside" in res["err"][1]
    # No run started, no descriptor opened, no transfer made.
    assert (res["fds"], res["threads"], res["ready"], res["data"]) == (0, 1, False, [])
    assert transfers(board) == []
    assert board.i2c.get_reg(INA, ALERT_LIMIT) == 0x4040


def test_arguments_at_the_limits_pass(make_board, run_scenario):
    board = make_board(eth0=False, options={"ina226": "0x40,0x7f"})
    board.i2c.log(clear=True)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle(0x7f)
        h.write_reg({ALERT_LIMIT}, 0xFFFF)
        h.write_reg({ALERT_LIMIT}, 0)
        emit([h.read_reg(0xFF), h.read_reg({ALERT_LIMIT}), railmeter.I2CHandle(0) is not None])
    """)
    assert out.result == [board.i2c.get_reg(0x7F, 0xFF), 0, True]
    assert [msgs[0][:3] for _, msgs in transfers(board)] == [
        (0x7F, 0, 3), (0x7F, 0, 3), (0x7F, 0, 1), (0x7F, 0, 1)]


@pytest.mark.fuse_only("the bus log")
@pytest.mark.parametrize("make_handle", [
    "railmeter.I2CHandle(0x41)",
    "railmeter.I2CHandle(address=0x41)",
])
def test_every_message_carries_the_handle_address(make_board, run_scenario, make_handle):
    board = make_board(eth0=False, options={"ina226": "0x40,0x41"})
    board.i2c.set_reg(0x41, ALERT_LIMIT, 0x4141)
    board.i2c.set_reg(0x40, ALERT_LIMIT, 0x4040)
    board.i2c.log(clear=True)
    out = run_scenario(board, f"""
        h = {make_handle}
        h.write_reg(5, 0x0100)
        r = h.read_reg({ALERT_LIMIT})
        start(h, 0, 3)
        emit([r, wait_complete(h, 10), len(h.get_data())])
    """)
    assert out.result == [0x4141, True, 3]
    log = transfers(board)
    assert len(log) == 1 + 1 + 3
    assert {m[0] for _, msgs in log for m in msgs} == {0x41}
    assert board.i2c.get_reg(0x41, 5) == 0x0100
    assert board.i2c.get_reg(0x40, 5) == 0


@pytest.mark.parametrize("errno_name", ["ENXIO", "EREMOTEIO"])
def test_failed_transfers_raise_after_the_message(make_board, run_scenario, errno_name):
    board = make_board(eth0=False)
    board.i2c.set_missing_errno(errno_name)
    board.i2c.remove_device(INA)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        def attempt(call, *args):
            try:
                return ["returned", call(*args)]
            except OSError as e:
                sys.stderr.flush()
                return [type(e).__name__, e.errno, e.strerror]
        emit([attempt(h.write_reg, {ALERT_LIMIT}, 0x1234), attempt(h.read_reg, {ALERT_LIMIT})])
    """)
    code = getattr(errno, errno_name)
    reason = os.strerror(code)
    assert out.result == [["OSError", code, reason]] * 2
    assert out.stderr == (f"Failed to write to the i2c bus: {reason}\n"
                          f"Failed to read from the i2c bus: {reason}\n")


def test_one_failed_transfer_then_the_bus_works_again(make_board, run_scenario):
    board = make_board(eth0=False)
    board.i2c.set_reg(INA, ALERT_LIMIT, 0x1234)
    board.i2c.fail_transfers(1, "EIO")
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        def attempt(call, *args):
            try:
                return call(*args)
            except OSError as e:
                return e.errno
        emit([attempt(h.read_reg, {ALERT_LIMIT}), attempt(h.read_reg, {ALERT_LIMIT})])
    """)
    assert out.result == [errno.EIO, 0x1234]


def test_handle_without_descriptor_fails_every_transfer(make_board, run_scenario):
    # No /dev/i2c-3: the initialisation fails, yet the object stays usable
    # with descriptor -1; every transfer fails with EBADF, and its sampling
    # run stores failed reads.
    board = make_board(eth0=False, i2c=False)
    out = run_scenario(board, """
        try:
            railmeter.I2CHandle(0x40)
            err = None
        except RuntimeError as e:
            err = list(e.args)
        h = railmeter.I2CHandle.__new__(railmeter.I2CHandle)
        try:
            h.__init__(0x40)
        except RuntimeError:
            pass
        def attempt(call, *args):
            try:
                return ["returned", call(*args)]
            except OSError as e:
                sys.stderr.flush()
                return [type(e).__name__, e.errno]
        r = attempt(h.read_reg, 1)
        w = attempt(h.write_reg, 0, 1)
        start(h, 0, 4)
        done = wait_complete(h, 10)
        data = h.get_data()
        emit({"err": err, "read": r, "write": w, "done": done,
              "values": [v for v, _ in data], "stamps": all(t > 0 for _, t in data),
              "failed": h.failed_reads()})
    """)
    assert out.result == {"err": [errno.ENOENT, os.strerror(errno.ENOENT)],
                          "read": ["OSError", errno.EBADF], "write": ["OSError", errno.EBADF],
                          "done": True, "values": [None] * 4, "stamps": True, "failed": 4}
    bad = os.strerror(errno.EBADF)
    assert out.stderr == (f"Failed to read from the i2c bus: {bad}\n"
                          f"Failed to write to the i2c bus: {bad}\n"
                          + f"Failed to read from the i2c bus: {bad}\n" * 4)


def test_constructor_errors(make_board, run_scenario):
    board = make_board(eth0=False)
    board.i2c.set_busy(INA, True)
    out = run_scenario(board, f"""
        def attempt(make):
            try:
                make()
                return None
            except Exception as e:
                cause = e.__cause__
                return [type(e).__name__, str(e)] + (
                    [type(cause).__name__, cause.errno] if cause is not None else [])
        emit({{
            "busy": attempt(lambda: railmeter.I2CHandle({INA})),
            "none": attempt(lambda: railmeter.I2CHandle()),
            "keyword": attempt(lambda: railmeter.I2CHandle(addr=0x41)),
            "text": attempt(lambda: railmeter.I2CHandle("0x41")),
            "free": attempt(lambda: railmeter.I2CHandle(0x41)),
        }})
    """)
    res = out.result
    # A kernel driver holds the address: the fixed text, caused by the
    # selection's EBUSY, which tells the user what to do about it.
    assert res["busy"] == ["RuntimeError", "Failed to acquire bus access and/or talk to slave.",
                           "OSError", errno.EBUSY]
    assert res["none"][0] == "TypeError"
    assert res["keyword"][0] == "TypeError"
    assert res["text"][0] == "TypeError"
    assert res["free"] is None


@pytest.mark.kernel
def test_refused_address_selection_closes_the_descriptor(make_board, run_scenario):
    board = make_board(eth0=False)
    board.i2c.set_busy(INA, True)
    out = run_scenario(board, f"""
        before = fd_count()
        h = railmeter.I2CHandle.__new__(railmeter.I2CHandle)
        for _ in range(20):
            try:
                h.__init__({INA})
            except RuntimeError:
                pass
        try:
            h.read_reg(1)
            err = None
        except OSError as e:
            err = e.errno
        emit([before, fd_count(), err])
    """)
    before, after, err = out.result
    assert after == before
    assert err == errno.EBADF
    assert "Failed to read from the i2c bus: " + os.strerror(errno.EBADF) in out.stderr
