// INA226 register model (placeholder).
#include "device.h"
