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

namespace {

constexpr int64_t kConvUs[8] = {140, 204, 332, 588, 1100, 2116, 4156, 8244};
constexpr int64_t kAverages[8] = {1, 4, 16, 64, 128, 256, 512, 1024};
// Samples of the input per conversion, fewer with many averages so that a
// cycle costs at most about kMaxSamples evaluations.
constexpr int64_t kSamplesPerConversion = 8;
constexpr int64_t kMaxSamples = 8192;
constexpr uint16_t kCvrf = 0x0008;

int mode_of(uint16_t config) { return config & 7; }
bool measures_shunt(uint16_t config) { return config & 1; }  // modes 1, 3, 5, 7
bool measures_bus(uint16_t config) { return config & 2; }    // modes 2, 3, 6, 7
bool continuous(uint16_t config) { return mode_of(config) >= 5; }
int64_t shunt_ns(uint16_t config) { return measures_shunt(config) ? kConvUs[(config >> 3) & 7] * 1000 : 0; }
int64_t bus_ns(uint16_t config) { return measures_bus(config) ? kConvUs[(config >> 6) & 7] * 1000 : 0; }
int64_t averages(uint16_t config) { return kAverages[(config >> 9) & 7]; }

// Cycle k of the running sequence (k = 0 is the first), computed from the
// inputs and the calibration as they are now; registers a mode does not
// measure keep the values in `last`.
Conversion compute_cycle(const Ina226 &dev, uint64_t k, const Conversion &last)
{
    uint16_t cfg = dev.config;
    int64_t sh = shunt_ns(cfg), bu = bus_ns(cfg), n = averages(cfg);
    int64_t start = dev.origin_ns + int64_t(k) * ina226_cycle_ns(cfg);
    Conversion c = last;
    c.end_ns = start + n * (sh + bu);
    if (sh) {
        int64_t per = std::max<int64_t>(1, std::min(kSamplesPerConversion, kMaxSamples / n));
        double sum = 0;
        for (int64_t i = 0; i < n; i++) {
            int64_t window = start + i * (sh + bu);
            for (int64_t j = 0; j < per; j++)
                sum += waveform_eval(dev.shunt, window + (2 * j + 1) * sh / (2 * per));
        }
        c.shunt = uint16_t(clamp16(sum / double(n * per)));
    }
    if (bu)
        c.bus = dev.bus_voltage;
    if (!dev.current_pinned)
        c.current = uint16_t(clamp16(double(int16_t(c.shunt)) * dev.calibration / 2048.0));
    if (!dev.power_pinned)
        c.power = uint16_t(std::min(std::abs(int(int16_t(c.current))) * int64_t(c.bus) / 20000, int64_t(0xFFFF)));
    return c;
}

Conversion latched(const Ina226 &dev)
{
    return Conversion{0, dev.shunt_reg, dev.bus_reg, dev.current_reg, dev.power_reg};
}

// Cycles of the running sequence complete by t_ns.
uint64_t cycles_done(const Ina226 &dev, int64_t t_ns)
{
    int64_t cycle = ina226_cycle_ns(dev.config);
    if (cycle == 0 || t_ns < dev.origin_ns)
        return 0;
    uint64_t n = uint64_t((t_ns - dev.origin_ns) / cycle);
    return continuous(dev.config) ? n : std::min<uint64_t>(n, 1);
}

// A new sequence of cycles from now on (configuration written or reset).
void restart(Ina226 &dev, int64_t now_ns)
{
    dev.origin_ns = now_ns;
    dev.cycles_seen = 0;
    dev.mask_enable &= uint16_t(~kCvrf);
}

} // namespace

int64_t ina226_cycle_ns(uint16_t config)
{
    return averages(config) * (shunt_ns(config) + bus_ns(config));
}

void ina226_reset(Ina226 &dev, int64_t now_ns)
{
    dev.config = kConfigReset;
    dev.calibration = 0;
    dev.mask_enable = 0;
    dev.alert_limit = 0;
    dev.power_pinned = dev.current_pinned = false;
    dev.pointer = 0;
    dev.shunt_reg = dev.bus_reg = dev.current_reg = dev.power_reg = 0;
    restart(dev, now_ns);
}

void ina226_advance(Ina226 &dev, int64_t now_ns)
{
    uint64_t n = cycles_done(dev, now_ns);
    if (n <= dev.cycles_seen)
        return;
    Conversion c = compute_cycle(dev, n - 1, latched(dev));
    dev.shunt_reg = c.shunt;
    dev.bus_reg = c.bus;
    dev.current_reg = c.current;
    dev.power_reg = c.power;
    dev.cycles_seen = n;
    dev.mask_enable |= kCvrf;
}

std::vector<Conversion> ina226_conversions(const Ina226 &dev, int64_t t0_ns, int64_t t1_ns, size_t max)
{
    std::vector<Conversion> out;
    uint64_t first = cycles_done(dev, t0_ns - 1);  // cycles ending before t0
    uint64_t last = cycles_done(dev, t1_ns);
    Conversion c = latched(dev);
    for (uint64_t k = first; k < last && out.size() < max; k++) {
        c = compute_cycle(dev, k, c);
        out.push_back(c);
    }
    return out;
}

uint16_t ina226_reg(Ina226 &dev, uint8_t reg, int64_t now_ns)
{
    ina226_advance(dev, now_ns);
    switch (reg) {
    case 0x00:
        return dev.config;
    case 0x01:
        return dev.shunt_reg;
    case 0x02:
        return dev.bus_reg;
    case 0x03:
        return dev.power_reg;
    case 0x04:
        return dev.current_reg;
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
    ina226_advance(dev, now_ns);
    switch (reg) {
    case 0x00:
        dev.config = value;
        restart(dev, now_ns);
        break;
    case 0x01:
        dev.shunt = Waveform{"const", {double(int16_t(value))}, now_ns};
        dev.shunt_reg = value;
        break;
    case 0x02:
        dev.bus_voltage = value;
        dev.bus_reg = value;
        break;
    case 0x03:
        dev.power_pinned = true;
        dev.power_reg = value;
        break;
    case 0x04:
        dev.current_pinned = true;
        dev.current_reg = value;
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
static void write_register(Ina226 &dev, uint16_t value, int64_t now_ns)
{
    switch (dev.pointer) {
    case 0x00:
        if (value & 0x8000) {
            ina226_reset(dev, now_ns);
            return;
        }
        dev.config = uint16_t((value & 0x0FFF) | kConfigFixedBits);
        restart(dev, now_ns);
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

void ina226_bus_write(Ina226 &dev, const uint8_t *buf, size_t len, int64_t now_ns)
{
    if (len == 0)
        return;
    ina226_advance(dev, now_ns);
    dev.pointer = buf[0];
    for (size_t i = 1; i + 1 < len; i += 2)
        write_register(dev, uint16_t(buf[i] << 8 | buf[i + 1]), now_ns);
}

void ina226_bus_read(Ina226 &dev, uint8_t *buf, size_t len, int64_t now_ns)
{
    uint16_t v = ina226_reg(dev, dev.pointer, now_ns);
    for (size_t i = 0; i < len; i++)
        buf[i] = i % 2 == 0 ? uint8_t(v >> 8) : uint8_t(v & 0xFF);
    if (dev.pointer == 0x06 && len > 0)
        dev.mask_enable &= uint16_t(~kCvrf);  // reading Mask/Enable clears the flag
}

} // namespace boardsim
