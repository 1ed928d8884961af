// Register model of a TI INA226 current/power monitor as an I2C slave.
//
// Registers (16 bits, MSB first on the bus):
//   00h Configuration  rw, reset 0x4127; bit 15 set in a write resets every
//                      register and reads back 0; bits 14-12 always read 100b.
//   01h Shunt voltage  ro, signed, 2.5 uV/LSB; follows the shunt waveform.
//   02h Bus voltage    ro, 1.25 mV/LSB; a fixed value (5.000 V at start).
//   03h Power          ro, Current * Bus / 20000 (25 * Current_LSB per LSB).
//   04h Current        ro, signed, Shunt * Calibration / 2048.
//   05h Calibration    rw, reset 0; bit 15 is not used and reads 0.
//   06h Mask/Enable    rw in bits 15-10, 1 and 0; bits 4-2 are flags that a
//                      write leaves as they are.
//   07h Alert limit    rw.
//   FEh Manufacturer   0x5449 ("TI").   FFh Die ID 0x2260.
//   Any other pointer value is taken and acknowledged; that register reads
//   0x0000 and ignores writes.
// Power and Current are computed at each read from the shunt value of that
// moment, unless a test pinned them with a raw value (ina226_set_raw), which
// holds until the next reset.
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
    uint16_t bus_voltage = 0x0FA0; // 5.000 V: the rail, not chip state; kept across resets
    bool power_pinned, current_pinned;
    uint16_t power_raw, current_raw;
    uint8_t pointer;
    Waveform shunt;
};

// Power-on state (also what a reset through bit 15 leaves, except the inputs:
// the bus voltage and the shunt waveform).
void ina226_reset(Ina226 &dev);
// The register's value as a read at time now_ns returns it.
uint16_t ina226_reg(const Ina226 &dev, uint8_t reg, int64_t now_ns);
// Sets a register's raw content, also of a read-only register: the shunt
// register becomes a constant waveform, Power and Current are pinned.
void ina226_set_raw(Ina226 &dev, uint8_t reg, uint16_t value, int64_t now_ns);
// One write message (pointer, then data) and one read message on the bus.
void ina226_bus_write(Ina226 &dev, const uint8_t *buf, size_t len);
void ina226_bus_read(const Ina226 &dev, uint8_t *buf, size_t len, int64_t now_ns);

} // namespace boardsim
