#pragma once
// Orbital sectors that neither the Fock matrix nor the density couples: the
// spin-up and spin-down orbitals of a collinear state, say.
//
// With sectors, every F(k) is decomposed sector by sector (two blocks of
// d/2 cost a quarter each of one block of d), the density is block-diagonal
// by construction, and each sector may hold a count of its own (its own
// chemical potential: a fixed total S_z). Band columns are ordered by
// sector: sector s owns columns [begin(s), begin(s) + size(s)), whose
// eigenvectors vanish outside the sector's orbitals.

#include <cstddef>
#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

class Sectors {
 public:
  // One sector holding every orbital: nothing split.
  Sectors() = default;
  // labels[a] is the sector of orbital a, 0 ≤ labels[a] < m, every sector
  // 0…m−1 used. Throws std::invalid_argument naming the entry otherwise.
  Sectors(const std::vector<long long>& labels, std::size_t d);

  // Whether the orbitals are split (more than one sector).
  bool split() const { return orbitals_.size() > 1; }
  std::size_t count() const { return orbitals_.size(); }
  const std::vector<std::size_t>& orbitals(std::size_t s) const { return orbitals_[s]; }
  std::size_t size(std::size_t s) const { return orbitals_[s].size(); }
  std::size_t begin(std::size_t s) const { return begin_[s]; }
  // The sector of every orbital (index a) and of every band column.
  const std::vector<std::size_t>& sector_of_orbital() const { return label_; }
  const std::vector<std::size_t>& sector_of_column() const { return column_; }

  // The levels of sector s, (k, n) → gathered[k·size(s) + n].
  void gather(const std::vector<double>& eigenvalues, const GridShape& g, std::size_t s,
              std::vector<double>& gathered) const;

 private:
  std::vector<std::vector<std::size_t>> orbitals_;
  std::vector<std::size_t> begin_;
  std::vector<std::size_t> label_;
  std::vector<std::size_t> column_;
};

// P_ab ← 0 for a and b in different sectors (an exact projection).
void zero_between_sectors(KMatrixField& P, const GridShape& g, const Sectors& sectors);

// max |A_ab| over a, b in different sectors and every k: what a field that
// should not couple the sectors does couple them by.
double between_sectors(const cplx* field, const GridShape& g, const Sectors& sectors);

}  // namespace velmora
