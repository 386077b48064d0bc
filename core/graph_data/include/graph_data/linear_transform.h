#pragma once

// The affine map y = mScale * x + mTranslation, used wherever raw numbers
// become physical values and back (ADC codes and volts, DAC codes, measurement
// settings, raw-data export). A plain value, not a graph record. The default
// is the identity.
//
// All operations are closed formulas in double precision, evaluated in the
// order documented; none checks its input, so a zero scale or span yields
// infinities or NaN by IEEE rules. Only transforms with finite members may be
// written to JSON.

#include "varnel_base/serialize_data.h"

namespace Varnel {

struct LinearTransform {
    double mScale = 1.0;        // "/scale"
    double mTranslation = 0.0;  // "/translation"

    // mScale * x + mTranslation.
    [[nodiscard]] double Apply(double x) const;
    // Scale 1 / mScale, translation -mTranslation / mScale: undoes this one.
    [[nodiscard]] LinearTransform Inverse() const;

    // Applies `first`, then `second`: scale second.mScale * first.mScale,
    // translation first.mTranslation * second.mScale + second.mTranslation.
    [[nodiscard]] static LinearTransform Compose(const LinearTransform& first,
                                                 const LinearTransform& second);
    // Maps inputOffset to outputOffset and inputOffset + inputSpan to
    // outputOffset + outputSpan: scale outputSpan / inputSpan, translation
    // outputOffset - scale * inputOffset. Codes -2048..2047 onto -10..10 V is
    // FromRanges(4095, -2048, 20, -10).
    [[nodiscard]] static LinearTransform FromRanges(double inputSpan, double inputOffset,
                                                    double outputSpan, double outputOffset);

    [[nodiscard]] bool operator==(const LinearTransform& other) const = default;
};

template <> void Serialize<LinearTransform>(LinearTransform& target, SerializeData& data);

} // namespace Varnel
