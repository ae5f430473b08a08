#pragma once
// Exchange self-energy of a density field by FFT convolution on the k-grid.
//
// For every entry (a, b):
//   Σ[(i1+o1) mod nk1, (i2+o2) mod nk2, a, b]
//     = −w̄ · Σ_j P[j1, j2, a, b] · K[(i1−j1) mod nk1, (i2−j2) mod nk2, a, b],
// with o = ⌊nk/2⌋, w̄ the mean k-point weight and K the kernel (the same scalar
// kernel for every entry, or entry by entry). The half-grid shift places the
// result so that a kernel whose q = 0 sits at grid index (o1, o2) gives the
// usual Σ(k) = −w̄ Σ_k' V(k − k') P(k').
//
// Uses the workspace's engine, kernel and scratch: one build at a time per
// workspace, called outside OpenMP parallel regions. P is only read; every
// element of the outputs is written. Throws nothing of its own.

#include "common/k_matrix_field.hpp"
#include "scf/scf_workspace.hpp"

namespace velmora {

// sigma ← Σ[P].
void build_exchange_self_energy(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& sigma);

// fock ← H + Σ[P], and sigma ← Σ[P] when sigma is not null; one pass writes
// both, so Σ costs nothing extra when it is needed too.
void build_fock(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma);

}  // namespace velmora
