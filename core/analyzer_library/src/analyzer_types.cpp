/*
 * Formats numbers for display in a chosen base and bit width, and records the level changes of a
 * simulated channel. FormatNumber drops bits above the width before it picks the format.
 */
#include "analyzer_library/analyzer_types.h"
#include "analyzer_library/simulation_channel_descriptor.h"

#include <cstdio>

namespace {

// Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
uint64_t Mask(uint32_t bitCount)
{
    return bitCount >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bitCount) - 1);
}

std::string Hex(uint64_t number, uint32_t bitCount)
{
    // Rounds up to whole hex digits: 9 bits give 3, so 0x1FF prints in full, and 8 bits pad 5 to
    // "0x05".
    const int digits = static_cast<int>((bitCount + 3) / 4);
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(number));
    return text;
}

} // namespace

std::string FormatNumber(uint64_t number, DisplayBase base, uint32_t bitCount)
{
    if (bitCount == 0) {
        bitCount = 1;
    }
    if (bitCount > 64) {
        bitCount = 64;
    }
    // With 8 bits, 0x141 becomes 0x41 and prints as 65 in decimal.
    number &= Mask(bitCount);
    switch (base) {
    case DisplayBase::Binary: {
        std::string text;
        for (uint32_t bit = bitCount; bit-- > 0;) {
            text.push_back(((number >> bit) & 1) != 0 ? '1' : '0');
        }
        return text;
    }
    case DisplayBase::Decimal:
        return std::to_string(number);
    case DisplayBase::Hexadecimal:
        return Hex(number, bitCount);
    case DisplayBase::Ascii:
    case DisplayBase::AsciiHex: {
        const bool printable = number >= 0x20 && number < 0x7F;
        if (base == DisplayBase::Ascii) {
            return printable ? std::string(1, static_cast<char>(number)) : Hex(number, bitCount);
        }
        if (printable) {
            return "'" + std::string(1, static_cast<char>(number)) + "' (" + Hex(number, bitCount) + ")";
        }
        return Hex(number, bitCount);
    }
    }
    // Reached just for a base value outside the listed ones; falls back to decimal.
    return std::to_string(number);
}

// Sets the current level too, so call it before the first transition.
void SimulationChannelDescriptor::SetInitialBitState(BitState state)
{
    mInitialState = state;
    mCurrentState = state;
}

// Stores the sample position alone; the level at any point follows from the initial state and the
// number of transitions before it.
void SimulationChannelDescriptor::Transition()
{
    mTransitions.push_back(mCurrentSample);
    mCurrentState = Invert(mCurrentState);
}

void SimulationChannelDescriptor::TransitionIfNeeded(BitState state)
{
    if (state != mCurrentState) {
        Transition();
    }
}
