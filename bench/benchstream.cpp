/*
 * Builds the benchmark traffic from the identifier table and the node's typed subscription calls.
 * The table macro becomes one typed row per constant, built once and cached in a function-local
 * static; synthetic float rows come from a fixed 11-bit range. buildStream walks the rounds in
 * order and asks frameFor for each identifier's frame, stamped with that round's message code.
 * subscribeCounting chooses the requestData callback type from each row's kind, so the kinds given
 * to frameFor and to the subscription must agree.
 */
#include "bench/benchstream.h"

#include <stdexcept>

#include "codec/identifierconstants.h"

namespace Zelk {
namespace Bench {

namespace {

// The table's type column is value-initialized and passed here, so overload resolution picks the
// kind; a type with no overload stops the build.
ValueKind kindOfTag(int) { return ValueKind::Int; }
ValueKind kindOfTag(float) { return ValueKind::Float; }
ValueKind kindOfTag(bool) { return ValueKind::Bool; }
ValueKind kindOfTag(std::string) { return ValueKind::String; }
ValueKind kindOfTag(std::vector<float>) { return ValueKind::VectorFloat; }

// Every third float row is taken as a double.
constexpr unsigned DOUBLE_EVERY = 3;
// Highest identifier the bus connector hands on as data.
constexpr unsigned LAST_DATA_IDENTIFIER = 1899;
// The range 301 to 1899 holds 1599 identifiers, which is the cap that floatIdentifiers checks.
constexpr unsigned FIRST_DATA_IDENTIFIER = 301;

std::vector<BenchIdentifier> makeConstantIdentifiers()
{
    std::vector<BenchIdentifier> result;
// Turns each table row into a BenchIdentifier; the width becomes part of the can_Id_t.
#define TARVEX_BENCH_ROW(name, identifier, width, type) \
    result.push_back(BenchIdentifier{#name, can_Id_t(identifier, width), kindOfTag(type())});
    TARVEX_IDENTIFIER_CONSTANTS(TARVEX_BENCH_ROW)
#undef TARVEX_BENCH_ROW
    unsigned floats = 0;
    bool char4Taken = false;
    for (BenchIdentifier& row : result) {
        // ++floats runs only for float rows because && short-circuits, so the 3rd, 6th, 9th ...
        // float rows become doubles; only the first int row becomes a char4.
        if (row.kind == ValueKind::Float && ++floats % DOUBLE_EVERY == 0)
            row.kind = ValueKind::Double;
        else if (row.kind == ValueKind::Int && !char4Taken) {
            row.kind = ValueKind::Char4;
            char4Taken = true;
        }
    }
    return result;
}

} // namespace

char const* kindName(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Int: return "int";
    case ValueKind::Float: return "float";
    case ValueKind::Double: return "double";
    case ValueKind::Bool: return "bool";
    case ValueKind::Char4: return "char4";
    case ValueKind::String: return "string";
    case ValueKind::VectorFloat: return "vector";
    }
    return "?";
}

std::vector<BenchIdentifier> const& constantIdentifiers()
{
    // Built on the first call; C++11 makes this initialization thread-safe, and later calls return
    // the same rows.
    static std::vector<BenchIdentifier> const rows = makeConstantIdentifiers();
    return rows;
}

std::vector<BenchIdentifier> floatIdentifiers(unsigned count)
{
    // For example, a count of 1599 yields 301..1899, while 1600 throws.
    if (count > LAST_DATA_IDENTIFIER - FIRST_DATA_IDENTIFIER + 1)
        throw std::invalid_argument("more float identifiers than data identifiers");
    std::vector<BenchIdentifier> result;
    for (unsigned i = 0; i < count; ++i)
        result.push_back(BenchIdentifier{"float", can_Id_t(FIRST_DATA_IDENTIFIER + i, BIT11), ValueKind::Float});
    return result;
}

can_t frameFor(BenchIdentifier const& identifier, unsigned round, unsigned char messageCode,
               unsigned char nodeId)
{
    can_Id_t const id = identifier.id;
    switch (identifier.kind) {
    case ValueKind::Int:
        // Round 0 gives 1 and round 1 gives 8, so consecutive rounds always differ.
        return writeToCan(id, static_cast<int>(round * 7u + 1u), messageCode, nodeId);
    case ValueKind::Float:
        return writeToCan(id, 1.0f + 0.5f * static_cast<float>(round), messageCode, nodeId);
    case ValueKind::Double:
        return writeToCan(id, 2.0 + 0.25 * static_cast<double>(round), messageCode, nodeId);
    case ValueKind::Bool:
        return writeToCan(id, (round & 1u) != 0, messageCode, nodeId);
    case ValueKind::Char4: {
        // The first character cycles every 26 rounds and the third every 260; for example, round
        // 27 gives "bb1d".
        char4 value{{static_cast<char>('a' + round % 26u), 'b', static_cast<char>('0' + round / 26u % 10u), 'd'}};
        return writeToCan(id, value, messageCode, nodeId);
    }
    case ValueKind::String:
        // Values repeat after 10000 rounds, such as "s0", "s1", and so on.
        return writeToCan(id, std::string("s") + std::to_string(round % 10000u), messageCode, nodeId);
    case ValueKind::VectorFloat:
        // Each frame sets one element, with index round % VECTOR_ELEMENTS; round 5 writes 3.5 into
        // element 1.
        return writeToCan(id, 0.5f * static_cast<float>(round) + 1.0f,
                          static_cast<unsigned char>(round % VECTOR_ELEMENTS), messageCode, nodeId);
    }
    // Reached only if `kind` holds a value outside the enumerators.
    throw std::logic_error("unknown value kind");
}

std::vector<can_t> buildStream(std::vector<BenchIdentifier> const& identifiers, unsigned rounds,
                               unsigned char nodeId)
{
    std::vector<can_t> stream;
    // Reserving the exact final size means push_back never reallocates.
    stream.reserve(identifiers.size() * rounds);
    for (unsigned round = 0; round < rounds; ++round)
        for (BenchIdentifier const& identifier : identifiers)
            stream.push_back(frameFor(identifier, round, messageCodeOfRound(round), nodeId));
    return stream;
}

void subscribeCounting(Receiver& receiver, std::vector<BenchIdentifier> const& identifiers,
                       std::uint64_t* calls)
{
    // Every callback increments the same `*calls` through the captured pointer, so that counter
    // must outlive the subscriptions.
    for (BenchIdentifier const& row : identifiers) {
        switch (row.kind) {
        case ValueKind::Int:
            receiver.requestData(row.id, boost::function<void (int)>([calls](int) { ++*calls; }));
            break;
        case ValueKind::Float:
            receiver.requestData(row.id, boost::function<void (float)>([calls](float) { ++*calls; }));
            break;
        case ValueKind::Double:
            receiver.requestData(row.id, boost::function<void (double)>([calls](double) { ++*calls; }));
            break;
        case ValueKind::Bool:
            receiver.requestData(row.id, boost::function<void (bool)>([calls](bool) { ++*calls; }));
            break;
        case ValueKind::Char4:
            receiver.requestData(row.id, boost::function<void (char4)>([calls](char4) { ++*calls; }));
            break;
        case ValueKind::String:
            receiver.requestData(row.id, boost::function<void (std::string const&)>(
                                             [calls](std::string const&) { ++*calls; }));
            break;
        case ValueKind::VectorFloat:
            receiver.requestData(row.id, boost::function<void (std::vector<float> const&)>(
                                             [calls](std::vector<float> const&) { ++*calls; }));
            break;
        }
    }
}

} // namespace Bench
} // namespace Zelk
