// INA226 register model; the register map and bus protocol are in ina226.h.
#include "ina226.h"

#include "devutil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace boardsim {

namespace {

constexpr uint16_t kConfigReset = 0x4127;
constexpr uint16_t kConfigFixedBits = 0x4000; // bits 14-12 read 100b
constexpr uint16_t kMaskWritable = 0xFC03;
constexpr uint16_t kMaskFlags = 0x001C;

int16_t clamp16(double v)
{
    if (!(v == v))
        return 0;
    return int16_t(std::clamp(std::llround(std::clamp(v, -1e9, 1e9)), -32768LL, 32767LL));
}

double table_value(const std::vector<double> &p, double t, bool linear)
{
    size_t points = p.size() / 2;
    if (t < p[0])
        return p[1];
    for (size_t i = 0; i + 1 < points; i++) {
        double t0 = p[2 * i], v0 = p[2 * i + 1], t1 = p[2 * i + 2], v1 = p[2 * i + 3];
        if (t < t1) {
            if (!linear || t1 == t0)
                return v0;
            return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
        }
    }
    return p[2 * points - 1];
}

} // namespace

bool waveform_parse(const std::vector<std::string> &words, int64_t start_ns, Waveform &wave, std::string &err)
{
    if (words.empty()) {
        err = "missing waveform kind";
        return false;
    }
    const std::string &kind = words[0];
    std::vector<double> p;
    for (size_t i = 1; i < words.size(); i++) {
        double d;
        if (!parse_double(words[i], d)) {
            err = "not a number: " + words[i];
            return false;
        }
        p.push_back(d);
    }
    size_t want = kind == "const" ? 1 : kind == "ramp" ? 2 : kind == "steps" || kind == "sine" ? 3 : 0;
    if (kind == "table" || kind == "linear") {
        bool ascending = true;
        for (size_t i = 2; i + 1 < p.size(); i += 2)
            ascending = ascending && p[i] >= p[i - 2];
        if (p.empty() || p.size() % 2 || !ascending) {
            err = kind + " takes T0 V0 [T1 V1 ...] with times in ascending order";
            return false;
        }
    } else if (want == 0) {
        err = "unknown waveform: " + kind + " (const, steps, ramp, sine, table, linear)";
        return false;
    } else if (p.size() != want) {
        err = kind + " takes " + std::to_string(want) + " parameter(s)";
        return false;
    } else if (kind == "steps" && !(p[2] > 0)) {
        err = "steps needs a period above 0";
        return false;
    }
    wave.kind = kind;
    wave.params = std::move(p);
    wave.start_ns = start_ns;
    return true;
}

int16_t waveform_eval(const Waveform &wave, int64_t t_ns)
{
    const std::vector<double> &p = wave.params;
    double t = double(t_ns - wave.start_ns) / 1e9;
    if (wave.kind == "steps") {
        double half_cycles = std::floor(t / p[2]);
        return clamp16(std::fmod(std::fabs(half_cycles), 2.0) == 0 ? p[0] : p[1]);
    }
    if (wave.kind == "ramp")
        return clamp16(p[0] + p[1] * t);
    if (wave.kind == "sine")
        return clamp16(p[0] + p[1] * std::sin(2 * M_PI * p[2] * t));
    if (wave.kind == "table" || wave.kind == "linear")
        return clamp16(table_value(p, t, wave.kind == "linear"));
    return clamp16(p[0]);
}

void ina226_reset(Ina226 &dev)
{
    dev.config = kConfigReset;
    dev.calibration = 0;
    dev.mask_enable = 0;
    dev.alert_limit = 0;
    dev.power_pinned = dev.current_pinned = false;
    dev.power_raw = dev.current_raw = 0;
    dev.pointer = 0;
}

static int16_t current_at(const Ina226 &dev, int64_t now_ns)
{
    if (dev.current_pinned)
        return int16_t(dev.current_raw);
    return clamp16(double(waveform_eval(dev.shunt, now_ns)) * dev.calibration / 2048.0);
}

uint16_t ina226_reg(const Ina226 &dev, uint8_t reg, int64_t now_ns)
{
    switch (reg) {
    case 0x00:
        return dev.config;
    case 0x01:
        return uint16_t(waveform_eval(dev.shunt, now_ns));
    case 0x02:
        return dev.bus_voltage;
    case 0x03:
        if (dev.power_pinned)
            return dev.power_raw;
        return uint16_t(std::min(std::abs(int(current_at(dev, now_ns))) * int64_t(dev.bus_voltage) / 20000,
                                 int64_t(0xFFFF)));
    case 0x04:
        return uint16_t(current_at(dev, now_ns));
    case 0x05:
        return dev.calibration;
    case 0x06:
        return dev.mask_enable;
    case 0x07:
        return dev.alert_limit;
    case 0xFE:
        return 0x5449;
    case 0xFF:
        return 0x2260;
    default:
        return 0;
    }
}

void ina226_set_raw(Ina226 &dev, uint8_t reg, uint16_t value, int64_t now_ns)
{
    switch (reg) {
    case 0x00:
        dev.config = value;
        break;
    case 0x01:
        dev.shunt = Waveform{"const", {double(int16_t(value))}, now_ns};
        break;
    case 0x02:
        dev.bus_voltage = value;
        break;
    case 0x03:
        dev.power_pinned = true;
        dev.power_raw = value;
        break;
    case 0x04:
        dev.current_pinned = true;
        dev.current_raw = value;
        break;
    case 0x05:
        dev.calibration = value;
        break;
    case 0x06:
        dev.mask_enable = value;
        break;
    case 0x07:
        dev.alert_limit = value;
        break;
    default:
        break; // identification and unimplemented registers are fixed
    }
}

// A register write as the chip's bus logic performs it.
static void write_register(Ina226 &dev, uint16_t value)
{
    switch (dev.pointer) {
    case 0x00:
        if (value & 0x8000) {
            ina226_reset(dev);
            return;
        }
        dev.config = uint16_t((value & 0x0FFF) | kConfigFixedBits);
        break;
    case 0x05:
        dev.calibration = value & 0x7FFF;
        break;
    case 0x06:
        dev.mask_enable = uint16_t((value & kMaskWritable) | (dev.mask_enable & kMaskFlags));
        break;
    case 0x07:
        dev.alert_limit = value;
        break;
    default:
        break; // read-only or unimplemented: acknowledged, ignored
    }
}

void ina226_bus_write(Ina226 &dev, const uint8_t *buf, size_t len)
{
    if (len == 0)
        return;
    dev.pointer = buf[0];
    for (size_t i = 1; i + 1 < len; i += 2)
        write_register(dev, uint16_t(buf[i] << 8 | buf[i + 1]));
}

void ina226_bus_read(const Ina226 &dev, uint8_t *buf, size_t len, int64_t now_ns)
{
    uint16_t v = ina226_reg(dev, dev.pointer, now_ns);
    for (size_t i = 0; i < len; i++)
        buf[i] = i % 2 == 0 ? uint8_t(v >> 8) : uint8_t(v & 0xFF);
}

} // namespace boardsim
