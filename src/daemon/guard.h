// Single-instance guard: counts running processes by command name.
#pragma once

#include <string>

// Number of processes in /proc whose first command word has base name name.
int getProcCntByName(std::string name);
// The same scan over any directory laid out like /proc.
int countProcsIn(const std::string& procDir, const std::string& name);
