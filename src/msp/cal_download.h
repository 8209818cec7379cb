// Calibration download: sc, lc, ph and calTrg tables from CalFiles to the MSP.
#pragma once

// Returns 1 when a source file cannot be opened, else 0.
int sendCalFiles();
