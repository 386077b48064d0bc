/*
 * Runs the analyzer end to end on made-up channels. Characters become a sorted list of edge
 * samples, a fake channel plays the list back, and the resulting frames are compared with the
 * characters. The worker loop has no end of its own: it stops when the fake channel throws the
 * exit exception on running out of edges, so a list needs a spare edge after its last character. A
 * decoding test must configure the analyzer before Init, and call SetupResults before it uses the
 * results pointer.
 */
#include "async_serial/async_serial_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A channel given as an initial state and the samples of its transitions.
// Walking past the last transition ends the analysis, as a stopped capture
// does.
class RunListChannelData final : public ChannelData {
public:
    RunListChannelData(BitState initial, std::vector<uint64_t> transitions)
        : mInitial(initial), mTransitions(std::move(transitions))
    {
    }

    uint32_t AdvanceBy(uint32_t sampleCount) override { return AdvanceTo(mSample + sampleCount); }
    uint32_t AdvanceTo(uint64_t sample) override
    {
        // Landing exactly on the last transition is allowed; only a sample beyond it throws. An
        // empty list does not throw here, but AdvanceToNextTransition on it does.
        if (!mTransitions.empty() && sample > mTransitions.back()) {
            throw DeviceCollection::WorkerThreadExitException();
        }
        // Counts the edges after mSample up to and including the target. Callers must move forward
        // only, as the difference is unsigned.
        const uint32_t crossed = CrossedUpTo(sample) - CrossedUpTo(mSample);
        mSample = std::max(mSample, sample);
        return crossed;
    }
    void AdvanceToNextTransition() override { mSample = NextTransitionSample(); }
    bool MoreTransitionsAvailable() override { return Next() != mTransitions.end(); }
    uint32_t CurrentState() override
    {
        // Each edge toggles the line, so an odd count means the opposite of the initial state.
        // With High and edges at 50 and 60, sample 50 already reads 0 and sample 60 reads 1 again.
        const bool flipped = CrossedUpTo(mSample) % 2 == 1;
        return static_cast<uint32_t>((mInitial == BitState::High) != flipped);
    }
    uint64_t MinimumPulseWidth() override { return ~uint64_t{0}; }
    uint64_t CurrentSample() override { return mSample; }
    uint64_t NextTransitionSample() override
    {
        const auto next = Next();
        if (next == mTransitions.end()) {
            throw DeviceCollection::WorkerThreadExitException();
        }
        return *next;
    }
    void EnableMinimumPulseWidth() override {}
    bool TransitionWithin(uint32_t sampleCount) override { return TransitionBefore(mSample + sampleCount); }
    bool TransitionBefore(uint64_t sample) override
    {
        // The bound is inclusive: an edge exactly at `sample` counts, while one at the current
        // position is already behind.
        const auto next = Next();
        return next != mTransitions.end() && *next <= sample;
    }
    uint64_t StartOffset() override { return 0; }

private:
    // Finds the first edge strictly after the current position. An edge the walk stands on counts
    // as taken; otherwise AdvanceToNextTransition would return to the same edge forever. The
    // binary search needs the list sorted.
    std::vector<uint64_t>::const_iterator Next() const
    {
        return std::upper_bound(mTransitions.begin(), mTransitions.end(), mSample);
    }
    // Includes an edge at `sample` itself, the same convention as Next(), so that state and
    // position agree when the walk lands on an edge.
    uint32_t CrossedUpTo(uint64_t sample) const
    {
        return static_cast<uint32_t>(std::upper_bound(mTransitions.begin(), mTransitions.end(), sample) -
                                     mTransitions.begin());
    }

    BitState mInitial;
    std::vector<uint64_t> mTransitions;
    uint64_t mSample = 0;
};

// One character to send. mBadStop keeps the line at the start bit's level through the stop bit,
// which the analyzer must report as a framing error.
struct Character {
    uint32_t mValue = 0;
    bool mBadStop = false;
};

