/*
 * Builds the limits for accepted channels, which share one budget that the first call creates and
 * a static pointer keeps alive between channels.
 */
#include "framework/ipc/QFIPCChannelLimits.h"

#include "framework/ipc/QFDecodingBudget.h"

QFIPCChannelLimits QFIPCChannelLimits::accepted() {
    static const auto budget = std::make_shared<QFDecodingBudget>(QFDecodingBudget::Sizes{
        kDecodingBudget, kFrameBytesBudget, kSmallDecodingCost, kSmallDecodingShare,
        kTinyDecodingCost, kTinyDecodingShare, kTinyFrameCost, kTinyFrameShare});
    QFIPCChannelLimits limits;
    limits.firstFrameLimit = kFrameLimit;
    limits.decodingBudget = budget;
    return limits;
}
