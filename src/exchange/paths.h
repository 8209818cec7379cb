// Fixed paths of the files shared with the web front end.
#pragma once

inline constexpr char kRamdiskDir[] = "/var/www/html/ramdisk";
inline constexpr char kCalibrationDir[] = "/var/www/html/CalFiles";

inline constexpr char kStatusCsvPath[] = "/var/www/html/ramdisk/status.csv";
inline constexpr char kSetsCsvPath[] = "/var/www/html/ramdisk/sets.csv";
inline constexpr char kSetsAckPath[] = "/var/www/html/ramdisk/sets.ack";
inline constexpr char kPulseCommandPath[] = "/var/www/html/ramdisk/gpio17.txt";

inline constexpr char kReadBackScPath[] = "/var/www/html/ramdisk/sc.csv";
inline constexpr char kReadBackLcPath[] = "/var/www/html/ramdisk/lc.csv";
inline constexpr char kReadBackPhPath[] = "/var/www/html/ramdisk/ph.csv";

inline constexpr char kDownloadScPath[] = "/var/www/html/CalFiles/sc.csv";
inline constexpr char kDownloadLcPath[] = "/var/www/html/CalFiles/lc.csv";
inline constexpr char kDownloadPhPath[] = "/var/www/html/CalFiles/ph.csv";
inline constexpr char kDownloadCalTrgPath[] = "/var/www/html/CalFiles/calTrg.csv";
