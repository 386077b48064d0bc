#pragma once

// The checks a Kavro StartCapture request passes against the chosen device.
// Each one also applies its part of the request to the caller's copy of the
// device settings. OK means passed; every refusal is an invalid-request status
// with a text for the client. App thread (they read device settings only).

#include "kavro_interface/device_settings.h"
#include "session/data_source_description.h"
#include "varnel_base/ids.h"

#include <varnel/grpc/varnel.pb.h>

#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

namespace Varnel::Automation {

// Only the Kavro 8 and the Pro models capture through this interface.
[[nodiscard]] grpc::Status CheckKavroDeviceType(const DeviceSettings& settings);
// Enables the named channels and disables every other channel that may be.
[[nodiscard]] grpc::Status ApplyKavroChannels(DeviceSettings& settings,
                                              const ::varnel::automation::KavroChannels& channels);
// Selects the first allowed option that carries the requested rates.
[[nodiscard]] grpc::Status SelectKavroSampleRate(DeviceSettings& settings,
                                                 const ::varnel::automation::KavroDeviceConfiguration& config);
// 0 keeps the device's threshold; 1.2, 1.8 and 3.3 choose an option.
[[nodiscard]] grpc::Status SelectDigitalThreshold(DeviceSettings& settings, std::optional<double>& ioVoltage,
                                                  double thresholdVolts);
// Pulse widths in samples at the selected digital rate, per channel.
[[nodiscard]] grpc::Status BuildGlitchFilters(const DeviceSettings& settings,
                                              const ::varnel::automation::KavroDeviceConfiguration& config,
                                              std::unordered_map<uint32_t, int64_t>& samplesByChannel);

// The sample-rate options the settings allow with their enabled channels.
[[nodiscard]] std::vector<SampleRateOption> GetAvailableSampleRateOptions(const DeviceSettings& settings);

// The data id of the n-th digital source (counting digital sources only).
[[nodiscard]] std::optional<DataId> FindDigitalDataSource(std::span<const DataSourceDescription> sources,
                                                          uint32_t n);

} // namespace Varnel::Automation
