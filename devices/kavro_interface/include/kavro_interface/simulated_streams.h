#pragma once

// The raw byte streams of the simulated Kavro models, produced on demand in
// pieces of any size (a transfer buffer at a time). Each stream lays its
// samples out exactly as the model's device sends them, so the model's raw
// decoder reads them unchanged. Each object belongs to one thread; the
// simulated drivers' data threads fill their buffers from them.

#include "kavro_interface/analog_simulation_generator.h"
#include "kavro_interface/device_helpers.h"
#include "kavro_interface/simulated_capture.h"
#include "kavro_interface/simulated_digital_channel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace Varnel {

class DeviceSettings;

// The FPGA models: repeating mix cycles. Per word slot, one bus word per
// digital channel in channel order (on a 32-bit bus the channel's next two
// 16-sample words, the second first); then per packet one group of 4 (16-bit
// bus) or 8 (32-bit bus) 12-bit codes per analog channel, packed from the
// least significant bit up. Every 16-bit word goes low byte first.
class FpgaSimulatedStream : public SimulatedStream {
public:
    // `digitalChannels` in channel order. Analog channel k carries waveform
    // k mod 8 of the standard set, built from `analogRateHz` (the delivered
    // analog rate) and sampled at `analogGeneratorRateHz`.
    FpgaSimulatedStream(uint32_t gpifWidthBits, const MixCycle& cycle,
                        std::vector<SimulatedDigitalChannel> digitalChannels, uint32_t analogChannelCount,
                        uint32_t analogGeneratorRateHz, uint32_t analogRateHz);
    ~FpgaSimulatedStream() override;
    FpgaSimulatedStream(const FpgaSimulatedStream&) = delete;
    FpgaSimulatedStream& operator=(const FpgaSimulatedStream&) = delete;

    // Bytes of one mix cycle; 0 when the cycle is empty.
    [[nodiscard]] std::size_t CycleBytes() const;
    // The next `size` bytes of the stream.
    void Fill(uint8_t* out, std::size_t size) override;

    // Samples each digital channel carries in one mix cycle.
    [[nodiscard]] uint64_t DigitalSamplesPerCycle() const;
    // The digital channels in channel order, to attach transition lists
    // before the first Fill.
    [[nodiscard]] std::vector<SimulatedDigitalChannel>& DigitalChannels() { return mDigitalChannels; }

    // For tests: the generator of the analog channel with that position
    // among the enabled ones.
    [[nodiscard]] AnalogSimulationGenerator& AnalogGenerator(std::size_t position);

private:
    // Writes the next `cycles` mix cycles, CycleBytes() bytes each, to `out`.
    void WriteCycles(uint8_t* out, std::size_t cycles);
    // The analog packets of one cycle.
    void WriteAnalogPackets(uint8_t* out);
    // The next group of codes of the analog channel at `position`, packed as
    // it goes on the bus, from the channel's signal.
    void WriteComputedGroup(std::size_t position, uint8_t* out);
    [[nodiscard]] uint64_t AnalogCode(std::size_t position, uint64_t sampleIndex);

    uint32_t mGpifWidthBits;
    MixCycle mCycle;
    std::vector<SimulatedDigitalChannel> mDigitalChannels;
    std::vector<std::unique_ptr<AnalogSimulator>> mSimulators;
    std::vector<AnalogSimulationGenerator> mAnalogGenerators;
    // How each analog channel's codes are produced: one of the eight
    // standard signals, or kGenerator to ask the channel's generator.
    struct AnalogChannelSource {
        static constexpr uint32_t kGenerator = 8;
        uint32_t signal = kGenerator;
        uint32_t sampleRateHz = 1;
        double f80 = 0.0;
        double f320 = 0.0;
        double f800 = 0.0;
        // A repeating signal: the length of one repetition (0: none), the
        // codes of it computed so far, the position of the next sample in it
        // and that sample's index.
        std::size_t tableLength = 0;
        std::vector<uint16_t> table;
        std::size_t cursor = 0;
        uint64_t nextIndex = 0;
        // A short repetition, built whole when the stream is made: the packed
        // bus bytes of as many groups as take the signal back to its start,
        // and the next group to send.
        std::vector<uint8_t> groups;
        std::size_t groupCursor = 0;
        // Frequency modulation: the modulator's frequency, the length of its
        // repetition (0: its levels computed per sample) and the levels of
        // it computed so far; time of the last sample, carrier phase.
        uint32_t modulatorHz = 0;
        std::size_t modulatorLength = 0;
        std::vector<double> modulator;
        double lastTime = -1.0;
        double phase = 0.0;
        // The modulator's position of the next sample, and that sample's index.
        std::size_t modulatorCursor = 0;
        uint64_t modulatorNext = 0;
        // The square wave: its code is runCode for the samples [runBegin, runEnd).
        uint64_t runBegin = 0;
        uint64_t runEnd = 0;
        uint16_t runCode = 0;
    };
    // The square wave's code, from the run of equal codes it lies in.
    [[nodiscard]] static uint64_t SquareCode(AnalogChannelSource& source, uint64_t sampleIndex);
    [[nodiscard]] uint64_t LiveCode(AnalogChannelSource& source, std::size_t position, uint64_t sampleIndex);
    // The codes of the `count` samples from `first` on, as LiveCode gives
    // them one after the other.
    void LiveCodes(AnalogChannelSource& source, std::size_t position, uint64_t first, std::size_t count,
                   uint16_t* codes);
    // The modulator's level at `sampleIndex`, from its repetition.
    [[nodiscard]] static double ModulatorLevel(AnalogChannelSource& source, uint64_t sampleIndex);

