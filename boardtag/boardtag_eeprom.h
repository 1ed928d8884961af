// Identity record in the board's AT24C02 EEPROM (I2C bus 5, address 0x50),
// written through the at24 driver's contents file.
#pragma once

// Field sizes of the record: the writers refuse anything longer.
constexpr int kSerialNumberFieldSize = 80;
constexpr int kMacFieldSize = 24;

// Opens the contents file read-write. Returns the descriptor, or a negative
// value after printing "eeprom_open: can't Open at24c02 eeprom !!!\r".
int eeprom_open();

// Closes the device if it is open (descriptor above 0). Returns 0, or -1 when
// nothing was open. Safe inside a signal handler.
int eeprom_close();

// Each writer fills its field with zero bytes, copies the text to its start
// and writes the whole field. Returns the field size on success; -1 on failure
// with "Error: write eeprom error!\r" printed and errno telling why.
int write_sn_to_eeprom(const char *sn, int length);
int write_mac1_to_eeprom(const char *mac, int length);
int write_mac2_to_eeprom(const char *mac, int length);
