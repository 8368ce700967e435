// oneDNN's sgemm for our Winograd's products. Each worker multiplies its own
// run, so each product must stay on the thread that asks for it: oneDNN
// runs on OpenMP and would otherwise start a team of threads for each
// worker. OpenMP's thread count is a setting of each thread, set to one for
// the product and put back after (the caller's own thread runs oneDNN's
// convolutions too, on all of them).

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include "cpu_engine/network/winograd.h"

void onednnMultiply(const eigen_kernel::Product& product) {
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  if (product.cByColumns)  // cᵀ = bᵀ aᵀ, row-major
    (void)dnnl_sgemm('T', product.aByColumns ? 'N' : 'T', product.columns, product.rows,
                     product.depth, 1.f, product.b, product.bStride, product.a, product.aStride,
                     0.f, product.c, product.cStride);
  else
    (void)dnnl_sgemm(product.aByColumns ? 'T' : 'N', 'N', product.rows, product.columns,
                     product.depth, 1.f, product.a, product.aStride, product.b, product.bStride,
                     0.f, product.c, product.cStride);
  omp_set_num_threads(threads);
}
