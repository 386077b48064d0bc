#pragma once

// The calibration document of a Kavro device (an XML archive rooted at
// <boost_serialization>) and its conversion into the device's calibration
// record. Pure functions: nothing is logged, every content fault is an
// InvalidFile or WrongDevice error, and only the first fault is reported.

#include "calibration_client/calibration_error.h"

#include "graph_data/calibration_data.h"
#include "varnel_base/device_type.h"
#include "varnel_base/result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Varnel::CalibrationClient {

struct ParsedKavroCalibration {
    Graph::Kavro2Device::Calibration calibration;
    uint64_t deviceType = 100;  // the DeviceType number written in the file
    std::string calibrationDate;
    std::string lastUpdatedDate;
    std::string minimumSoftwareVersion;
};

// Reads the document, then checks that it belongs to the device.
[[nodiscard]] Result<Graph::Kavro2Device::Calibration, CalibrationError>
ParseCalibration(const char* data, std::size_t size, uint64_t deviceId, DeviceType deviceType);

// Numbers are read as strtod does in the "C" locale and must use the whole
// text; texts that give an infinity or a NaN are refused as not a number.
[[nodiscard]] Result<ParsedKavroCalibration, CalibrationError> ParseCalibrationXml(const char* data,
                                                                                  std::size_t size);

// The device id (decimal text, compared whole) first, then the device type.
[[nodiscard]] Result<void, CalibrationError>
ValidateCalibrationDevice(const ParsedKavroCalibration& parsed, uint64_t deviceId, DeviceType deviceType);

} // namespace Varnel::CalibrationClient