// Builds the run list of serial characters (LSB first, one stop bit,
// `idleBits` of idle after each character) with bit edges at rounded
// multiples of the bit time.
std::vector<uint64_t> EncodeSerial(const std::vector<Character>& characters, double samplesPerBit,
                                   uint32_t bits, uint32_t idleBits = 1)
{
    std::vector<uint64_t> transitions;
    bool level = true;  // idle, in line terms before any inversion
    double bitTime = 5;  // idle lead-in, in bit times
    // Records an edge only when the level changes, but moves one bit time on in either case. At 10
    // samples per bit a first character 0x00 gives just two edges, 50 for its start and 140 for
    // its stop bit. Rounding is done on the absolute time, so errors do not add up.
    const auto set = [&](bool wanted) {
        if (wanted != level) {
            transitions.push_back(static_cast<uint64_t>(std::llround(bitTime * samplesPerBit)));
            level = wanted;
        }
        bitTime += 1;
    };
    for (const Character& character : characters) {
        set(false);
        for (uint32_t bit = 0; bit < bits; ++bit) {
            set(((character.mValue >> bit) & 1) != 0);
        }
        set(!character.mBadStop);
        // After a bad stop bit the first idle bit brings the rise that the worker waits for before
        // it looks for another start.
        for (uint32_t idle = 0; idle < idleBits; ++idle) {
            set(true);
        }
    }
    set(true);
    // A final edge past the end lets the walk run out of data after the last
    // character.
    transitions.push_back(static_cast<uint64_t>(std::llround((bitTime + 3) * samplesPerBit)));
    // For a lone 0xFF at 10 samples per bit the edges are 50, 60 and this one at 200. Without it,
    // sampling the first data bit at 65 would already pass the last edge and lose the frame. With
    // it, the worker takes 200 as a possible start and runs out of data on its way to 205, before
    // a frame is made.
    return transitions;
}

// Remembers the results object last announced, without owning it, so a test can check that
// SetupResults made it known to the host.
class NoCallbacks final : public DeviceCollection::Callbacks {
public:
    void ResultsChanged(AnalyzerResults* results) override { mResults = results; }
    void ReportProgress(uint64_t /*sample*/) override {}
    AnalyzerResults* mResults = nullptr;
};

struct DecodeCase {
    const char* mName;
    uint32_t mBitRate;
    uint32_t mSampleRate;
    uint32_t mBits;
    bool mInverted;
    std::vector<Character> mCharacters;
};

std::vector<Character> Text(const std::string& text)
{
    std::vector<Character> characters;
    for (char c : text) {
        // The cast to uint8_t keeps a negative char from being sign-extended into the 32-bit
        // value.
        characters.push_back({static_cast<uint8_t>(c), false});
    }
    return characters;
}

// Configures the analyzer through its setting interfaces, as the host does.
void Configure(AsyncSerialAnalyzer& analyzer, uint32_t bitRate, uint32_t bits, bool inverted)
{
    AnalyzerSettings& settings = analyzer.GetSettings();
    // Guards the unchecked casts below, which rely on the order of registration in the settings
    // constructor. A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(settings.GetSettingsInterfacesCount(), 4u);
    static_cast<AnalyzerSettingInterfaceChannel*>(settings.GetSettingsInterface(0))
        ->SetChannel(Channel(0, 3, ChannelDataType::Digital));
    static_cast<AnalyzerSettingInterfaceInteger*>(settings.GetSettingsInterface(1))
        ->SetInteger(static_cast<int32_t>(bitRate));
    static_cast<AnalyzerSettingInterfaceNumberList*>(settings.GetSettingsInterface(2))->SetNumber(bits);
    static_cast<AnalyzerSettingInterfaceBool*>(settings.GetSettingsInterface(3))->SetValue(inverted);
    // Moves the interface values into the fields that the worker reads. Channel 3, chosen above,
    // must match the index the tests pass to SetChannelData.
    ASSERT_TRUE(settings.TakeSettingsFromInterfaces()) << settings.GetSaveErrorMessage();
}

// Runs the analyzer over a channel that idles at the level `inverted` asks
// and changes at `transitions`.
std::vector<Frame> DecodeTransitions(uint32_t bitRate, uint32_t sampleRate, uint32_t bits, bool inverted,
                                     std::vector<uint64_t> transitions)
{
    // Locals are destroyed in reverse order, so the analyzer goes first, while the device
    // collection and callbacks that its results report to still exist.
    NoCallbacks callbacks;
    DeviceCollection devices(&callbacks);
    devices.SetSampleRate(sampleRate);
    // The list holds edge times without levels, so the same list serves a normal and an inverted
    // line; only the initial state differs.
    devices.SetChannelData(3, std::make_unique<AnalyzerChannelData>(std::make_unique<RunListChannelData>(
                                  inverted ? BitState::Low : BitState::High, std::move(transitions))));

    AsyncSerialAnalyzer analyzer;
    Configure(analyzer, bitRate, bits, inverted);
    analyzer.Init(&devices, nullptr, nullptr);
    analyzer.SetupResults();
    EXPECT_EQ(callbacks.mResults, analyzer.GetResults());
    analyzer.InitialWorkerThread();

    std::vector<Frame> frames;
    // Frames are copied out because the results are destroyed with the analyzer on return.
    for (uint64_t i = 0; i < analyzer.GetResults()->GetNumFrames(); ++i) {
        frames.push_back(analyzer.GetResults()->GetFrame(i));
    }
    return frames;
}

