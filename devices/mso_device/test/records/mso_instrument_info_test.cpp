/*
 * Checks the JSON form of the instrument info, stream statistics, firmware version and simulated
 * pod part number, and two decisions made from plain numbers. One maps a packed pair of USB ids to
 * a smart cable type, the other compares a firmware version with a required one or with a list.
 * The decisions are tested through tables whose rows sit just beside the accepted values.
 */
#include "mso_device/records/mso_instrument_info.h"
#include "mso_device/board/mso_part_numbers.h"

#include "test_support/json_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <vector>

namespace Varnel {
namespace {

using Testing::FromJson;
using Testing::WriteJson;

TEST(MsoInstrumentInfoTest, JsonMembersInOrder)
{
    MsoInstrumentInfo info;
    info.mId = 0x21;
    info.mType = MsoInstrumentType::DiffDigitalProbe;
    info.mFirmwarePlugCount = 3;
    info.mDigitalDataSources = {DataId("d0"), DataId("d1")};
    info.mWaveformDataSources = {DataId("w0")};
    info.mError = MsoInstrumentError{MsoInstrumentErrorType::UnsupportedSmartCableVersion, "old cable"};
    Testing::ExpectRoundTrip(info, R"({"id":33,"type":"DiffDigitalProbe","firmwarePlugCount":3,
        "digitalDataSources":[{"value":"d0"},{"value":"d1"}],"waveformDataSources":[{"value":"w0"}],
        "error":{"type":"UnsupportedSmartCableVersion","reason":"old cable"}})");

    // An empty error is left out of the text altogether, though reading also accepts an explicit
    // null, as below. The search covers the whole text, so no other name or value in this record
    // may contain "error".
    info.mError.reset();
    EXPECT_THAT(WriteJson(info), ::testing::Not(::testing::HasSubstr("error")));

    // Both numbers are too large for eight bits: 300 is 256 + 44 and reads as 44, 257 is 256 + 1
    // and reads as 1.
    MsoInstrumentInfo read = FromJson<MsoInstrumentInfo>(R"({"id":300,"type":"Oscilloscope","firmwarePlugCount":257,
        "digitalDataSources":[],"waveformDataSources":[],"error":null})");
    EXPECT_EQ(read.mId, 44) << "the low 8 bits";
    EXPECT_EQ(read.mFirmwarePlugCount, 1);
    EXPECT_FALSE(read.mError.has_value());
    // The cast ties the number 2 to this enumerator, so reordering the enum fails here.
    EXPECT_EQ(MsoInstrumentType_impl::ToString(static_cast<MsoInstrumentType>(2)), "DiffDigitalProbe");

    MsoStreamStatistics stats{1, 2, 3, 4, 0.5, 6};
    Testing::ExpectRoundTrip(stats, R"({"transfersReceived":1,"packetsReceived":2,"bytesReceived":3,
        "interruptTransfersReceived":4,"secondsBlockedWaitingForUsbBuffer":0.5,"gpifTimeoutPacketsReceived":6})");

    SimulationDeviceConfig::Mso config;
    // Present only to lend its allocator to the serializer, so it has to be declared before `data`
    // and outlive it.
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    SerializePodPartNumberField(config.podPartNumber, data);
    EXPECT_EQ(Testing::ToJsonText(*data.GetValue()), R"({"podPartNumber":"MsoPod_4ch_200Mhz_12b_1000Ms"})");
}

