#pragma once

// The abstract instrument that sits on one instrument port of an MSO device:
// the oscilloscope (MsoOscilloscopeInstrument) or a logic-analyzer smart
// cable. The device holds one shared instrument per occupied port and reaches
// it only through this interface: stream packets (HandleData), the end of a
// batch of packets (FlushPendingData), simulation (Simulate), its kind and
// data-source names, and its own failures (ReportError).
//
// The base owns the instrument's error state. An instrument fails at most
// once: the first ReportError stores its error, calls HandleError and then
// every registered error callback, all on the reporting thread; later
// reports are dropped. There is no way back but a new instrument.
//
// Threads: ReportError, HasError, GetError and RegisterErrorCallback may be
// called from any thread. The device calls HandleData and FlushPendingData
// from its stream-processing thread with its instrument table locked, so data
// callbacks must not call back into that table. Error callbacks run with the
// callback registry's mutex held and must not wait for work that reports an
// error into the same instrument.

#include "graph_data/callback_provider.h"
#include "mso_device/instruments/mso_data.h"
#include "mso_device/records/mso_instrument_info.h"
#include "varnel_base/shared_span.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

// The names under which an instrument's data appear to the rest of the
// system ("/digitalDataSources", "/waveformDataSources" of the port entry).
struct MsoInstrumentDataSources {
    std::vector<std::string> digitalDataSources;
    std::vector<std::string> waveformDataSources;

    friend bool operator==(const MsoInstrumentDataSources&, const MsoInstrumentDataSources&) = default;
};

class MsoInstrument {
public:
    using ErrorCallback = std::function<void(MsoInstrumentError)>;
    using ErrorCallbacks = Graph::Detail::CallbackProviderImplementation<ErrorCallback>;

    MsoInstrument();
    virtual ~MsoInstrument();
    MsoInstrument(const MsoInstrument&) = delete;
    MsoInstrument& operator=(const MsoInstrument&) = delete;

    [[nodiscard]] virtual MsoInstrumentType GetType() const = 0;
    // Produces the data a simulated instrument would have sent up to the
    // present wall-clock time; called only for simulated devices.
    virtual void Simulate() = 0;
    virtual void ResetToDefault() = 0;
    // One stream packet for this port: its header and the bytes after the
    // header word.
    virtual void HandleData(MsoDataHeader header, SharedSpanList data) = 0;
    [[nodiscard]] virtual MsoInstrumentDataSources GetDataSources() = 0;
    // Delivers what HandleData accumulated; nothing here.
    virtual void FlushPendingData();
    // Ends the instrument's background work for good, waiting for a run in
    // progress. The device calls it as it goes: a capture may hold the
    // instrument longer, and that work reads the device. Nothing here.
    virtual void EndBackgroundWork();

    // Stores the first error, calls HandleError, then the error callbacks in
    // registration order; later errors are dropped. Any thread.
    void ReportError(MsoInstrumentError error);
    // Lock-free (acquire).
    [[nodiscard]] bool HasError() const;
    // The first error reported, if any.
    [[nodiscard]] std::optional<MsoInstrumentError> GetError() const;
    // Throws std::runtime_error "Cannot register a nullptr function" for an
    // empty callback. Register first, then read GetError, so that an error
    // reported in between is not missed. The handle may outlive the
    // instrument.
    [[nodiscard]] Graph::RegistrationHandle RegisterErrorCallback(ErrorCallback callback);

protected:
    // Called once, right after the first error was stored, outside the error
    // mutex: stop the background work that drives the hardware.
    virtual void HandleError() = 0;

private:
    // Guards mError.
    mutable std::mutex mErrorMutex;
    std::atomic<bool> mHasError{false};
    std::optional<MsoInstrumentError> mError;
    std::shared_ptr<ErrorCallbacks> mErrorCallbacks;
};

} // namespace Varnel