std::vector<Frame> Decode(const DecodeCase& test)
{
    // Kept fractional: 24000000 / 115200 is about 208.33, and a whole number here would let the
    // encoded bits drift away from the analyzer's sampling points.
    const double samplesPerBit = static_cast<double>(test.mSampleRate) / test.mBitRate;
    return DecodeTransitions(test.mBitRate, test.mSampleRate, test.mBits, test.mInverted,
                             EncodeSerial(test.mCharacters, samplesPerBit, test.mBits));
}

TEST(AsyncSerialAnalyzerTest, DecodesCharactersAcrossRatesWidthsAndInversion)
{
    // With 8 bits, 0x00 has no edge between start and stop bit, 0x55 changes at each bit boundary,
    // and 0xFF has its only rise right after the start bit.
    const std::vector<Character> bytes{{0x00, false}, {0x55, false}, {0xFF, false}};
    const std::vector<DecodeCase> cases{
        {"bytes at 115200 baud", 115200, 24000000, 8, false, bytes},
        {"text at 115200 baud", 115200, 24000000, 8, false, Text("OK\r\n")},
        {"bytes at 1 Mbaud, 10 samples per bit", 1000000, 10000000, 8, false, bytes},
        {"text at 1 Mbaud, 10 samples per bit", 1000000, 10000000, 8, false, Text("OK\r\n")},
        {"inverted", 115200, 24000000, 8, true, bytes},
        {"inverted at 1 Mbaud", 1000000, 10000000, 8, true, Text("OK\r\n")},
        {"7 bits", 1000000, 10000000, 7, false, {{0x00, false}, {0x55, false}, {0x7F, false}}},
        {"9 bits", 115200, 24000000, 9, false, {{0x000, false}, {0x155, false}, {0x1FF, false}, {0x100, false}}},
    };
    for (const DecodeCase& test : cases) {
        SCOPED_TRACE(test.mName);
        const double samplesPerBit = static_cast<double>(test.mSampleRate) / test.mBitRate;
        const std::vector<Frame> frames = Decode(test);
        // Must be fatal, since the loop below indexes the characters by frame number.
        ASSERT_EQ(frames.size(), test.mCharacters.size());
        // The encoder's idle lead-in of 5 bit times.
        double bitTime = 5;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].mData1, test.mCharacters[i].mValue) << "character " << i;
            EXPECT_EQ(frames[i].mFlags, 0) << "character " << i;
            EXPECT_EQ(frames[i].mStartingSampleInclusive, std::llround(bitTime * samplesPerBit))
                << "character " << i;
            EXPECT_LT(frames[i].mStartingSampleInclusive, frames[i].mEndingSampleInclusive);
            // Data bits plus start, stop and one idle bit. With 8 bits the second character starts
            // at bit time 16, which is sample 160 at 10 samples per bit.
            bitTime += test.mBits + 3;
        }
    }
}

TEST(AsyncSerialAnalyzerTest, BadStopBitFlagsFramingErrorAndResynchronises)
{
    // The middle character starts at sample 160 and holds the line low until 260. Its stop bit is
    // sampled low at 255, the worker then moves on to the rise at 260, and the third character's
    // start at 270 must still be found.
    const DecodeCase test{"framing error", 1000000, 10000000, 8, false,
                          {{0x41, false}, {0x00, true}, {0x42, false}}};
    const std::vector<Frame> frames = Decode(test);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].mFlags, 0);
    EXPECT_EQ(frames[1].mData1, 0x00u);
    EXPECT_NE(frames[1].mFlags & kFramingErrorFlag, 0);
    EXPECT_NE(frames[1].mFlags & kDisplayAsErrorFlag, 0);
    EXPECT_EQ(frames[2].mData1, 0x42u);
    EXPECT_EQ(frames[2].mFlags, 0);
}

