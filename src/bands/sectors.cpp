/*
 * Turns per-orbital labels into the lookup tables of a block split, and applies that split to
 * fields and band levels. The constructor checks the labels before it builds the tables, which the
 * other functions then only read. The two field functions compare the labels of row and column in
 * each k block, and return at once when there is no split.
 */
#include "bands/sectors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"

namespace velmora {

Sectors::Sectors(const std::vector<long long>& labels, std::size_t d) {
  if (labels.size() != d) {
    throw std::invalid_argument("sectors must have one label per orbital: d = " + std::to_string(d) + ", got " +
                                std::to_string(labels.size()));
  }
  long long largest = -1;
  for (std::size_t a = 0; a < d; ++a) {
    if (labels[a] < 0 || labels[a] >= static_cast<long long>(d)) {
      throw std::invalid_argument("sectors[" + std::to_string(a) + "] = " + std::to_string(labels[a]) +
                                  " is not a sector: labels are 0 to d - 1 = " + std::to_string(d - 1));
    }
    largest = std::max(largest, labels[a]);
  }
  // With d = 0 no label is read, largest stays -1 and m is 0, so all tables end up empty.
  const auto m = static_cast<std::size_t>(largest + 1);
  orbitals_.assign(m, {});
  label_.resize(d);
  for (std::size_t a = 0; a < d; ++a) {
    label_[a] = static_cast<std::size_t>(labels[a]);
    // Orbitals are visited in rising order, so each sector's list is ascending.
    orbitals_[label_[a]].push_back(a);
  }
  // A gap is caught only here: labels 0, 2, 2 pass the range check for d = 3 but leave sector 1
  // empty.
  for (std::size_t s = 0; s < m; ++s) {
    if (orbitals_[s].empty()) {
      throw std::invalid_argument("sectors must use every label from 0 to " + std::to_string(m - 1) +
                                  "; no orbital is in sector " + std::to_string(s));
    }
  }
  begin_.resize(m);
  column_.clear();
  for (std::size_t s = 0; s < m; ++s) {
    // The columns appended so far are the sector's offset: labels 0, 1, 0, 1 give begin_ = 0, 2
    // and column_ = 0, 0, 1, 1.
    begin_[s] = column_.size();
    column_.insert(column_.end(), orbitals_[s].size(), s);
  }
}

void Sectors::gather(const std::vector<double>& eigenvalues, const GridShape& g, std::size_t s,
                     std::vector<double>& gathered) const {
  const std::size_t n = size(s);
  gathered.resize(g.kpoints() * n);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    // Needs eigenvalues laid out with g.d columns per k in sector order; gathered must be a
    // different vector, as it is resized first.
    std::copy_n(eigenvalues.data() + k * g.d + begin_[s], n, gathered.data() + k * n);
  }
}

void zero_between_sectors(KMatrixField& P, const GridShape& g, const Sectors& sectors) {
  if (!sectors.split()) return;
  const auto& label = sectors.sector_of_orbital();
  const std::size_t d = g.d;
  // Each k writes only its own d×d block, so the iterations share nothing but read-only labels.
  parallel_for(g.kpoints(), per_block(d), [&](std::size_t k) {
    cplx* p = P.data() + k * d * d;
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = 0; b < d; ++b) {
        if (label[a] != label[b]) p[a * d + b] = 0.0;
      }
    }
  });
}

double between_sectors(const cplx* field, const GridShape& g, const Sectors& sectors) {
  if (!sectors.split()) return 0.0;
  const auto& label = sectors.sector_of_orbital();
  const std::size_t d = g.d;
  double largest = 0.0;
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const cplx* f = field + k * d * d;
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = 0; b < d; ++b) {
        // Both triangles are scanned, so the field need not be Hermitian.
        if (label[a] != label[b]) largest = std::max(largest, std::abs(f[a * d + b]));
      }
    }
  }
  return largest;
}

}  // namespace velmora
