#pragma once

// The traffic every benchmark feeds a node with: the 118 identifiers of the network's
// constant table, each with a value type, and streams of frames that carry a new value
// for every identifier in every round, numbered so that a node sees no lost packets.

#include <cstdint>
#include <string>
#include <vector>

#include "codec/tarvexfunctions.h"
#include "node/receiver.h"

namespace Zelk {
namespace Bench {

// The seven value types a reference can have.
enum class ValueKind { Int, Float, Double, Bool, Char4, String, VectorFloat };

char const* kindName(ValueKind kind);

struct BenchIdentifier
{
    char const* name;
    can_Id_t id;
    ValueKind kind;
};

// The 118 constants in table order, typed as the table says, except that every third
// float row is taken as a double (same frames on the wire) and the first int row as a
// char4, so that all seven types are present.
std::vector<BenchIdentifier> const& constantIdentifiers();

// `count` float identifiers 301, 302, ... (11-bit); count at most 1599.
std::vector<BenchIdentifier> floatIdentifiers(unsigned count);

// Frame of round `round` for `identifier`: a value that differs from the one of the
// round before, stamped with `messageCode` and the sender's `nodeId`.
can_t frameFor(BenchIdentifier const& identifier, unsigned round, unsigned char messageCode,
               unsigned char nodeId);

// Message code of the frames of round `round`: a fresh node expects 1 first.
inline unsigned char messageCodeOfRound(unsigned round)
{
    return static_cast<unsigned char>((round + 1u) & 0xffu);
}

// `rounds` rounds over `identifiers` in order, one frame per identifier per round. With
// rounds a multiple of 256 the stream may be replayed from its start with no gap in
// any identifier's message codes.
std::vector<can_t> buildStream(std::vector<BenchIdentifier> const& identifiers, unsigned rounds,
                               unsigned char nodeId);

// Subscribes every identifier on `receiver` with a callback of its type that only
// counts calls in `*calls` (run on the thread that calls run()). The registration's
// own first call of each callback is counted too.
void subscribeCounting(Receiver& receiver, std::vector<BenchIdentifier> const& identifiers,
                       std::uint64_t* calls);

// The sender node id of every frame the benchmarks send: some node other than the one
// under test, which has none yet (255).
constexpr unsigned char BENCH_SENDER_NODE = 2;

/// Elements a vector identifier's frames cycle through, one per round.
constexpr unsigned VECTOR_ELEMENTS = 4;

} // namespace Bench
} // namespace Zelk
