// The FUSE board's INA226 monitors: the chip model of sim/chips (registers,
// cycles, bus protocol: see ina226_core.h) with the shunt input as a
// waveform of this daemon's own.
#pragma once

#include "ina226_core.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

// The shunt register's input over time, in signed register LSBs (2.5 uV),
// evaluated at t seconds after `start`; results are rounded to the nearest
// integer and clamped to -32768..32767, as the ADC saturates at full scale.
//   const V              V
//   steps V0 V1 P        V0 for P seconds, then V1 for P seconds, and so on
//   ramp V0 RATE         V0 + RATE * t
//   sine MID AMP F       MID + AMP * sin(2 pi F t)
//   table T0 V0 T1 V1..  piecewise constant: Vi from Ti until the next Ti;
//                        V0 before T0, the last value after the last point
//   linear T0 V0 T1 V1.. piecewise linear between the points, held constant
//                        before the first and after the last
struct Waveform {
    std::string kind = "const";
    std::vector<double> params{0.0};
    int64_t start_ns = 0;
};

// Checks words (kind then parameters) and builds the waveform; on failure
// err says why.
bool waveform_parse(const std::vector<std::string> &words, int64_t start_ns, Waveform &wave, std::string &err);
int16_t waveform_eval(const Waveform &wave, int64_t t_ns);

struct Ina226 {
    ina226_chip chip{};
    Waveform shunt;     // input of the shunt ADC
};

using Conversion = ina226_conversion;

// Power-on at now_ns: the rail at 5.000 V, every register reset.
void ina226_power_on(Ina226 &dev, int64_t now_ns);
// A reset through bit 15 or the control: the inputs stay.
void ina226_reset(Ina226 &dev, int64_t now_ns);
// The register's value as a read at time now_ns returns it (clears nothing).
uint16_t ina226_reg(Ina226 &dev, uint8_t reg, int64_t now_ns);
// A new shunt input from now_ns on; the cycle in progress keeps what it
// sampled of the old one.
void ina226_set_input(Ina226 &dev, Waveform wave, int64_t now_ns);
// Sets a register's raw content (see ina226_set_raw in ina226_core.h): the
// shunt register's is its input, a constant from now on.
void ina226_set_raw(Ina226 &dev, uint8_t reg, uint16_t value, int64_t now_ns);
// The cycles of the running sequence that complete within [t0_ns, t1_ns], as
// the present configuration, inputs and calibration make them (at most max).
std::vector<Conversion> ina226_conversions(const Ina226 &dev, int64_t t0_ns, int64_t t1_ns, size_t max);
// One write message (pointer, then data) and one read message on the bus.
void ina226_bus_write(Ina226 &dev, const uint8_t *buf, size_t len, int64_t now_ns);
void ina226_bus_read(Ina226 &dev, uint8_t *buf, size_t len, int64_t now_ns);

} // namespace boardsim
