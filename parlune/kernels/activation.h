#pragma once

namespace parlune::kernels {

// What a linear layer applies to each value after its bias.
enum class Activation { none, gelu, tanh };

}  // namespace parlune::kernels
