#pragma once

// A repeatable random source for tests of code that draws from RandomSource.

#include "PairingCode.h"

#include <cstdint>
#include <random>

namespace vantrel::testing {

class SeededSource final : public RandomSource
{
public:
    explicit SeededSource(std::uint64_t seed) : m_engine(seed) {}
    std::uint64_t next64() override { return m_engine(); }

private:
    std::mt19937_64 m_engine;
};

} // namespace vantrel::testing
