// Fixed paths of the files shared with the web front end.
#pragma once

#define VADOK_RAMDISK_DIR "/var/www/html/ramdisk/"
#define VADOK_CALIBRATION_DIR "/var/www/html/CalFiles/"

inline constexpr char kStatusCsvPath[] = VADOK_RAMDISK_DIR "status.csv";
inline constexpr char kSetsCsvPath[] = VADOK_RAMDISK_DIR "sets.csv";
inline constexpr char kSetsAckPath[] = VADOK_RAMDISK_DIR "sets.ack";
inline constexpr char kPulseCommandPath[] = VADOK_RAMDISK_DIR "gpio17.txt";

inline constexpr char kReadBackScPath[] = VADOK_RAMDISK_DIR "sc.csv";
inline constexpr char kReadBackLcPath[] = VADOK_RAMDISK_DIR "lc.csv";
inline constexpr char kReadBackPhPath[] = VADOK_RAMDISK_DIR "ph.csv";

// How the run began and how the last read-back, download and pulse ended, replaced whole
// by a rename from the temporary name, which no front end writes.
inline constexpr char kOutcomesPath[] = VADOK_RAMDISK_DIR "outcomes.csv";
inline constexpr char kOutcomesTempPath[] = VADOK_RAMDISK_DIR ".outcomes.csv.new";

inline constexpr char kDownloadScPath[] = VADOK_CALIBRATION_DIR "sc.csv";
inline constexpr char kDownloadLcPath[] = VADOK_CALIBRATION_DIR "lc.csv";
inline constexpr char kDownloadPhPath[] = VADOK_CALIBRATION_DIR "ph.csv";
inline constexpr char kDownloadCalTrgPath[] = VADOK_CALIBRATION_DIR "calTrg.csv";

#undef VADOK_RAMDISK_DIR
#undef VADOK_CALIBRATION_DIR
