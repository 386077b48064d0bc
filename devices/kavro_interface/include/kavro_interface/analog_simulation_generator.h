#pragma once

// Synthetic analog signals of the simulated Kavro models. A waveform is a
// function of time in seconds with a level from 0 to 1; AnalogSimulator maps
// one onto 12-bit converter codes from a start time on, and
// AnalogSimulationGenerator turns a channel's sample index into a signed
// 12-bit sample by asking the simulator active at that moment.
//
// Each generator object belongs to one thread (a device's simulation thread).
// UniformNoise and SeedSimulationRandom share the C library's generator.

#include <cstdint>
#include <functional>
#include <vector>

namespace Varnel {

using Waveform = std::function<double(double)>;

// Primitive waveforms: (time in seconds, frequency in Hz) -> level.
[[nodiscard]] double SineWave(double time, double frequency);
[[nodiscard]] double SquareWave(double time, double frequency);
[[nodiscard]] double SawtoothWave(double time, double frequency);
// rand() / 32767; both arguments are ignored.
[[nodiscard]] double UniformNoise(double time, double frequency);
[[nodiscard]] double CosineWave(double time, double frequency);
[[nodiscard]] double AmSineWave(double time, double frequency);
// Note the order: frequency first.
[[nodiscard]] double TriangleWave(double frequency, double time);

// Seeds the C library generator with the calendar time in seconds.
void SeedSimulationRandom();

// (carrier - 0.5) * modulator + 0.5.
struct AmplitudeModulationGenerator {
    Waveform carrier;
    Waveform modulator;
    double operator()(double time) const;
};

// The carrier runs at 0.5 to 1.5 times its own speed, following the
// modulator. Stateful: call with non-decreasing times.
struct FrequencyModulationGenerator {
    Waveform carrier;
    Waveform modulator;
    double lastTime = -1.0;  // -1: not called yet
    double phase = 0.0;      // accumulated carrier time
    double operator()(double time);
};

// The base waveform plus its harmonics, each weighted by 1 / multiplier.
struct HarmonicGenerator {
    Waveform waveform;
    std::vector<double> harmonics;
    double operator()(double time) const;
};

class AnalogSimulator {
public:
    AnalogSimulator(Waveform waveform, double startTime, double minVoltage, double maxVoltage);

    [[nodiscard]] double GetStartTime() const { return mStartTime; }
    // The waveform's level, clamped to 0-1, as a code from 0 to 4095.
    [[nodiscard]] uint32_t Value(double time) const;

private:
    Waveform mWaveform;
    double mStartTime;
    double mMinVoltage;
    double mMaxVoltage;
};

class AnalogSimulationGenerator {
public:
    AnalogSimulationGenerator(uint32_t sampleRateHz, int32_t bits);

    // Not owned: the caller keeps the simulator alive as long as this
    // generator. A null simulator is an assertion failure.
    void Add(AnalogSimulator* simulator);
    // The low 12 bits are the sample as a 12-bit two's-complement number: the
    // code of the simulator active at sampleIndex / rate, minus 2048; 0 (the
    // mid level) before the first simulator starts or without simulators.
    [[nodiscard]] uint32_t GetSample(uint64_t sampleIndex);

private:
    std::vector<AnalogSimulator*> mSimulators;
    bool mSorted = true;
    uint32_t mSampleRateHz;
    int32_t mBits;
};

} // namespace Varnel
