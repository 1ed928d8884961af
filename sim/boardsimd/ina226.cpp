// The FUSE board's INA226: waveforms as the shunt input of the chip model.
#include "ina226.h"

#include "devutil.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace boardsim {

namespace {

// Rounds to the nearest integer, halves away from zero, and saturates at the 16-bit limits.
int16_t clamp16(double v)
{
    // Only NaN differs from itself; clamping would let it through to llround, whose result is then
    // unspecified.
    if (!(v == v))
        return 0;
    // The inner clamp keeps llround within its range: 1e300 becomes 1e9, then 32767.
    return int16_t(std::clamp(std::llround(std::clamp(v, -1e9, 1e9)), -32768LL, 32767LL));
}

// p holds time and value pairs in ascending time, at least one pair. With points 0 0 2 100, t = 1
// gives 0 as a table and 50 when linear. Before the first time the first value holds, from the
// last time on the last one.
double table_value(const std::vector<double> &p, double t, bool linear)
{
    size_t points = p.size() / 2;
    if (t < p[0])
        return p[1];
    for (size_t i = 0; i + 1 < points; i++) {
        double t0 = p[2 * i], v0 = p[2 * i + 1], t1 = p[2 * i + 2], v1 = p[2 * i + 3];
        // The strict comparison makes a point count from its own time on, so of two points with
        // equal times the later one wins, giving a jump.
        if (t < t1) {
            if (!linear || t1 == t0)
                return v0;
            return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
        }
    }
    return p[2 * points - 1];
}

} // namespace

// wave is written only after every check has passed; on failure err is set and wave stays as it
// was.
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
        // Equal times are allowed, for jumps. A NaN time fails the comparison and is refused.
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
        // The negated test refuses NaN as well as 0, which waveform_eval would divide by.
        err = "steps needs a period above 0";
        return false;
    }
    wave.kind = kind;
    wave.params = std::move(p);
    wave.start_ns = start_ns;
    return true;
}

// t is in seconds from the wave's start and is negative for earlier times.
int16_t waveform_eval(const Waveform &wave, int64_t t_ns)
{
    const std::vector<double> &p = wave.params;
    double t = double(t_ns - wave.start_ns) / 1e9;
    if (wave.kind == "steps") {
        // p[2] is how long one level lasts. For steps 10 20 0.5, t = 0.7 gives floor(1.4) = 1,
        // odd, so 20. Flooring also keeps the alternation before the start: t = -0.2 gives -1,
        // again 20.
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

int32_t waveform_input(const void *ctx, int64_t t_ns)
{
    return waveform_eval(*static_cast<const Waveform *>(ctx), t_ns);
}

// The result borrows a pointer to dev.shunt, so it is made anew for each call and must not outlive
// dev.
ina226_input input_of(const Ina226 &dev)
{
    return ina226_input{waveform_input, &dev.shunt};
}

} // namespace

void ina226_power_on(Ina226 &dev, int64_t now_ns)
{
    ::ina226_power_on(&dev.chip, now_ns);
}

void ina226_reset(Ina226 &dev, int64_t now_ns)
{
    ::ina226_reset(&dev.chip, now_ns);
}

// Recomputes the cycles ending from t0 to t1, both included, on a copy of the chip's output. The
// copy passes from cycle to cycle, so a field that one cycle leaves alone keeps its earlier value.
std::vector<Conversion> ina226_conversions(const Ina226 &dev, int64_t t0_ns, int64_t t1_ns, size_t max)
{
    std::vector<Conversion> out;
    ina226_input in = input_of(dev);
    uint64_t first = ::ina226_cycles_done(&dev.chip, t0_ns - 1);  // cycles ending before t0
    uint64_t last = ::ina226_cycles_done(&dev.chip, t1_ns);
    Conversion c = dev.chip.out;
    for (uint64_t k = first; k < last && out.size() < max; k++) {
        ::ina226_cycle(&dev.chip, &in, k, &c);
        out.push_back(c);
    }
    return out;
}

uint16_t ina226_reg(Ina226 &dev, uint8_t reg, int64_t now_ns)
{
    ina226_input in = input_of(dev);
    return ::ina226_reg(&dev.chip, &in, reg, now_ns);
}

void ina226_set_input(Ina226 &dev, Waveform wave, int64_t now_ns)
{
    // The chip model must be told while dev.shunt is still the old wave: in points at that field,
    // so after the move it would read the new one.
    ina226_input in = input_of(dev);
    ::ina226_input_changing(&dev.chip, &in, now_ns);
    dev.shunt = std::move(wave);
}

void ina226_set_raw(Ina226 &dev, uint8_t reg, uint16_t value, int64_t now_ns)
{
    ina226_input in = input_of(dev);
    ::ina226_set_raw(&dev.chip, &in, reg, value, now_ns);
    // Register 1 also replaces the input with a constant of the same signed value, 0xffff giving
    // -1, so later evaluations agree with what was set. It follows the chip call, which still sees
    // the old wave.
    if (reg == 0x01)
        dev.shunt = Waveform{"const", {double(int16_t(value))}, now_ns};
}

void ina226_bus_write(Ina226 &dev, const uint8_t *buf, size_t len, int64_t now_ns)
{
    ina226_input in = input_of(dev);
    ::ina226_bus_write(&dev.chip, &in, buf, uint32_t(len), now_ns);
}

void ina226_bus_read(Ina226 &dev, uint8_t *buf, size_t len, int64_t now_ns)
{
    ina226_input in = input_of(dev);
    ::ina226_bus_read(&dev.chip, &in, buf, uint32_t(len), now_ns);
}

} // namespace boardsim