// A one-sample glitch on an idle line (or late in a stop bit) begins no
// frame: the line is back at idle at the middle of what would be its start
// bit. Each character is followed by 30 bits of idle, and the glitch sits
// the given number of bit times before the next start (30.2 puts it late in
// the previous stop bit).
TEST(AsyncSerialAnalyzerTest, GlitchesBeforeAStartBitAreIgnored)
{
    struct GlitchCase {
        const char* mName;
        uint32_t mBitRate;
        uint32_t mSampleRate;
        bool mInverted;
        double mBitsBeforeStart;
    };
    const std::vector<GlitchCase> cases{
        {"idle glitch 15 bits before the start", 115200, 10000000, false, 15},
        {"idle glitch 2 bits before the start", 115200, 10000000, false, 2},
        {"glitch late in the stop bit", 115200, 10000000, false, 30.2},
        {"6 Mbaud, 15 bits before", 6000000, 24000000, false, 15},
        {"6 Mbaud, 2 bits before", 6000000, 24000000, false, 2},
        {"inverted, 15 bits before", 115200, 10000000, true, 15},
        {"inverted, 2 bits before", 115200, 10000000, true, 2},
        {"inverted at 6 Mbaud, 2 bits before", 6000000, 24000000, true, 2},
    };
    constexpr uint32_t kCharacters = 500;
    constexpr uint32_t kIdleBits = 30;
    constexpr double kLeadInBits = 5;
    // Start bit, 8 data bits and stop bit, then the idle time.
    constexpr double kCharacterBits = 10 + kIdleBits;
    std::vector<Character> characters;
    for (uint32_t i = 0; i < kCharacters; ++i) {
        // As 37 is odd, the low byte runs through all 256 values before it repeats.
        characters.push_back({(i * 37 + 11) & 0xFF, false});
    }
    // A lambda, so that a fatal assertion ends only the current case and the loop goes on to the
    // next.
    const auto check = [&](const GlitchCase& test) {
        const double samplesPerBit = static_cast<double>(test.mSampleRate) / test.mBitRate;
        std::vector<uint64_t> transitions = EncodeSerial(characters, samplesPerBit, 8, kIdleBits);
        // Starts at the second character, because the first has only 5 bits of idle before it and
        // a glitch 15 bits earlier would fall at a negative time.
        for (uint32_t i = 1; i < kCharacters; ++i) {
            // For i = 1 the start is at bit time 45. A glitch 30.2 bits earlier falls at 14.8,
            // inside the first character's stop bit (14 to 15) but after its middle at 14.5, where
            // the worker has already sampled.
            const double bitTime = kLeadInBits + i * kCharacterBits - test.mBitsBeforeStart;
            const auto glitch = static_cast<uint64_t>(std::llround(bitTime * samplesPerBit));
            transitions.push_back(glitch);
            // Two edges restore the level, so the following characters keep their polarity. At 6
            // Mbaud a bit has 4 samples: the worker looks 2 samples after the first edge, when the
            // glitch has been over for one.
            transitions.push_back(glitch + 1);
        }
        // The glitches were appended behind the characters, and the channel's binary searches need
        // ascending order.
        std::sort(transitions.begin(), transitions.end());
        // Two edges on one sample would be passed in a single step yet counted as two crossings.
        ASSERT_EQ(std::adjacent_find(transitions.begin(), transitions.end()), transitions.end());

        const std::vector<Frame> frames = DecodeTransitions(test.mBitRate, test.mSampleRate, 8, test.mInverted,
                                                            std::move(transitions));
        ASSERT_EQ(frames.size(), characters.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].mData1, characters[i].mValue);
            EXPECT_EQ(frames[i].mFlags, 0);
            EXPECT_EQ(frames[i].mStartingSampleInclusive,
                      std::llround((kLeadInBits + i * kCharacterBits) * samplesPerBit));
        }
    };
    for (const GlitchCase& test : cases) {
        SCOPED_TRACE(test.mName);
        check(test);
    }
}

TEST(AsyncSerialAnalyzerTest, MarksBadStopBitWithErrorX)
{
    NoCallbacks callbacks;
    DeviceCollection devices(&callbacks);
    devices.SetSampleRate(10000000);
    // The 10 samples per bit given to the encoder must equal the sample rate over the bit rate
    // configured below.
    devices.SetChannelData(3, std::make_unique<AnalyzerChannelData>(std::make_unique<RunListChannelData>(
                                  BitState::High, EncodeSerial({{0x00, true}}, 10, 8))));
    AsyncSerialAnalyzer analyzer;
    Configure(analyzer, 1000000, 8, false);
    analyzer.Init(&devices, nullptr, nullptr);
    analyzer.SetupResults();
    analyzer.InitialWorkerThread();

    const Channel channel(0, 3, ChannelDataType::Digital);
    uint64_t first = 0;
    uint64_t last = 0;
    // Stop bit of the character starting at bit time 5: its middle is 9.5 bit
    // times later.
    ASSERT_TRUE(analyzer.GetResults()->GetMarkersInRange(channel, 145, 145, first, last));
    // The last data bit's dot is at 135, so the one-sample range holds only the stop bit's marker
    // and `first` is its index.
    EXPECT_EQ(analyzer.GetResults()->GetMarker(channel, first).mType, MarkerType::ErrorX);
    EXPECT_TRUE(analyzer.GetResults()->DoBubblesAppearOnChannel(channel));
}

