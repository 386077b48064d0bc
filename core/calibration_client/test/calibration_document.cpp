/*
 * Assembles the text of a calibration document from the fields of CalibrationDocument, with
 * RangeItem and FilterItem supplying ready-made items for its two lists. Values go in as they are,
 * without XML escaping, so a test can insert markup, a bad number or a broken element and see how
 * the parser reacts. With no field changed, the result is well-formed XML with empty lists and no
 * gain.
 */
#include "calibration_document.h"

#include <fmt/core.h>

namespace Varnel::CalibrationClient::Testing {

std::string CalibrationDocument::Xml() const
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
                      "<!DOCTYPE boost_serialization>\n"
                      "<boost_serialization signature=\"serialization::archive\" version=\"17\">\n"
                      "<DeviceCalibrationSet class_id=\"0\" tracking_level=\"0\" version=\"1\">\n<px>\n";
    xml += extra;
    xml += fmt::format("<mDeviceId><mDeviceId>{}</mDeviceId><mDeviceType>{}</mDeviceType></mDeviceId>\n", deviceId,
                       deviceType);
    xml += "<mCalibrationDate>2024-01-02</mCalibrationDate>\n<mLastUpdatedDate>2024-02-03</mLastUpdatedDate>\n"
           "<mMinimumSoftwareVersionRequired>1.0.0</mMinimumSoftwareVersionRequired>\n";
    // The count stays 0 however many items follow; the parser tests still expect the items to be
    // read.
    xml += "<mFullScaleVoltageRanges><count>0</count>";
    for (const std::string& item : rangeItems) {
        xml += item;
    }
    xml += "</mFullScaleVoltageRanges>\n<mCalibrationData>";
    for (const std::string& item : filterItems) {
        xml += item;
    }
    xml += "</mCalibrationData>\n";
    // An unset gain leaves the element out altogether, while an empty text still writes the
    // element.
    if (adcGain) {
        xml += fmt::format("<mAdcGain>{}</mAdcGain>\n", *adcGain);
    }
    xml += "</px>\n</DeviceCalibrationSet>\n</boost_serialization>\n";
    return xml;
}

std::string RangeItem(const std::string& channel, const std::string& minimum, const std::string& maximum)
{
    return fmt::format("<item><mChannel><mChannelIndex>{}</mChannelIndex></mChannel>"
                       "<mFullScaleMinVoltage>{}</mFullScaleMinVoltage>"
                       "<mFullScaleMaxVoltage>{}</mFullScaleMaxVoltage></item>",
                       channel, minimum, maximum);
}

std::string FilterItem(const std::string& channel, const std::string& sampleRate, int count, int first,
                       const std::string& groupDelay, const std::string& impulseLength)
{
    std::string coefficients;
    for (int i = 0; i < count; ++i) {
        // A count of 3 with first 100 gives 100, 101 and 102; a count of 0 or less gives no items.
        coefficients += fmt::format("<item>{}</item>", first + i);
    }
    return fmt::format("<item><mChannel><mChannelIndex>{}</mChannelIndex></mChannel>"
                       "<mSampleRate>{}</mSampleRate><mGroupDelay>{}</mGroupDelay>"
                       "<mImpulseLength>{}</mImpulseLength>"
                       "<mDf1SosCoefficients><count>{}</count>{}</mDf1SosCoefficients></item>",
                       channel, sampleRate, groupDelay, impulseLength, count, coefficients);
}

} // namespace Varnel::CalibrationClient::Testing
