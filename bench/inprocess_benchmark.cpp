// In-process benchmarks of the node, without sockets:
//  - ingest: frames per second through the bus connector's receiveMessage into a
//    Receiver with the 118 constant identifiers subscribed, one frame at a time (a
//    datagram of one record) and as lists of 90 (the largest datagram); and the same
//    with every frame out of sequence (one frame lost before each), which makes the node
//    post a lost-packet notice per frame, as it does when a socket overflows;
//  - run(): microseconds per pass with 1, 118 and 1000 subscriptions, with nothing
//    pending and with every value changed since the last pass (native callbacks).
//
// The binary counts what the library cannot tell: every heap allocation and every read
// of the wall clock (tests/support/callcounter), reported per frame and per pass.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/benchstream.h"
#include "bench/listenercapture.h"
#include "node/receiver.h"
#include "tests/support/callcounter.h"

using namespace Zelk;
using namespace Zelk::Bench;
using Zelk::Test::allocationsOnThisThread;
using Zelk::Test::clockReadsOnThisThread;

namespace {

constexpr unsigned char MIN_CONFIG_REVISION = 0;
// 256 rounds: the stream replays with no gap in any identifier's message codes.
constexpr unsigned STREAM_ROUNDS = 256;
// Passes made before timing starts: the first ones send the data requests.
constexpr int WARM_UP_PASSES = 40;

// A Receiver over a connector without network, with `identifiers` subscribed.
struct Node
{
    explicit Node(std::vector<BenchIdentifier> const& identifiers)
        : connector(new ListenerCapture)
        , receiver(MIN_CONFIG_REVISION, connector, NO_NODE_ID)
    {
        subscribeCounting(receiver, identifiers, &callbacks);
        for (int i = 0; i < WARM_UP_PASSES; ++i)
            receiver.run(true);
    }

    BusConnector<can_t>& bus() { return *connector->listener(); }

    ListenerCapture* connector; // owned by the receiver
    Receiver receiver;
    std::uint64_t callbacks = 0;
};

// `rounds` rounds in which every identifier's message code skips one code: each frame
// tells the node that one frame was lost before it.
std::vector<can_t> buildGappedStream(std::vector<BenchIdentifier> const& identifiers, unsigned rounds)
{
    std::vector<can_t> stream;
    for (unsigned round = 0; round < rounds; ++round)
        for (BenchIdentifier const& identifier : identifiers)
            stream.push_back(frameFor(identifier, round, static_cast<unsigned char>((2u * round + 2u) & 0xffu),
                                      BENCH_SENDER_NODE));
    return stream;
}

void ingest(benchmark::State& state, bool gapped)
{
    std::size_t const framesPerDatagram = static_cast<std::size_t>(state.range(0));
    std::vector<BenchIdentifier> const& identifiers = constantIdentifiers();
    std::vector<can_t> const stream = gapped ? buildGappedStream(identifiers, STREAM_ROUNDS)
                                             : buildStream(identifiers, STREAM_ROUNDS, BENCH_SENDER_NODE);
    Node node(identifiers);
    BusConnector<can_t>& bus = node.bus();

    std::size_t position = 0;
    std::uint64_t const allocationsBefore = allocationsOnThisThread();
    std::uint64_t const clockReadsBefore = clockReadsOnThisThread();
    if (framesPerDatagram == 1) {
        for (auto _ : state) {
            bus.receiveMessage(stream[position]);
            if (++position == stream.size())
                position = 0;
        }
    } else {
        // What the transport hands over for a datagram of n records: a list copied
        // from the receive buffer.
        std::vector<can_t> datagram(framesPerDatagram);
        for (auto _ : state) {
            for (std::size_t i = 0; i < framesPerDatagram; ++i) {
                datagram[i] = stream[position];
                if (++position == stream.size())
                    position = 0;
            }
            bus.receiveMessage(datagram);
        }
    }
    double const frames = static_cast<double>(state.iterations() * framesPerDatagram);
    double const allocated = static_cast<double>(allocationsOnThisThread() - allocationsBefore);
    double const clockRead = static_cast<double>(clockReadsOnThisThread() - clockReadsBefore);
    state.counters["allocations_per_frame"] = allocated / frames;
    state.counters["clock_reads_per_frame"] = clockRead / frames;
    // Deliver what is pending and write out the log, outside the timing.
    node.receiver.run(true);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * framesPerDatagram));
    state.counters["frames_per_datagram"] = static_cast<double>(framesPerDatagram);
}

