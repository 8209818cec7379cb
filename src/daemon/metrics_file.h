// The counters as a node exporter textfile under /run/vadok, for a fleet's monitoring.
#pragma once

#include <cstddef>

inline constexpr char kMetricsPath[] = "/run/vadok/vadok.prom";
inline constexpr char kMetricsTempPath[] = "/run/vadok/.vadok.prom.new";

// Formats the counters in the Prometheus text format into text (kMetricsMaxBytes at
// least); returns the length.
inline constexpr std::size_t kMetricsMaxBytes = 4096;
std::size_t formatMetrics(char* text);

// Writes the file by a temporary file and a rename when force is set or 10 s have passed
// since the last write. Where /run/vadok is missing nothing is written and nothing logged.
void writeMetricsFile(bool force);
