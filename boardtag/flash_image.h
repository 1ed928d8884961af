// Re-flashing the board's eMMC through the update script the board provides.
#pragma once

// Runs "bash /root/update-rk3568-emmc.sh" and waits for it. Returns 0 when the
// script exited with status 0, -1 otherwise; every outcome is printed.
int flash_image_proc();
