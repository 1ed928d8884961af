"""The control verbs of every device, and which boards have each.

The kernel board's answers come from this table (a verb of the FUSE board
alone is refused as such, an unknown one as unknown), and so does the verb
table in sim/README.md (`python3 -m boardsim.verbs` prints it; a test holds
the two together, and the devices' docstrings and sim/DESIGN.md to it).
"""

import sys

BOTH = "both"
FUSE = "FUSE board"
KERNEL = "kernel board"

# device: ((verb, arguments, boards), ...)
VERBS = {
    "sim": (
        ("ping", "", BOTH),
        ("pid", "", FUSE),
        ("quit", "", FUSE),
    ),
    "gpio": (
        ("set", "LINE 0|1", BOTH),
        ("train", "LINE COUNT PERIOD_US [handshake=N] [stall_ms=MS]", BOTH),
        ("train_status", "LINE", BOTH),
        ("train_wait", "LINE [TIMEOUT_MS]", BOTH),
        ("state", "LINE", BOTH),
        ("pollers", "LINE", KERNEL),
        ("history", "LINE [clear]", FUSE),
        ("oplog", "[clear]", FUSE),
        ("irq", "LINE 0|1", FUSE),
        ("claim", "LINE 0|1", FUSE),
        ("fail_reads", "LINE N [ERRNO]", FUSE),
    ),
    "eeprom": (
        ("read", "[OFFSET [LENGTH]]", BOTH),
        ("write", "OFFSET HEX", BOTH),
        ("nak_after", "N", BOTH),
        ("fail_writes", "N [ERRNO]", FUSE),
        ("fail_open", "N [ERRNO]", FUSE),
        ("set_timing", "0|1", FUSE),
        ("stats", "", FUSE),
        ("log", "[clear]", FUSE),
    ),
    "i2c": (
        ("add_device", "ADDR [ina226]", BOTH),
        ("remove_device", "ADDR", BOTH),
        ("devices", "", BOTH),
        ("reset", "ADDR", BOTH),
        ("set_reg", "ADDR REG VALUE", BOTH),
        ("get_reg", "ADDR REG", BOTH),
        ("set_waveform", "ADDR KIND P...", BOTH),
        ("waveform_at", "ADDR TIME", BOTH),
        ("set_busy", "ADDR 0|1", BOTH),
        ("set_missing_errno", "ERRNO", BOTH),
        ("conversions", "ADDR T0 T1", FUSE),
        ("fail_transfers", "N [ERRNO]", FUSE),
        ("set_timing", "0|1", FUSE),
        ("set_khz", "KHZ", FUSE),
        ("log", "[clear]", FUSE),
    ),
}

# The shunt waveforms of "i2c set_waveform": kind and parameters.
WAVEFORMS = (
    ("const", "V"),
    ("steps", "V0 V1 PERIOD_S"),
    ("ramp", "V0 PER_S"),
    ("sine", "MID AMP FREQ_HZ"),
    ("table", "T0 V0 T1 V1 ..."),
    ("linear", "T0 V0 T1 V1 ..."),
)


def boards_of(device, verb):
    """Which boards have the verb (BOTH, FUSE, KERNEL), or None."""
    for name, _, boards in VERBS.get(device, ()):
        if name == verb:
            return boards
    return None


def markdown():
    """The devices' verb table of sim/README.md (the daemon's own verbs have
    a table of their own there, with their replies)."""
    rows = ["| Request | Boards |", "|---------|--------|"]
    for device, verbs in VERBS.items():
        for verb, args, boards in verbs if device != "sim" else ():
            request = f"{device} {verb} {args}".rstrip().replace("|", "\\|")
            rows.append(f"| `{request}` | {boards} |")
    kinds = ", ".join(f"`{kind} {params}`" for kind, params in WAVEFORMS)
    return "\n".join(rows) + f"\n\nWaveform kinds of `i2c set_waveform`: {kinds}.\n"


if __name__ == "__main__":
    sys.stdout.write(markdown())
