// Calibration read-back: sc, lc and ph tables from the MSP to the ramdisk.
#pragma once

// Returns 1 when a target file cannot be opened or written, else 0.
int getCalFiles();
