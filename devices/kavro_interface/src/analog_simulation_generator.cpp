#include "kavro_interface/analog_simulation_generator.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace Varnel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

double SineWave(double time, double frequency)
{
    return std::sin(time * kTwoPi * frequency) * 0.5 + 0.5;
}

double SquareWave(double time, double frequency)
{
    const double s = std::sin(time * kTwoPi * frequency);
    if (s < 0.0) {
        return 0.0;
    }
    return s > 0.0 ? 1.0 : 0.5;
}

double SawtoothWave(double time, double frequency)
{
    const double x = frequency / (1.0 / time);
    return x - std::floor(x + 0.5) + 0.5;
}

double UniformNoise(double /*time*/, double /*frequency*/)
{
    return static_cast<double>(std::rand()) / 32767.0;  // NOLINT(cert-msc30-c, cert-msc50-cpp)
}

double CosineWave(double time, double frequency)
{
    return std::cos(time * kTwoPi * frequency) * 0.5 + 0.5;
}

double AmSineWave(double time, double frequency)
{
    return (std::sin(time / 10.0 * kTwoPi * frequency) * 0.5 + 0.5) *
               (std::sin(time * kTwoPi * frequency) * 0.5 + 0.5 - 0.5) +
           0.5;
}

double TriangleWave(double frequency, double time)
{
    const double half = (1.0 / frequency) * 0.5;
    const double n = std::floor(time / half + 0.5);
    const double sign = std::fmod(std::fabs(n), 2.0) == 0.0 ? 1.0 : -1.0;
    return sign * ((time - n * half) * (2.0 / half)) * 0.5 + 0.5;
}

void SeedSimulationRandom()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));  // NOLINT(cert-msc32-c, cert-msc51-cpp)
}

double AmplitudeModulationGenerator::operator()(double time) const
{
    const double m = modulator(time);
    return (carrier(time) - 0.5) * m + 0.5;
}

double FrequencyModulationGenerator::operator()(double time)
{
    if (lastTime == -1.0) {
        lastTime = time;
        return carrier(time);
    }
    const double m = modulator(time);
    phase += ((m - 0.5) + 1.0) * (time - lastTime);
    lastTime = time;
    return carrier(phase);
}

double HarmonicGenerator::operator()(double time) const
{
    double w = waveform(time) - 0.5;
    for (double h : harmonics) {
        w += (waveform(h * time) - 0.5) / h;
    }
    return w * 0.7853981633974483 + 0.5;
}

AnalogSimulator::AnalogSimulator(Waveform waveform, double startTime, double minVoltage, double maxVoltage)
    : mWaveform(std::move(waveform)), mStartTime(startTime), mMinVoltage(minVoltage), mMaxVoltage(maxVoltage)
{
}

uint32_t AnalogSimulator::Value(double time) const
{
    double v = mWaveform(time);
    if (!(v < 1.0)) {
        v = 1.0;
    }
    if (!(v > 0.0)) {
        v = 0.0;
    }
    const double span = mMaxVoltage - mMinVoltage;
    const double voltage = v * span + mMinVoltage;
    const double code = (voltage - mMinVoltage) * 4095.0 / span;
    return static_cast<uint32_t>(std::clamp(code, 0.0, 4095.0));
}

AnalogSimulationGenerator::AnalogSimulationGenerator(uint32_t sampleRateHz, int32_t bits)
    : mSampleRateHz(sampleRateHz), mBits(bits)
{
}

void AnalogSimulationGenerator::Add(AnalogSimulator* simulator)
{
    VARNEL_ASSERT(simulator != nullptr, "invalid analog simulator");
    mSimulators.push_back(simulator);
    mSorted = false;
}

uint32_t AnalogSimulationGenerator::GetSample(uint64_t sampleIndex)
{
    if (mSimulators.empty()) {
        return 0;
    }
    if (!mSorted) {
        std::stable_sort(mSimulators.begin(), mSimulators.end(),
                         [](const AnalogSimulator* a, const AnalogSimulator* b) {
                             return a->GetStartTime() < b->GetStartTime();
                         });
        mSorted = true;
    }
    const double time = static_cast<double>(sampleIndex) / static_cast<double>(mSampleRateHz);
    if (time < mSimulators.front()->GetStartTime()) {
        return 0;
    }
    const AnalogSimulator* active = mSimulators.front();
    for (const AnalogSimulator* simulator : mSimulators) {
        if (simulator->GetStartTime() > time) {
            break;
        }
        active = simulator;
    }
    return active->Value(time) - 2048u;
}

} // namespace Varnel
