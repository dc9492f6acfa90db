// Kernels of the bias workflow: the Hellinger permutation null drawn by class counts, and the
// per-key naive-Bayes group-by of protected-attribute inference.
#pragma once
#include <cstdint>

namespace vemo::bias_pipelines {

// The draw generator: splitmix64. Draw i starts from mix(seed + i * golden), so draws are independent
// of how they are spread over threads and one seed reproduces one null distribution.
std::uint64_t draw_state(std::uint64_t seed, std::int64_t draw);
double uniform(std::uint64_t& state);
// Hypergeometric variate: successes among `sample` draws without replacement from `total` items of
// which `good` succeed. Inversion searched outwards from the mode, so its cost follows the spread.
std::int64_t hypergeometric(std::int64_t good, std::int64_t total, std::int64_t sample, std::uint64_t& state);

// null[i] = Hellinger distance between the parent's class frequencies and those of draw i, a subset of
// `child_size` rows drawn without replacement (its class counts drawn class by class, in class order).
void hellinger_null(const std::int64_t* parent_counts, std::int64_t n_classes, std::int64_t child_size,
                    std::uint64_t seed, std::int64_t num_samples, double* null, int n_threads);

// Class of every key: rows carry a key code (-1: missing, never grouped) and a raw value code; a raw code
// maps to a decoded id. Within a key, raw codes are counted in first-appearance order; a later raw code
// decoding to an id already placed replaces that slot's count. Scores: prior + sum log[id] * count, in
// slot order. cls[k] = 0 when score0 >= score1, else 1.
void infer_classes(const std::int64_t* keys, const std::int64_t* raw, std::int64_t n_rows,
                   const std::int64_t* decoded_of_raw, std::int64_t n_raw, const double* log0, const double* log1,
                   std::int64_t n_decoded, double prior0, double prior1, std::int64_t n_keys, std::int8_t* cls);

}  // namespace vemo::bias_pipelines
