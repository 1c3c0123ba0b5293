#pragma once

// The network's functions as the CPU runs them: the same results as the plain
// compositions, recorded on the kernels of parlune/kernels, with the
// elementwise steps fused into passes over whole rows and the layout changes
// between blocks read in place. The plain functions call these when
// kernels::useCpuKernels() says so.

#include <vector>

#include "parlune/model/records.h"

namespace parlune {

array fusedAttention(const array& x, const Attention& a);
array fusedFeedForward(const array& x, const FeedForward& f);
array fusedMaskBand(int j, const array& w1, const array& b1, const array& w2, const array& b2,
                    const array& h);
array fusedRunModel(const array& input, const std::vector<Band>& bands,
                    const std::vector<LayerPair>& layers, const array& finalNorm,
                    const std::vector<MaskEstimator>& maskEstimators);

// Parts the above share.

// Attention from the normalised input h [N, L, 384] up to and including the
// output projection, without the residual.
array attentionOutput(const array& h, const Attention& a);

// The feed-forward half from its normalised input, before the second layer's
// bias, which the kernel after it adds.
array feedForwardProduct(const array& h, const FeedForward& f);

// A mask head from band j's features x [B, T, 384], before the second
// layer's bias, which gatedMasks adds.
array maskHeadProduct(const array& x, const MaskBand& head);

}  // namespace parlune
