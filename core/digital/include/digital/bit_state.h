#pragma once

#include <cstdint>

namespace Varnel::Digital {

// The level of a digital line. Stored alone it is 32 bits; stored in a 64-bit
// word it occupies bit 63.
struct BitState_impl {
    enum BitState : uint32_t { Low = 0, High = 1 };
};
using BitState = BitState_impl::BitState;

[[nodiscard]] inline BitState Opposite(BitState state)
{
    return state == BitState::Low ? BitState::High : BitState::Low;
}

// An edge kind. A state "matches" Rising when high, Falling when low, Either
// always, and any other value never.
struct Edge_impl {
    enum Edge : uint32_t { Rising = 0, Falling = 1, Either = 2 };
};
using Edge = Edge_impl::Edge;

[[nodiscard]] inline bool Matches(BitState state, Edge edge)
{
    switch (edge) {
    case Edge::Rising:
        return state == BitState::High;
    case Edge::Falling:
        return state == BitState::Low;
    case Edge::Either:
        return true;
    }
    return false;
}

} // namespace Varnel::Digital
