#pragma once

// The elementwise kernels are bound by arithmetic, not memory. On x86 with
// AVX-512, let GCC vectorise them with full-width registers; left alone it
// stops at 256 bits. Included first by the sources it is meant for: the
// setting holds for the rest of the file that includes it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__AVX512F__)
#pragma GCC target("prefer-vector-width=512")
#endif