void BM_Ingest(benchmark::State& state) { ingest(state, false); }
// Nothing drains the log meanwhile: once its queue is full, every notice is still
// formatted and then dropped, the cheapest a notice gets.
void BM_IngestOutOfSequence(benchmark::State& state) { ingest(state, true); }

std::vector<BenchIdentifier> identifiersForRun(int count)
{
    if (count == 118)
        return constantIdentifiers();
    return floatIdentifiers(static_cast<unsigned>(count));
}

// One pass of run() timed on its own; with `changed`, every subscribed value gets a new
// frame before each pass (outside the timing), so that the pass delivers all of them.
void runPasses(benchmark::State& state, bool changed)
{
    int const count = static_cast<int>(state.range(0));
    std::vector<BenchIdentifier> const identifiers = identifiersForRun(count);
    Node node(identifiers);
    BusConnector<can_t>& bus = node.bus();
    std::vector<can_t> frames(identifiers.size());
    unsigned round = 0;
    // Hands the node a new value of every identifier: the frames of the next round.
    auto const receiveNextRound = [&] {
        for (std::size_t i = 0; i < identifiers.size(); ++i)
            frames[i] = frameFor(identifiers[i], round, messageCodeOfRound(round), BENCH_SENDER_NODE);
        ++round;
        bus.receiveMessage(frames);
    };
    // Not counted: the first passes send the data requests and let the pass's lists and
    // the values' storage grow to their size, once in a node's life (a vector's elements
    // arrive one per round).
    while (round < VECTOR_ELEMENTS) {
        receiveNextRound();
        node.receiver.run(true);
    }
    std::uint64_t const callbacksBefore = node.callbacks;
    std::uint64_t passAllocations = 0;
    std::uint64_t passClockReads = 0;
    for (auto _ : state) {
        if (changed)
            receiveNextRound();
        std::uint64_t const allocationsBefore = allocationsOnThisThread();
        std::uint64_t const clockReadsBefore = clockReadsOnThisThread();
        auto const start = std::chrono::steady_clock::now();
        node.receiver.run(true);
        auto const end = std::chrono::steady_clock::now();
        passAllocations += allocationsOnThisThread() - allocationsBefore;
        passClockReads += clockReadsOnThisThread() - clockReadsBefore;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    auto const passes = static_cast<double>(state.iterations());
    double const delivered = static_cast<double>(node.callbacks - callbacksBefore);
    state.counters["references"] = count;
    state.counters["callbacks_per_pass"] = delivered / passes;
    state.counters["allocations_per_pass"] = static_cast<double>(passAllocations) / passes;
    state.counters["allocations_per_value"] = delivered > 0 ? static_cast<double>(passAllocations) / delivered : 0.0;
    state.counters["clock_reads_per_pass"] = static_cast<double>(passClockReads) / passes;
}

void BM_RunIdle(benchmark::State& state) { runPasses(state, false); }
void BM_RunChanged(benchmark::State& state) { runPasses(state, true); }

} // namespace

BENCHMARK(BM_Ingest)->Arg(1)->Arg(90)->MinTime(1.0);
BENCHMARK(BM_IngestOutOfSequence)->Arg(90)->MinTime(0.5);
BENCHMARK(BM_RunIdle)->Arg(1)->Arg(118)->Arg(1000)->UseManualTime()->MinTime(0.3);
BENCHMARK(BM_RunChanged)->Arg(1)->Arg(118)->Arg(1000)->UseManualTime()->MinTime(0.3);

BENCHMARK_MAIN();