TEST(AsyncSerialAnalyzerTest, ResultTextsFollowTheDisplayBase)
{
    NoCallbacks callbacks;
    DeviceCollection devices(&callbacks);
    devices.SetSampleRate(10000000);
    devices.SetChannelData(3, std::make_unique<AnalyzerChannelData>(std::make_unique<RunListChannelData>(
                                  BitState::High, EncodeSerial(Text("K"), 10, 8))));
    AsyncSerialAnalyzer analyzer;
    Configure(analyzer, 1000000, 8, false);
    analyzer.Init(&devices, nullptr, nullptr);
    analyzer.SetupResults();
    analyzer.InitialWorkerThread();
    AsyncSerialResults& results = *analyzer.GetResults();
    ASSERT_EQ(results.GetNumFrames(), 1u);

    // The character K is 75, or 0x4B. Its binary text shows that leading zeros are kept up to the
    // 8 configured bits.
    const std::vector<std::pair<DisplayBase, std::string>> cases{
        {DisplayBase::Binary, "01001011"},
        {DisplayBase::Decimal, "75"},
        {DisplayBase::Hexadecimal, "0x4B"},
        {DisplayBase::Ascii, "K"},
        {DisplayBase::AsciiHex, "'K' (0x4B)"},
    };
    for (const auto& [base, text] : cases) {
        SCOPED_TRACE(text);
        results.ProduceResultStrings(0, Channel(0, 3, ChannelDataType::Digital), base);
        ASSERT_FALSE(results.GetResultStrings().empty());
        // With no framing error, the bubble's front string and the table text are the same plain
        // value.
        EXPECT_EQ(results.GetResultStrings().front(), text);
        results.ProduceTabularText(0, base);
        EXPECT_EQ(results.GetTabularText(), text);
    }
}

TEST(AsyncSerialAnalyzerTest, SettingsRefuseMissingChannel)
{
    AsyncSerialAnalyzer analyzer;
    AnalyzerSettings& settings = *analyzer.GetAnalyzerSettings();
    // No channel was chosen, so the interface still holds the undefined channel set by the
    // constructor, and the settings must be refused with a message.
    EXPECT_FALSE(settings.TakeSettingsFromInterfaces());
    EXPECT_FALSE(settings.GetSaveErrorMessage().empty());
}

TEST(AsyncSerialAnalyzerTest, SimulationDecodesToItsText)
{
    AsyncSerialAnalyzer analyzer;
    Configure(analyzer, 1000000, 8, false);
    SimulationChannelDescriptor* descriptor = nullptr;
    // A simulated character takes 12 bit times: 2 idle, 1 start, 8 data and 1 stop. At 10 samples
    // per bit that is 120 samples, so 2000 samples hold more than the 12 characters compared
    // below.
    ASSERT_EQ(analyzer.GenerateSimulationData(2000, 10000000, &descriptor), 1u);
    ASSERT_NE(descriptor, nullptr);
    ASSERT_GE(descriptor->GetCurrentSampleNumber(), 2000u);

    std::vector<uint64_t> transitions = descriptor->GetTransitions();
    // A spare edge after the last stop bit, as EncodeSerial adds, so that the last character can
    // be sampled to its end.
    transitions.push_back(descriptor->GetCurrentSampleNumber() + 100);
    NoCallbacks callbacks;
    DeviceCollection devices(&callbacks);
    devices.SetSampleRate(10000000);
    devices.SetChannelData(3, std::make_unique<AnalyzerChannelData>(std::make_unique<RunListChannelData>(
                                  descriptor->GetInitialBitState(), transitions)));
    // A second analyzer decodes the signal, because the descriptor points into the first one,
    // which has to stay alive while it is read.
    AsyncSerialAnalyzer decoder;
    Configure(decoder, 1000000, 8, false);
    decoder.Init(&devices, nullptr, nullptr);
    decoder.SetupResults();
    decoder.InitialWorkerThread();
    std::string text;
    for (uint64_t i = 0; i < decoder.GetResults()->GetNumFrames(); ++i) {
        text.push_back(static_cast<char>(decoder.GetResults()->GetFrame(i).mData1));
    }
    // Only the beginning is compared, as the number of characters depends on the samples asked
    // for. A shorter text would fail the comparison, not throw.
    EXPECT_EQ(text.substr(0, 12), "Async Serial");
}

} // namespace
