/*
 * Connects the analyzer's four settings to the interface objects a host edits. The constructor
 * seeds the interfaces from the field defaults and registers them, and SetSettingsFromInterfaces
 * reads them back, storing nothing until every check has passed, so a refused entry leaves the
 * earlier settings in force.
 */
#include "async_serial/async_serial_settings.h"

AsyncSerialSettings::AsyncSerialSettings()
{
    mInputChannelInterface.SetTitleAndTooltip("Input Channel", "The channel carrying the serial data");
    mInputChannelInterface.SetChannel(mInputChannel);
    mInputChannelInterface.SetSelectionOfNoneIsAllowed(false);

    mBitRateInterface.SetTitleAndTooltip("Bit Rate", "Bits per second");
    mBitRateInterface.SetMin(1);
    mBitRateInterface.SetMax(6000000);
    mBitRateInterface.SetInteger(static_cast<int32_t>(mBitRate));

    mBitsPerFrameInterface.SetTitleAndTooltip("Bits per Frame", "Data bits in each character");
    mBitsPerFrameInterface.AddNumber(7, "7 Bits", "");
    mBitsPerFrameInterface.AddNumber(8, "8 Bits", "");
    mBitsPerFrameInterface.AddNumber(9, "9 Bits", "");
    mBitsPerFrameInterface.SetNumber(mBitsPerFrame);

    mInvertInterface.SetTitleAndTooltip("Invert", "The line idles low and bits are inverted");
    mInvertInterface.SetCheckBoxText("Inverted (idle low)");
    mInvertInterface.SetValue(mInverted);

    // Registration order is index order: the tests fetch interfaces 0 to 3 and cast each to its
    // type.
    AddInterface(&mInputChannelInterface);
    AddInterface(&mBitRateInterface);
    AddInterface(&mBitsPerFrameInterface);
    AddInterface(&mInvertInterface);
}

bool AsyncSerialSettings::SetSettingsFromInterfaces()
{
    const Channel channel = mInputChannelInterface.GetChannel();
    if (channel == kUndefinedChannel) {
        SetErrorText("Please select an input channel.");
        return false;
    }
    const int32_t bitRate = mBitRateInterface.GetInteger();
    // Checked while still signed, since -1 cast to uint32_t would become 4294967295.
    if (bitRate < 1 || bitRate > 6000000) {
        SetErrorText("The bit rate must be between 1 and 6000000.");
        return false;
    }
    const double bits = mBitsPerFrameInterface.GetNumber();
    // Exact comparison works because small whole numbers have exact double values.
    if (bits != 7 && bits != 8 && bits != 9) {
        SetErrorText("Bits per frame must be 7, 8 or 9.");
        return false;
    }
    mInputChannel = channel;
    mBitRate = static_cast<uint32_t>(bitRate);
    mBitsPerFrame = static_cast<uint32_t>(bits);
    mInverted = mInvertInterface.GetValue();
    // Cleared first so that a repeated call does not pile up channels.
    ClearChannels();
    AddChannel(mInputChannel, true);
    return true;
}
