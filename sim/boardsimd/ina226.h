// Register model of a TI INA226 current/power monitor as an I2C slave
// (datasheet SBOS547).
//
// Registers (16 bits, MSB first on the bus):
//   00h Configuration  rw, reset 0x4127; bit 15 set in a write resets every
//                      register and reads back 0; bits 14-12 always read 100b.
//   01h Shunt voltage  ro, signed, 2.5 uV/LSB.
//   02h Bus voltage    ro, 1.25 mV/LSB (the rail: 5.000 V at start).
//   03h Power          ro, Current * Bus / 20000 (25 * Current_LSB per LSB).
//   04h Current        ro, signed, Shunt * Calibration / 2048.
//   05h Calibration    rw, reset 0; bit 15 is not used and reads 0.
//   06h Mask/Enable    rw in bits 15-10, 1 and 0; bits 4-2 are flags that a
//                      write leaves as they are; reading it clears CVRF (bit 3).
//   07h Alert limit    rw (no alert function is modelled).
//   FEh Manufacturer   0x5449 ("TI").   FFh Die ID 0x2260.
//   Any other pointer value is taken and acknowledged; that register reads
//   0x0000 and ignores writes.
//
// Conversions: registers 01h-04h change only when a conversion cycle
// completes. A cycle is AVG (bits 11-9: 1, 4, 16, 64, 128, 256, 512, 1024)
// repeats of a shunt conversion (VSHCT, bits 5-3) followed by a bus
// conversion (VBUSCT, bits 8-6), each 140, 204, 332, 588, 1100, 2116, 4156
// or 8244 us; a mode (bits 2-0) that measures one input only skips the
// other's conversion. At the reset value 0x4127 a cycle is 1.1 ms + 1.1 ms.
// At the end of a cycle the shunt register takes the average of the shunt
// input over that cycle's shunt conversions, the bus register the bus
// input, Current and Power are computed from them with the calibration of
// that moment, and CVRF sets. Continuous modes (5, 6, 7) run cycle after
// cycle from the moment the configuration was written (or the chip reset);
// triggered modes (1, 2, 3) run one cycle per write of the configuration
// register; power-down (0, 4) runs none, and every register keeps its value.
// A reset (power-on, bit 15, or the control verb) sets 01h-04h to 0 until
// the first cycle completes. Power and Current pinned by a test with a raw
// value (ina226_set_raw) hold until the next reset.
//
// Bus protocol:
//   write: the first byte sets the register pointer; the bytes after it are
//          taken in pairs (MSB, LSB), each pair a write of the pointed
//          register (no auto-increment); an odd last byte is dropped. A
//          1-byte write only moves the pointer; writes to read-only
//          registers are acknowledged and ignored.
//   read:  returns the pointed register, MSB then LSB, repeated for reads
//          longer than two bytes (the pointer does not advance); a 1-byte read
//          gets the MSB only.
#pragma once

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
    uint16_t config;
    uint16_t calibration;
    uint16_t mask_enable;
    uint16_t alert_limit;
    uint16_t bus_voltage = 0x0FA0; // input: the rail, not chip state; kept across resets
    bool power_pinned, current_pinned;
    uint8_t pointer;
    Waveform shunt;                // input of the shunt ADC

    // Output registers as the last completed cycle left them.
    uint16_t shunt_reg, bus_reg, current_reg, power_reg;
    int64_t origin_ns;      // when the running sequence of cycles began
    uint64_t cycles_seen;   // cycles of that sequence already latched
};

// One completed conversion cycle: when it ended and what it left.
struct Conversion {
    int64_t end_ns;
    uint16_t shunt, bus, current, power;
};

// Power-on state at time now_ns (also what a reset through bit 15 leaves,
// except the inputs: the bus voltage and the shunt waveform).
void ina226_reset(Ina226 &dev, int64_t now_ns);
// Latches the latest cycle completed by now_ns; every access calls it first.
void ina226_advance(Ina226 &dev, int64_t now_ns);
// The register's value as a read at time now_ns returns it (advances first,
// clears nothing).
uint16_t ina226_reg(Ina226 &dev, uint8_t reg, int64_t now_ns);
// Sets a register's raw content, also of a read-only register: the shunt
// and bus registers set their input as well, so later cycles keep the
// value; Power and Current are pinned.
void ina226_set_raw(Ina226 &dev, uint8_t reg, uint16_t value, int64_t now_ns);
// The cycle time of a configuration in ns, 0 in power-down.
int64_t ina226_cycle_ns(uint16_t config);
// The cycles of the running sequence that complete within [t0_ns, t1_ns], as
// the present configuration, inputs and calibration make them (at most max).
std::vector<Conversion> ina226_conversions(const Ina226 &dev, int64_t t0_ns, int64_t t1_ns, size_t max);
// One write message (pointer, then data) and one read message on the bus.
void ina226_bus_write(Ina226 &dev, const uint8_t *buf, size_t len, int64_t now_ns);
void ina226_bus_read(Ina226 &dev, uint8_t *buf, size_t len, int64_t now_ns);

} // namespace boardsim
