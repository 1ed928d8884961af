"""Register access and the handle's constructor, checked on the bus."""

import errno
import os

import pytest

from support.railmeter import transfers

INA = 0x40
ALERT_LIMIT = 0x07  # a plain read-write register of the INA226


@pytest.mark.parametrize("value", [0xABCD, 0x8000, 0xFFF0, 0xFFFF, 0x7FFF, 0x0000])
def test_read_is_one_combined_transfer_and_unsigned(make_board, scenario, value):
    board = make_board(eth0=False)
    board.i2c.set_reg(INA, ALERT_LIMIT, value)
    board.i2c.log(clear=True)
    out = scenario(board, f"""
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


def test_shunt_register_above_0x7fff_reads_unsigned(make_board, scenario):
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "const", -16)  # 0xFFF0 in the register
    out = scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        emit(h.read_reg(1))
    """)
    assert out.result == 0xFFF0


def test_write_is_one_three_byte_message(make_board, scenario):
    board = make_board(eth0=False)
    board.i2c.log(clear=True)
    out = scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        emit([h.write_reg(0, 0x1234), h.write_reg({ALERT_LIMIT}, 0xBEEF)])
    """)
    assert out.result == [None, None]
    assert [msgs for _, msgs in transfers(board)] == [
        [(INA, 0, 3, bytes([0x00, 0x12, 0x34]))],
        [(INA, 0, 3, bytes([ALERT_LIMIT, 0xBE, 0xEF]))],
    ]
    assert board.i2c.get_reg(INA, ALERT_LIMIT) == 0xBEEF


def test_arguments_keep_their_low_bits(make_board, scenario):
    # "B" and "H" conversions: no range check, the low 8 or 16 bits count.
    board = make_board(eth0=False)
    board.i2c.log(clear=True)
    out = scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        h.write_reg(0x100 + {ALERT_LIMIT}, 0x1ABCD)
        emit(h.read_reg(0x100 + {ALERT_LIMIT}))
    """)
    assert out.result == 0xABCD
    assert [msgs for _, msgs in transfers(board)] == [
        [(INA, 0, 3, bytes([ALERT_LIMIT, 0xAB, 0xCD]))],
        [(INA, 0, 1, bytes([ALERT_LIMIT])), (INA, 1, 2, bytes([0xAB, 0xCD]))],
    ]


@pytest.mark.parametrize("make_handle", [
    "railmeter.I2CHandle(0x41)",
    "railmeter.I2CHandle(address=0x41)",
    "railmeter.I2CHandle(0x141)",  # low 8 bits: 0x41
])
def test_every_message_carries_the_handle_address(make_board, scenario, make_handle):
    board = make_board(eth0=False, options={"ina226": "0x40,0x41"})
    board.i2c.set_reg(0x41, ALERT_LIMIT, 0x4141)
    board.i2c.set_reg(0x40, ALERT_LIMIT, 0x4040)
    board.i2c.log(clear=True)
    out = scenario(board, f"""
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
def test_missing_device_prints_and_goes_on(make_board, scenario, errno_name):
    board = make_board(eth0=False)
    board.i2c.set_missing_errno(errno_name)
    board.i2c.remove_device(INA)
    out = scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        w = h.write_reg({ALERT_LIMIT}, 0x1234)
        sys.stderr.flush()
        r = h.read_reg({ALERT_LIMIT})
        emit([w, r])
    """)
    assert out.result == [None, 0]
    reason = os.strerror(getattr(errno, errno_name))
    assert out.stderr == (f"Failed to write to the i2c bus: {reason}\n"
                          f"Failed to read from the i2c bus: {reason}\n")


def test_handle_without_descriptor_reads_zero(make_board, scenario):
    # No /dev/i2c-3: the initialisation fails, yet the object stays usable
    # with descriptor -1; its sampling run stores zeros.
    board = make_board(eth0=False, i2c=False)
    out = scenario(board, """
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
        r = h.read_reg(1)
        w = h.write_reg(0, 1)
        start(h, 0, 4)
        done = wait_complete(h, 10)
        emit({"err": err, "read": r, "write": w, "done": done,
              "values": [v for v, _ in h.get_data()]})
    """)
    assert out.result == {"err": [errno.ENOENT, os.strerror(errno.ENOENT)],
                          "read": 0, "write": None, "done": True,
                          "values": [0, 0, 0, 0]}
    bad = os.strerror(errno.EBADF)
    assert out.stderr == (f"Failed to read from the i2c bus: {bad}\n"
                          f"Failed to write to the i2c bus: {bad}\n"
                          + f"Failed to read from the i2c bus: {bad}\n" * 4)


def test_constructor_errors(make_board, scenario):
    board = make_board(eth0=False)
    board.i2c.set_busy(INA, True)
    out = scenario(board, f"""
        def attempt(make):
            try:
                make()
                return None
            except Exception as e:
                return [type(e).__name__, str(e)]
        emit({{
            "busy": attempt(lambda: railmeter.I2CHandle({INA})),
            "ten_bit": attempt(lambda: railmeter.I2CHandle(0x1C0)),  # 0xC0: no 7-bit address
            "none": attempt(lambda: railmeter.I2CHandle()),
            "keyword": attempt(lambda: railmeter.I2CHandle(addr=0x41)),
            "text": attempt(lambda: railmeter.I2CHandle("0x41")),
            "free": attempt(lambda: railmeter.I2CHandle(0x41)),
        }})
    """)
    res = out.result
    refused = ["RuntimeError", "Failed to acquire bus access and/or talk to slave."]
    assert res["busy"] == refused and res["ten_bit"] == refused
    assert res["none"][0] == "TypeError"
    assert res["keyword"][0] == "TypeError"
    assert res["text"][0] == "TypeError"
    assert res["free"] is None


def test_refused_address_selection_closes_the_descriptor(make_board, scenario):
    board = make_board(eth0=False)
    board.i2c.set_busy(INA, True)
    out = scenario(board, f"""
        before = fd_count()
        h = railmeter.I2CHandle.__new__(railmeter.I2CHandle)
        for _ in range(20):
            try:
                h.__init__({INA})
            except RuntimeError:
                pass
        emit([before, fd_count(), h.read_reg(1)])
    """)
    before, after, value = out.result
    assert after == before
    assert value == 0
    assert "Failed to read from the i2c bus: " + os.strerror(errno.EBADF) in out.stderr