    std::vector<AnalogChannelSource> mAnalogSources;
    uint32_t mNoise = 0x9E3779B9u;
    uint64_t mAnalogSampleIndex = 0;
    // The digital words of the cycles being written, channel after channel.
    std::vector<uint16_t> mDigitalWords;
    // Codes per group and bytes per group of one analog channel.
    uint32_t mCodesPerGroup;
    std::size_t mGroupBytes;
    // One cycle, of which mPendingOffset bytes have been handed out: the cycle
    // a buffer ended in the middle of.
    std::vector<uint8_t> mPending;
    std::size_t mPendingSize = 0;
    std::size_t mPendingOffset = 0;
};

// The code that the standard analog signal `signal` has at `sampleIndex`, as
// FpgaSimulatedStream sends it when it computes the sample; defined for the
// signals that depend on the sample time alone (0, 1, 2, 4, 6, 7). The rates
// as for FpgaSimulatedStream.
[[nodiscard]] uint16_t StandardAnalogCode(uint32_t signal, uint32_t analogRateHz, uint32_t generatorRateHz,
                                          uint64_t sampleIndex);

// Builds the stream of a simulated FPGA-model capture from its settings: the
// chosen option's rates, the active channels, the mix cycle of that bus
// width. The cycle is empty when the settings give no stream.
[[nodiscard]] std::unique_ptr<FpgaSimulatedStream> MakeFpgaSimulatedStream(const DeviceSettings& settings,
                                                                         uint32_t gpifWidthBits);

// Kavro16: passes of one 16-bit word per enabled channel, in channel order,
// low byte first, the earliest sample in bit 15.
class Kavro16SimulatedStream : public SimulatedStream {
public:
    explicit Kavro16SimulatedStream(std::vector<SimulatedDigitalChannel> channels);

    [[nodiscard]] std::size_t PassBytes() const { return 2 * mChannels.size(); }
    void Fill(uint8_t* out, std::size_t size) override;

private:
    std::vector<SimulatedDigitalChannel> mChannels;
    std::size_t mNextChannel = 0;
    // The high byte of a word split by a buffer boundary.
    bool mHasPendingByte = false;
    uint8_t mPendingByte = 0;
};

// Kavro: one byte per sample, bit k is channel k; each channel toggles after
// random gaps of 1 to 5,462 samples, all channels starting low.
class KavroSimulatedStream : public SimulatedStream {
public:
    KavroSimulatedStream();
    void Fill(uint8_t* out, std::size_t size) override;

private:
    std::minstd_rand mRandom;
    std::array<uint64_t, 8> mNextToggle{};
    uint8_t mLevels = 0;
    uint64_t mPosition = 0;
};

// Kavro 4: two 4-channel samples per byte (the earlier in the low nibble);
// with the analog input, digital bytes at even offsets and unsigned 8-bit
// samples of a sine of period analog rate / 8 at odd offsets.
class Kavro4SimulatedStream : public SimulatedStream {
public:
    // `analogRateHz` 0: digital only.
    explicit Kavro4SimulatedStream(uint32_t analogRateHz);

    // The next buffer; `size` even with the analog input.
    void Fill(uint8_t* out, std::size_t size) override;
    // Digital samples that `bytes` bytes carry.
    [[nodiscard]] uint64_t SamplesIn(std::size_t bytes) const;

private:
    [[nodiscard]] uint8_t NextRandomDigitalByte(uint64_t index);

    bool mAnalog;
    double mPeriod;
    std::minstd_rand mRandom;
    std::array<uint64_t, 4> mNextToggle{};
    std::array<bool, 4> mChannelLevel{};
    uint64_t mSampleCount = 0;
    uint64_t mAnalogCount = 0;
};

} // namespace Varnel
