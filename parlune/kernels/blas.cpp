/*
 * Wraps cblas_sgemm for row-major float products with alpha 1 and beta 0, so c is overwritten
 * rather than added to. multiply and multiplyTransposed differ only in whether b is read as [k, n]
 * or [n, k]. SingleThreadedBlas sets OpenBLAS to one thread for its lifetime and restores the
 * earlier count when destroyed; on Apple it changes nothing.
 */
#include "parlune/kernels/blas.h"

#if defined(__APPLE__)
#include <Accelerate/Accelerate.h>
#else
#include <cblas.h>
#endif

namespace parlune::kernels {

namespace {

void product(CBLAS_TRANSPOSE bLayout, std::int64_t rows, std::int64_t n, std::int64_t k,
             const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
             std::int64_t ldc) {
  // Leading dimensions of at least 1 keep an empty inner size legal.
  auto ld = [](std::int64_t stride) { return static_cast<int>(stride > 1 ? stride : 1); };
  // Sizes and strides are narrowed to int, as the CBLAS interface takes them.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, bLayout, static_cast<int>(rows), static_cast<int>(n),
              static_cast<int>(k), 1.0f, a, ld(lda), b, ld(ldb), 0.0f, c, ld(ldc));
}

}  // namespace

void multiply(std::int64_t rows, std::int64_t n, std::int64_t k, const float* a,
              std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc) {
  product(CblasNoTrans, rows, n, k, a, lda, b, ldb, c, ldc);
}

void multiplyTransposed(std::int64_t rows, std::int64_t n, std::int64_t k, const float* a,
                        std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                        std::int64_t ldc) {
  product(CblasTrans, rows, n, k, a, lda, b, ldb, c, ldc);
}

#if defined(__APPLE__)
// Accelerate has no thread setting to change.
SingleThreadedBlas::SingleThreadedBlas() : previousThreads_(1) {}
SingleThreadedBlas::~SingleThreadedBlas() = default;
#else
// The count is read before it is changed, so the destructor can put back whatever setting the
// caller had.
SingleThreadedBlas::SingleThreadedBlas() : previousThreads_(openblas_get_num_threads()) {
  openblas_set_num_threads(1);
}
SingleThreadedBlas::~SingleThreadedBlas() { openblas_set_num_threads(previousThreads_); }
#endif

}  // namespace parlune::kernels
