// Placeholder until the daemon core lands.
#include "device.h"
int main() { return 1; }
