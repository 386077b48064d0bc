/*
 * Maps numbers along a line, scaling first and then translating, and can invert, chain or derive
 * such maps.
 */
#include "graph_data/linear_transform.h"

namespace Varnel {

double LinearTransform::Apply(double x) const {
    return mScale * x + mTranslation;
}

// The scale must not be zero. Scale 2 and translation 6 invert to 0.5 and -3, which takes 10 back
// to 2.
LinearTransform LinearTransform::Inverse() const {
    return {1.0 / mScale, -mTranslation / mScale};
}

// Order matters: 2x + 1 followed by 3x + 4 gives 6x + 7.
LinearTransform LinearTransform::Compose(const LinearTransform& first,
                                         const LinearTransform& second) {
    return {second.mScale * first.mScale, first.mTranslation * second.mScale + second.mTranslation};
}

// Sends inputOffset to outputOffset; inputSpan must not be zero.
LinearTransform LinearTransform::FromRanges(double inputSpan, double inputOffset,
                                            double outputSpan, double outputOffset) {
    const double scale = outputSpan / inputSpan;
    return {scale, outputOffset - scale * inputOffset};
}

template <>
void Serialize<LinearTransform>(LinearTransform& target, SerializeData& data) {
    SerializeField(target.mScale, "/scale", data);
    SerializeField(target.mTranslation, "/translation", data);
}

} // namespace Varnel
