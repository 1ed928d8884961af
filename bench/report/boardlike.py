"""Figure 6, board-like: the "sn" round trip and railmeter's sampling with
the simulator's bus and EEPROM timing on (no goals)."""

from report.cells import col, cpu_text, med, pair_diffs, pair_ratios, rate_text, table, times, us, with_range
from report.provisioning import provisioning_table
from report.sampling import SAMPLER_NAMES


def boardlike_text(fig):
    out = []
    point = fig["provisioning"]["sn"]
    b = point["boardtag"]["runs"]
    alone = fig["eeprom_write"]["sn"]["fuse"]["p50"]
    b50 = med(col(b, "p50"))
    w50 = med(col(point["responder + write"]["runs"], "p50"))
    out.append(provisioning_table(fig["provisioning"]))
    out.append("")
    share = (b50 - alone) / b50 if b50 and alone else None
    rest = (f"{us(b50 - alone)}, {share:.2%}" if share is not None and share >= 0 else
            f"nothing measurable: the round trip is {us(alone - b50)} shorter than the write's "
            f"median" if share is not None else "–")
    out.append(f'The "sn" field written alone from C in the board: p50 {us(alone)}. Of boardtag\'s '
               f'round trip ({us(b50)}), everything but that write (network, parsing, messages, the '
               f'simulator\'s control) is {rest}; the responder that writes the same field takes '
               f'{us(w50)}.')
    out.append("")
    s = fig["sampling"]
    rows = []
    for interval, point in s.items():
        f = point["floor"]["runs"]
        for impl in ("floor", "railmeter"):
            runs = point[impl]["runs"]
            if interval == "0":
                rows.append(["back to back", SAMPLER_NAMES[impl], with_range(col(runs, "rate"), rate_text),
                             with_range(pair_ratios(col(runs, "rate"), col(f, "rate")), times),
                             cpu_text(runs)])
            else:
                rows.append([f"{interval} µs", SAMPLER_NAMES[impl],
                             with_range(col(runs, "median"), us) + " over",
                             with_range(pair_diffs(col(runs, "median"), col(f, "median")), us),
                             cpu_text(runs)])
    out.append(table(["interval", "loop", "samples per second / overshoot", "against floor (pairs)",
                      "CPU per sample (user + sys)"], rows))
    b2b = s.get("0", {}).get("floor", {}).get("runs")
    per_read = 1 / med(col(b2b, "rate")) if b2b and med(col(b2b, "rate")) else None
    out += ["", f"Beside the chips' own limits: one INA226 register read takes about 112 µs on a "
            f"400 kHz bus (at most about 8.9 k reads per second), the floor here takes "
            f"{us(per_read)} per read back to back; the AT24C02 takes 5 ms per page write cycle, "
            f"about 50 ms for the ten pages of a serial number."]
    return "\n".join(out)


def section(fig):
    """The figure's part of results.md; it has no goals."""
    return ["## 6. Board-like: the simulator's bus and EEPROM timing on", "",
            "The same figures with the simulated I2C bus clocked at 400 kHz and the AT24C02's "
            "5 ms write cycle per page: what a board would see.", "",
            boardlike_text(fig), ""], []
