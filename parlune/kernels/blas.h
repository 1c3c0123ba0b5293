#pragma once

// The optimised BLAS: OpenBLAS on Linux, Accelerate on macOS.

#include <cstdint>

namespace parlune::kernels {

// c[rows, n] = a[rows, k] · b[k, n]; each matrix's rows lie `ld*` floats apart.
void multiply(std::int64_t rows, std::int64_t n, std::int64_t k, const float* a,
              std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc);

// The same with b given as [n, k]: c = a · bᵀ.
void multiplyTransposed(std::int64_t rows, std::int64_t n, std::int64_t k, const float* a,
                        std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                        std::int64_t ldc);

// While one of these lives, BLAS calls run on their caller's thread alone, so
// that the thread pool can make many at once. OpenBLAS's own threads would
// otherwise each try to take every core, and spin between calls.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas();
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  [[maybe_unused]] int previousThreads_;  // read on Linux only
};

}  // namespace parlune::kernels
