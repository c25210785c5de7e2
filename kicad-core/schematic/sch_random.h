#pragma once
// The uniform random step the Monte Carlo value sampler draws from: one step
// of the SplitMix64 generator on a state the caller owns and seeds.

#include <cstdint>

namespace kcore {

// Advances the state and answers a number in [0, 1): the top 53 bits of the
// step's output as a fraction. Never 1; never fails.
double splitmix64_unit(std::uint64_t& state);

}  // namespace kcore