TEST(MsoInstrumentInfoTest, SmartCablesAreKnownByTheirUsbIds)
{
    // The vendor id fills the low 16 bits and the product id the high 16, so vendor 0x0001 with
    // product 0x0002 gives 0x00020001. The product is widened to uint32_t before the shift, as a
    // uint16_t would be promoted to a signed int and could overflow.
    const auto ids = [](uint16_t vendor, uint16_t product) { return vendor | (uint32_t{product} << 16); };
    // Both ids have to match: a neighbouring product, a neighbouring vendor and the two ids in
    // swapped places each give no type.
    const struct {
        uint32_t ids;
        std::optional<SmartCableType> type;
    } cases[] = {
        {ids(MsoSmartCableUsbIds::kVendorId, MsoSmartCableUsbIds::kDigitalProbeProductId), SmartCableType::DigitalProbe},
        {ids(MsoSmartCableUsbIds::kVendorId, MsoSmartCableUsbIds::kDiffDigitalProbeProductId),
         SmartCableType::DiffDigitalProbe},
        {ids(MsoSmartCableUsbIds::kVendorId, MsoSmartCableUsbIds::kDiffDigitalProbeProductId + 1), std::nullopt},
        {ids(MsoSmartCableUsbIds::kVendorId + 1, MsoSmartCableUsbIds::kDigitalProbeProductId), std::nullopt},
        {ids(MsoSmartCableUsbIds::kDigitalProbeProductId, MsoSmartCableUsbIds::kVendorId), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        EXPECT_EQ(SmartCableTypeFromUsbIds(c.ids), c.type);
    }
}

TEST(MsoInstrumentInfoTest, FirmwareVersionsAreChecked)
{
    constexpr MsoFirmwareVersion required{1, 0, 54};
    // Against 1.0.54, anything older needs an update whatever the flag says, and 0.9.99 counts as
    // older because major and minor outweigh the patch. The flag matters for a newer patch alone:
    // 1.0.55 passes with it, but 1.1.0 and 2.0.0 stay unsupported.
    const struct {
        MsoFirmwareVersion current;
        bool allowNewerPatch;
        FirmwareVersionRequirement expected;
    } cases[] = {
        {{1, 0, 54}, false, FirmwareVersionRequirement::Supported},
        {{1, 0, 54}, true, FirmwareVersionRequirement::Supported},
        {{1, 0, 55}, true, FirmwareVersionRequirement::Supported},
        {{1, 0, 55}, false, FirmwareVersionRequirement::Unsupported},
        {{1, 0, 53}, true, FirmwareVersionRequirement::UpdateRequired},
        {{0, 9, 99}, true, FirmwareVersionRequirement::UpdateRequired},
        {{0, 9, 99}, false, FirmwareVersionRequirement::UpdateRequired},
        {{1, 1, 0}, true, FirmwareVersionRequirement::Unsupported},
        {{2, 0, 0}, true, FirmwareVersionRequirement::Unsupported},
    };
    for (const auto& c : cases) {
        // The conversion to int makes the parts print as numbers, since a stream shows an
        // eight-bit integer as a character.
        SCOPED_TRACE(::testing::Message() << int{c.current.mMajor} << "." << int{c.current.mMinor} << "."
                                          << int{c.current.mPatch} << (c.allowNewerPatch ? " newer allowed" : ""));
        EXPECT_EQ(CheckFirmwareVersion(c.current, required, c.allowNewerPatch), c.expected);
    }

    // A list needs an exact match: 1.2.4 lies between the two entries and is still unsupported,
    // and an empty list supports nothing.
    const std::vector<MsoFirmwareVersion> list{{1, 2, 3}, {1, 2, 5}};
    EXPECT_EQ(CheckFirmwareVersionInList({1, 2, 5}, list), FirmwareVersionRequirement::Supported);
    EXPECT_EQ(CheckFirmwareVersionInList({1, 2, 4}, list), FirmwareVersionRequirement::Unsupported);
    EXPECT_EQ(CheckFirmwareVersionInList({1, 2, 3}, {}), FirmwareVersionRequirement::Unsupported);

    MsoFirmwareVersion version{1, 0, 54};
    Testing::ExpectRoundTrip(version, R"({"major":1,"minor":0,"patch":54})");
    EXPECT_EQ(FromJson<MsoFirmwareVersion>(R"({"major":257,"minor":0,"patch":54})").mMajor, 1);
}

} // namespace
} // namespace Varnel
