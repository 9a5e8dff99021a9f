/*
 * Drives the bus connector through recording test doubles: frames are built byte by byte and
 * handed in through a RecordingConnector as if they came off the network. The datagrams the bus
 * sends back, the lines it logs and the calls it makes on a RecordingDataManager are then compared
 * with exact expectations. The fixture owns the doubles and a frozen clock, so time moves only
 * through explicit Clock::shift calls. It resets the process-wide node-id counter around each
 * test, because every server instance in the process draws from that counter. The sent() and
 * logs() helpers drain what has built up, so each expectation sees only what happened since the
 * previous drain.
 */
#include "node/tarvexbusconnector.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/clock.h"
#include "log/defaultlogger.h"
#include "tests/support/movableclock.h"
#include "tests/support/recordingconnector.h"
#include "tests/support/recordingdatamanager.h"
#include "tests/support/recordingwriter.h"

namespace Zelk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Test::Bytes;
using Test::RecordingConnector;
using Test::RecordingDataManager;
using Test::frameOf;
using Test::fromHex;
using Test::MovableClock;
using Test::toHex;

// ---- Frames as they arrive, built byte by byte ----------------------------------------

can_t raw(unsigned int id, AS_IDwidth width, unsigned char node, unsigned char type,
          unsigned char service, unsigned char code, std::uint32_t payload, unsigned char dlc = 8)
{
    // Bit 31 marks a 29-bit identifier. For example, 128 at 11 bits gives 0x00000080, whose bytes
    // 00 00 00 80 open every request string below, and 301 at 29 bits gives 0x8000012D.
    std::uint32_t const word = id | (width == BIT29 ? 0x80000000u : 0u);
    // The 16-byte record is laid out as: the big-endian identifier word, then node, type, service
    // and code, then the big-endian payload, the dlc and three zero bytes. The expected hex
    // strings in the tests follow this same layout.
    Bytes bytes{static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                static_cast<std::uint8_t>(word >> 8),  static_cast<std::uint8_t>(word),
                node, type, service, code,
                static_cast<std::uint8_t>(payload >> 24), static_cast<std::uint8_t>(payload >> 16),
                static_cast<std::uint8_t>(payload >> 8),  static_cast<std::uint8_t>(payload),
                dlc, 0, 0, 0};
    // The frame is whatever frameOf makes of these 16 bytes, so incoming frames and the expected
    // outgoing strings share one byte order.
    return frameOf(bytes);
}

// A node-service request on 128: addressed node, service, sender (message code).
can_t request(unsigned char node, unsigned char service, unsigned char sender,
              unsigned char type = AS_NODATA, std::uint32_t payload = 0)
{
    // Node 0 acts as a broadcast in the dispatch cases. A code byte equal to the bus's own id
    // marks an echo of the bus's own request, which is dropped.
    return raw(128, BIT11, node, type, service, sender, payload);
}

// A node-service response on 129 from `responder`.
can_t response(unsigned char responder, unsigned char service, unsigned char type,
               std::uint32_t payload, unsigned char code = 0)
{
    // The responder goes in the node byte. The code byte is used only by node-id responses, which
    // carry the assigned id there.
    return raw(129, BIT11, responder, type, service, code, payload);
}

// The defaults describe an identification the tests accept: distribution 100 and header type 0.
// The refusal cases change one of them at a time.
can_t idsResponse(unsigned char responder, unsigned char softwareRevision,
                  unsigned char distribution = 100, unsigned char header = 0)
{
    // The hardware revision of 1 sits in the top byte, which the "hardware rev 1" log line
    // confirms. For example, idsResponse(9, 5) packs 0x01056400.
    std::uint32_t const payload = (1u << 24) | (std::uint32_t{softwareRevision} << 16) |
                                  (std::uint32_t{distribution} << 8) | header;
    // The payload is sent as AS_UCHAR4, which is the type the bus accepts for an identification
    // response.
    return response(responder, IDS, AS_UCHAR4, payload);
}

// Holds a server's answer to a node-id request: the requesting uuid goes in the payload and the
// assigned id in the code byte.
can_t ncsResponse(std::uint32_t uuid, unsigned char assigned)
{
    // The bus adopts `assigned` only when the uuid equals its own session uuid, and only while it
    // runs without an id given at construction.
    return response(0, NCS, AS_ULONG, uuid, assigned);
}

// Sends from service 0 with code 1 carry an AS_FLOAT payload holding the IEEE 754 bit pattern of
// 1.0f.
can_t dataFrame(unsigned int id, unsigned char node, AS_IDwidth width = BIT11)
{
    // Whether the frame counts as data depends only on its identifier: the tests accept 301 to
    // 1899 at either width and drop 300, 1900 and 127.
    return raw(id, width, node, AS_FLOAT, 0, 1, 0x3F800000u);
}

// Renders a word as four big-endian hex bytes, for example 1000 as "00 00 03 E8", to splice uuids
// into expected datagrams.
std::string hexWord(std::uint32_t value)
{
    return toHex(Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// ---- Frames this node sends, spelled out (own node id 7, minimum revision 5) ----------

std::string const IDS_TO_ALL = "00 00 00 80 00 00 00 07 00 00 00 00 08 00 00 00";
// This is IDS_TO_ALL with addressee byte 09, as sendIDS(9) produces it.
std::string const IDS_TO_9 = "00 00 00 80 09 00 00 07 00 00 00 00 08 00 00 00";
// The service byte 0C is what sendMIS writes. Every periodic housekeeping step opens with this
// broadcast.
std::string const MIS_TO_ALL = "00 00 00 80 00 00 0C 07 00 00 00 00 08 00 00 00";
// This is the module-information request a newly accepted client receives.
std::string const MIS_TO_9 = "00 00 00 80 09 00 0C 07 00 00 00 00 08 00 00 00";
// This is the answer on 129 from node 7. Its payload 01 05 64 00 reports hardware revision 1, the
// minimum configuration revision 5 as the software revision, distribution 100 and header 0.
std::string const IDS_ANSWER = "00 00 00 81 07 10 00 00 01 05 64 00 08 00 00 00";
// This is the periodic step's command datagram when no module command is due. Sending an empty
// frame list also yields exactly this one empty datagram.
std::string const EMPTY_DATAGRAM = "";

// Builds the broadcast that a node without an id sends in each periodic step. It carries the
// session uuid so the server's answer can be matched to this node.
std::string ncsRequest(std::uint32_t uuid)
{
    // The type byte 04 matches the AS_ULONG type the server insists on for these requests.
    return "00 00 00 80 00 04 66 00 " + hexWord(uuid) + " 08 00 00 00";
}

// Every test builds its bus through start or startQuiet, unless it needs a connector double of its
// own.
class TarvexBusConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter is shared process-wide, so resetting it here lets every test's first
        // assigned id be 31.
        TarvexBusConnector::resetNodeIdCounterForTesting();
        // Routes library logging into m_log so that logs() can drain it line by line.
        Singleton::setLogger(&m_log);
    }

    void TearDown() override
    {
        // The bus connector goes first, while the recording logger is still installed.
        m_bus.reset();
        Singleton::setLogger(nullptr);
        // This leaves the shared counter as SetUp found it for whatever runs next.
        TarvexBusConnector::resetNodeIdCounterForTesting();
    }

    // Several tests call this twice. The earlier bus is destroyed only once m_bus takes the new
    // one, and both are wired to m_connector.
    TarvexBusConnector& start(unsigned char ownId, unsigned char minConfigRevision = 5)
    {
        // The fixture's doubles outlive the bus, because m_bus is declared after them and so is
        // destroyed first.
        m_bus = std::make_unique<TarvexBusConnector>(&m_data, &m_connector, ownId, minConfigRevision);
        return *m_bus;
    }

    // Starts, then forgets what the construction sent and logged.
    TarvexBusConnector& startQuiet(unsigned char ownId, unsigned char minConfigRevision = 5)
    {
        // With an id, construction broadcasts an identification request. With 255, it logs the
        // drawn uuid instead. Both are discarded here.
        start(ownId, minConfigRevision);
        sent();
        logs();
        return *m_bus;
    }

    // The connector double hands the frame to its registered listener, the bus, before returning.
    // The tests' immediate expectations rely on that.
    void deliver(can_t const& frame) { m_connector.deliver(frame); }

    // Makes `node` a known client (its identification response), forgetting the traces.
    void addClient(unsigned char node)
    {
        // Software revision 5 equals the default minimum, so both a client and a server accept the
        // node.
        deliver(idsResponse(node, 5));
        // An ASSERT inside a void helper ends only the helper, not the calling test.
        ASSERT_TRUE(m_bus->isClientActive(node));
        // This drops the module-information request the bus sends to a new client and the "added"
        // log line.
        sent();
        logs();
    }

    // Hands out and forgets the datagrams sent so far, as hex text.
    std::vector<std::string> sent()
    {
        // Each element is one send call. A frame list sent at once appears as a single string of
        // concatenated 16-byte records.
        std::vector<std::string> datagrams = m_connector.hexDatagrams();
        m_connector.clear();
        return datagrams;
    }

    // This drains the log, so a later call returns only lines logged after this one.
    std::vector<std::string> logs() { return m_log.drainLines(); }

    MovableClock m_clock; // frozen: only the test's shifts move it
    Zelk::Test::RecordingWriter m_log;
    RecordingConnector m_connector;
    // Tests preset misResult, drsResult and onCall on it before delivering frames.
    RecordingDataManager m_data;
    std::unique_ptr<TarvexBusConnector> m_bus; // last: goes before what it points to
};

// ---- Construction ----------------------------------------------------------------------

TEST_F(TarvexBusConnectorTest, ConstructionWithIdSendsOneIdentificationRequestThenListens)
{
    // Notes how many datagrams had gone out at the moment the bus registers itself, to prove the
    // order of the constructor's steps.
    class OrderConnector : public RecordingConnector {
    public:
        void setListener(BusConnector<can_t>* listener) override
        {
            sentBeforeListener = count();
            RecordingConnector::setListener(listener);
        }
        // 99 can't be a real count here, so an unregistered listener would show up as a failure.
        std::size_t sentBeforeListener = 99;
    } connector;

    // The bus is built directly rather than through start, so that it uses this connector.
    TarvexBusConnector bus(&m_data, &connector, 7, 5);

    EXPECT_THAT(connector.hexDatagrams(), ElementsAre(IDS_TO_ALL));
    // The identification request leaves before the bus starts listening.
    EXPECT_EQ(connector.sentBeforeListener, 1u);
    EXPECT_EQ(connector.listener(), &bus);
    EXPECT_EQ(connector.setListenerCalls(), 1);
    EXPECT_EQ(bus.ownNodeId(), 7);
    // A session uuid of 0 marks a bus given its id at construction. The stray-response test relies
    // on that.
    EXPECT_EQ(bus.sessionUuid(), 0u);
    EXPECT_THAT(logs(), IsEmpty());
    EXPECT_THAT(m_data.calls(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, ConstructionWithoutIdDrawsAndLogsUuidAndSendsNothing)
{
    // Node id 255 means "no id yet": the bus draws a uuid and waits for the server.
    TarvexBusConnector& bus = start(255);

    EXPECT_EQ(bus.ownNodeId(), 255);
    EXPECT_NE(bus.sessionUuid(), 0u);
    EXPECT_THAT(sent(), IsEmpty());
    // The uuid is logged as an unsigned decimal.
    EXPECT_THAT(logs(), ElementsAre("[INFO] Generated uuid for this session " + std::to_string(bus.sessionUuid())));
    EXPECT_EQ(m_connector.listener(), &bus);
}

TEST_F(TarvexBusConnectorTest, BusConnectorsMadeInTheSameSecondDrawDifferentUuids)
{
    // The library's clock is frozen: every draw sees the same second.
    constexpr std::size_t count = 32;
    // 32 buses drawn in one frozen second must all differ, so the draw can't rest on the time
    // alone.
    std::set<unsigned int> uuids;
    for (std::size_t i = 0; i < count; ++i) {
        // Each bus gets its own connector, so nothing sent by one reaches another.
        RecordingConnector connector;
        TarvexBusConnector bus(&m_data, &connector, 255, 5);
        EXPECT_NE(bus.sessionUuid(), 0u);
        uuids.insert(bus.sessionUuid());
    }
    EXPECT_EQ(uuids.size(), count);
}

// Reseeding std::rand and replaying its first value shows that constructing the bus consumes
// nothing from the host program's rand sequence.
TEST_F(TarvexBusConnectorTest, DrawingTheUuidLeavesTheHostProgramsRandAlone)
{
    std::srand(1234);
    int const expected = std::rand();
    std::srand(1234);
    start(255);
    EXPECT_EQ(std::rand(), expected);
}

TEST_F(TarvexBusConnectorTest, DestructionSendsNothing)
{
    // The construction traffic is drained first, so anything seen afterwards would come from the
    // destructor.
    startQuiet(7);
    m_bus.reset();
    EXPECT_THAT(sent(), IsEmpty());
}

// ---- Sends -----------------------------------------------------------------------------

TEST_F(TarvexBusConnectorTest, RequestsAndSendsAreByteExact)
{
    TarvexBusConnector& bus = startQuiet(7);
    // Both frames name node 7 themselves. send passes them through exactly as built.
    can_t const one = raw(301, BIT11, 7, AS_FLOAT, 0, 1, 0x3F800000u);
    can_t const two = raw(302, BIT11, 7, AS_LONG, 0, 2, 0xFFFFFFFEu);

    bus.sendIDS(9);
    bus.sendSTS(9);
    bus.sendMIS(0);
    // sendDRS writes the identifier into the payload, with bit 31 set for 29 bits, and its second
    // argument into the code byte: 07 here, then 40 as 28.
    bus.sendDRS(can_Id_t(301, BIT11), 7);
    bus.sendDRS(can_Id_t(301, BIT29), 40);
    bus.send(one);
    // Two frames go out as one 32-byte datagram, in the given order.
    bus.send(std::vector<can_t>{one, two});
    // Even an empty list produces one send, of zero bytes.
    bus.send(std::vector<can_t>{});

    EXPECT_THAT(sent(), ElementsAre(IDS_TO_9,
                                    "00 00 00 80 09 00 07 07 00 00 00 00 08 00 00 00",
                                    MIS_TO_ALL,
                                    "00 00 00 80 00 04 64 07 00 00 01 2D 08 00 00 00",
                                    "00 00 00 80 00 04 64 28 80 00 01 2D 08 00 00 00",
                                    "00 00 01 2D 07 02 00 01 3F 80 00 00 08 00 00 00",
                                    "00 00 01 2D 07 02 00 01 3F 80 00 00 08 00 00 00 "
                                    "00 00 01 2E 07 03 00 02 FF FF FF FE 08 00 00 00",
                                    EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, RequestsOfANodeWithoutIdCarry255)
{
    // Without an id, the bus puts 255 in the code byte of its requests.
    TarvexBusConnector& bus = startQuiet(255);
    bus.sendIDS(0);
    bus.sendMIS(3);
    EXPECT_THAT(sent(), ElementsAre("00 00 00 80 00 00 00 FF 00 00 00 00 08 00 00 00",
                                    "00 00 00 80 03 00 0C FF 00 00 00 00 08 00 00 00"));
}

// ---- Dispatch --------------------------------------------------------------------------

struct DispatchCase {
    // The label is printed with failures so that a failing case can be told apart.
    char const* name;
    can_t frame;
    bool handled; // reaches the data manager (STS hook or incoming data)
};

TEST_F(TarvexBusConnectorTest, DispatchFiltersByIdentifierNodeAndSender)
{
    // Two cases show that width doesn't matter: a 29-bit 128 still counts as a request, and 29-bit
    // data is still data. Frames the bus sent itself are recognised by node or code byte 7.
    DispatchCase const cases[] = {
        {"request to all from 9", request(0, STS, 9), true},
        {"request to this node from 9", request(7, STS, 9), true},
        {"request to another node", request(8, STS, 9), false},
        {"own broadcast coming back", request(0, STS, 7), false},
        {"own addressed request coming back", request(7, STS, 7), false},
        {"29-bit 128 is a request too", raw(128, BIT29, 0, AS_NODATA, STS, 9, 0), true},
        {"data from 9 (unknown)", dataFrame(301, 9), true},
        {"data on 1899", dataFrame(1899, 9), true},
        {"29-bit data", dataFrame(555, 9, BIT29), true},
        {"own data coming back", dataFrame(301, 7), false},
    };
    TarvexBusConnector& bus = startQuiet(7);
    for (DispatchCase const& c : cases) {
        // The recorder is cleared per case so that each count covers only its own frame.
        m_data.clear();
        deliver(c.frame);
        EXPECT_EQ(m_data.calls().size(), c.handled ? 1u : 0u) << c.name;
    }
    // Only identification responses add clients. Data from a node leaves it unknown.
    EXPECT_FALSE(bus.isClientActive(9)) << "data does not make a client";
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, DataFrameReachesTheDataManagerUnchanged)
{
    startQuiet(7);
    can_t const frame = dataFrame(301, 9);
    deliver(frame);
    // The data manager gets the very bytes that arrived, so the bus neither copies out nor
    // rewrites fields.
    EXPECT_THAT(m_data.described(), ElementsAre("incomingData(" + toHex(frame) + ")"));
}

TEST_F(TarvexBusConnectorTest, UnsupportedIdentifiersAreDroppedWithAWarning)
{
    startQuiet(7);
    // Together with the dispatch cases, these bound the accepted data range: 301 and 1899 pass,
    // 300 and 1900 don't. The warning names the identifier and its width.
    deliver(dataFrame(300, 9));
    deliver(dataFrame(1900, 9));
    deliver(dataFrame(127, 9, BIT29));
    deliver(dataFrame(130, 9));
    EXPECT_THAT(m_data.calls(), IsEmpty());
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_THAT(logs(),
                ElementsAre("[WARN] Received ID (300, 11bit), not a supported ID. See Zelk standards addendum document.",
                            "[WARN] Received ID (1900, 11bit), not a supported ID. See Zelk standards addendum document.",
                            "[WARN] Received ID (127, 29bit), not a supported ID. See Zelk standards addendum document.",
                            "[WARN] Received ID (130, 11bit), not a supported ID. See Zelk standards addendum document."));
}

TEST_F(TarvexBusConnectorTest, OwnResponsesComingBackAreIgnored)
{
    TarvexBusConnector& bus = startQuiet(7);
    // Responses from node 7 are dropped before any check. Even the unknown service 42 draws no
    // warning.
    deliver(idsResponse(7, 5));
    deliver(response(7, 42, AS_NODATA, 0));
    EXPECT_FALSE(bus.isClientActive(7));
    EXPECT_THAT(logs(), IsEmpty());
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, NodeWithoutIdIgnoresRequestsFromOtherNodesWithoutId)
{
    startQuiet(255);
    // A bus with id 255 treats requests whose code byte is 255 as its own. Neither STS nor IDS is
    // acted on or logged.
    deliver(request(0, STS, 255));
    deliver(request(0, IDS, 255));
    EXPECT_THAT(m_data.calls(), IsEmpty());
    EXPECT_THAT(logs(), IsEmpty());
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, FrameListIsHandledInOrderDespiteABadFrameInTheMiddle)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    can_t const data = dataFrame(301, 9);
    // The bad frames sit between good ones. The STS and the data frame must still be handled, and
    // in order.
    m_connector.deliver(std::vector<can_t>{
        request(0, STS, 9),
        request(0, DRS, 9, AS_FLOAT, 0x3F800000u), // wrong data type
        dataFrame(300, 9),                          // unsupported
        data,
    });
    EXPECT_THAT(m_data.described(), ElementsAre("handleSTS()", "incomingData(" + toHex(data) + ")"));
    // The error for the wrong-type DRS names the type the bus expected, the type it got and the
    // identifier the frame came on.
    EXPECT_THAT(logs(), ElementsAre("[INFO] STS triggered",
                                    "[ERROR] Expected data type 4, but got 2 on ID (128, 11bit), ignoring.",
                                    "[WARN] Received ID (300, 11bit), not a supported ID. See Zelk standards addendum document."));
    // The wrong-type DRS still counted as a sign of life, so client 9 stays known.
    EXPECT_TRUE(bus.isClientActive(9));

    // An empty list causes no data-manager call.
    m_connector.deliver(std::vector<can_t>{});
    EXPECT_EQ(m_data.calls().size(), 2u);
}

TEST_F(TarvexBusConnectorTest, FrameListGoesThroughTheVirtualSingleFrameOperation)
{
    // The using-declaration keeps the base's list overload visible. Without it, overriding one
    // receiveMessage would hide the other.
    class CountingBus : public TarvexBusConnector {
    public:
        using TarvexBusConnector::TarvexBusConnector;
        using TarvexBusConnector::receiveMessage;
        void receiveMessage(can_t const& frame) override
        {
            ++frames;
            TarvexBusConnector::receiveMessage(frame);
        }
        int frames = 0;
    };
    CountingBus bus(&m_data, &m_connector, 7, 5);
    m_connector.deliver(std::vector<can_t>{dataFrame(301, 9), dataFrame(302, 9), dataFrame(303, 9)});
    // One count per frame shows that the list overload goes through the virtual single-frame
    // operation.
    EXPECT_EQ(bus.frames, 3);
    EXPECT_EQ(m_data.calls().size(), 3u);
}

// A frame list against the same frames one by one: the same data-manager calls, answers,
// log lines and signs of life, in the same order; the list's data frames from other nodes
// in a row reach the data manager in one call each run, before the frame after them.
TEST_F(TarvexBusConnectorTest, FrameListHandsDataRunsOverTogetherAndActsAsFramesOneByOne)
{
    // A data frame the data side finds of the wrong type, as its decoder would.
    constexpr unsigned int REFUSED_ID = 1234;
    // This records a "run of N" event for each batched call, then lets the recorder log each
    // frame. That way batching can be checked apart from the per-frame calls.
    class RunRecordingDataManager : public RecordingDataManager {
    public:
        using RecordingDataManager::incomingData;
        void incomingData(can_t const* frames, std::size_t count) override
        {
            events.push_back("run of " + std::to_string(count));
            RecordingDataManager::incomingData(frames, count);
        }
        // Recorded, then refused.
        void incomingData(can_t const& frame) override
        {
            // The frame is recorded before the throw, so a refused frame still shows in the trace.
            // The bus must survive the exception from inside a batch.
            RecordingDataManager::incomingData(frame);
            if (frame.canId.id() == REFUSED_ID)
                throw WrongDataTypeError();
        }
        std::vector<std::string> events;
    };
    // Node 7 with client 9 known since 10 s; node 12 unknown.
    struct Trace {
        std::vector<std::string> events;
        std::vector<std::string> sent;
        std::vector<std::string> logs;
        std::vector<std::size_t> runs;
    };
    // Each play uses fresh doubles and a fresh bus. Client 9 was last heard 10 s before the frames
    // arrive, and the shared clock keeps moving from one play to the next.
    auto const play = [&](std::vector<can_t> const& frames, bool asList) {
        RunRecordingDataManager data;
        data.onCall = [&data](RecordingDataManager::Call const& call) { data.events.push_back(call.describe()); };
        RecordingConnector connector;
        TarvexBusConnector bus(&data, &connector, 7, 5);
        connector.deliver(idsResponse(9, 5));
        // Only relative times matter. The step at +16 s runs the periodic step and pokes node 9
        // unless a frame in the list refreshed it.
        Clock::shift(10);
        connector.clear();
        // This drains the fixture's log, which every play writes into, so each trace holds only
        // its own lines.
        logs();
        data.events.clear();
        if (asList) {
            connector.deliver(frames);
        } else {
            for (can_t const& frame : frames)
                connector.deliver(frame);
        }
        // Node 9 is asked to identify itself unless a frame counted as its sign of life.
        Clock::shift(6);
        bus.doHouseKeeping();
        Trace trace{{}, connector.hexDatagrams(), logs(), {}};
        for (std::string const& event : data.events) {
            // rfind at position 0 tests for the prefix. The count after "run of " is split off
            // into runs, and the rest stays in events.
            if (event.rfind("run of ", 0) == 0)
                trace.runs.push_back(std::stoul(event.substr(7)));
            else
                trace.events.push_back(event);
        }
        return trace;
    };
    // Node ids alternate between 9 and 12, so nodes alone never end a run. Only the length cap can
    // split it. The identifiers stay supported while MAX_DATA_RUN + 5 is at most 1599.
    std::vector<can_t> longRun;
    for (unsigned int i = 0; i < TarvexBusConnector::MAX_DATA_RUN + 5; ++i)
        longRun.push_back(dataFrame(301 + i, static_cast<unsigned char>(i % 2 == 0 ? 9 : 12)));

    struct Case {
        char const* name;
        std::vector<can_t> frames;
        std::vector<std::size_t> runs;
    };
    // Runs follow the service frames. In the third case, 301 | STS | 302 303 | IDS | 304 |
    // response | 305 | DRS MIS | 306 | MCS response | 307 gives 1, 2, 1, 1, 1, 1. In the fourth,
    // dropped unsupported frames still end a run. In the fifth, refused frames stay inside theirs,
    // giving 3 and 2.
    std::vector<Case> const cases = {
        {"data of several nodes and identifiers",
         {dataFrame(301, 9), dataFrame(555, 12, BIT29), dataFrame(1899, 9), dataFrame(301, 12)}, {4}},
        {"own data coming back ends a run",
         {dataFrame(301, 9), dataFrame(302, 7), dataFrame(303, 12), dataFrame(304, 12)}, {1, 2}},
        {"service frames between data",
         {dataFrame(301, 12), request(0, STS, 9), dataFrame(302, 12), dataFrame(303, 12),
          request(0, IDS, 12), dataFrame(304, 12), idsResponse(12, 5), dataFrame(305, 12),
          request(0, DRS, 9, AS_ULONG, 301), request(0, MIS, 9), dataFrame(306, 9),
          request(0, MCS, 9, AS_USHORT2, 0x00020001u), response(12, MIS, AS_ULONG, 4u), dataFrame(307, 12)},
         {1, 2, 1, 1, 1, 1}},
        {"bad and unsupported frames between data",
         {dataFrame(301, 12), request(0, DRS, 9, AS_FLOAT, 0x3F800000u), dataFrame(302, 12),
          dataFrame(300, 9), dataFrame(1900, 12), dataFrame(303, 12), dataFrame(304, 12),
          request(3, STS, 9), response(12, 42, AS_NODATA, 0)},
         {1, 1, 2}},
        {"data frames of the wrong type among data",
         {dataFrame(301, 12), dataFrame(REFUSED_ID, 12), dataFrame(302, 9), request(0, STS, 9),
          dataFrame(REFUSED_ID, 9), dataFrame(303, 12)},
         {3, 2}},
        {"data only from node 9", {dataFrame(301, 9, BIT29), dataFrame(301, 9)}, {2}},
        {"no data from node 9", {dataFrame(301, 12), request(0, STS, 12)}, {1}},
        {"a run longer than one step", longRun, {TarvexBusConnector::MAX_DATA_RUN, 5}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The same frames are played twice, once as a list and once singly, to be compared.
        Trace const list = play(c.frames, true);
        Trace const oneByOne = play(c.frames, false);
        // Batching must not change what the data side sees, what goes out or what is logged, poke
        // included.
        EXPECT_EQ(list.events, oneByOne.events);
        EXPECT_EQ(list.sent, oneByOne.sent);
        EXPECT_EQ(list.logs, oneByOne.logs);
        EXPECT_EQ(list.runs, c.runs);
        // Delivering frame by frame never produces a batched call.
        EXPECT_THAT(oneByOne.runs, IsEmpty());
    }
}

// ---- Node-service requests -------------------------------------------------------------

TEST_F(TarvexBusConnectorTest, IdentificationRequestFromUnknownNodeIsAnsweredAndTheNodeAsked)
{
    // A request from unknown node 9 gets the answer first, then an identification request
    // addressed to node 9.
    startQuiet(7);
    deliver(request(0, IDS, 9));
    EXPECT_THAT(sent(), ElementsAre(IDS_ANSWER, IDS_TO_9));
    EXPECT_THAT(logs(), ElementsAre("[INFO] Got IDS from node 9", "[INFO] Node 9 is unknown, IDS sent."));
}

TEST_F(TarvexBusConnectorTest, IdentificationAnswerReportsTheMinimumRevisionAsSoftwareRevision)
{
    // The minimum revision 42 appears as 2A in the software-revision byte of the answer.
    startQuiet(7, 42);
    deliver(request(7, IDS, 9));
    EXPECT_THAT(sent(), ElementsAre("00 00 00 81 07 10 00 00 01 2A 64 00 08 00 00 00", IDS_TO_9));
}

TEST_F(TarvexBusConnectorTest, IdentificationRequestFromKnownNodeResetsItsTimer)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    // The request comes 10 s after the client was added. It must restart the client's timeout just
    // as a response would.
    Clock::shift(10);
    deliver(request(0, IDS, 9));
    EXPECT_THAT(sent(), ElementsAre(IDS_ANSWER));
    EXPECT_THAT(logs(), ElementsAre("[INFO] Got IDS from node 9", "[INFO] Node 9 is known, timeout counter reset."));

    Clock::shift(15); // 25 s after it was added, 15 s after the request
    bus.doHouseKeeping();
    // 25 s after construction the periodic step is due. Node 9 was heard 15 s ago, which isn't
    // over the limit, so it gets no poke.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM)) << "periodic step only, no poke";
}

TEST_F(TarvexBusConnectorTest, IdentificationRequestWithoutIdRunsHousekeepingInstead)
{
    // Without an id, an IDS request is logged as unanswerable and triggers a housekeeping pass in
    // place of an answer.
    TarvexBusConnector& bus = startQuiet(255);
    deliver(request(0, IDS, 9));
    EXPECT_THAT(logs(), ElementsAre("[INFO] IDS request can't be answered as long as Zelk didn't assign a node ID."));
    EXPECT_THAT(sent(), IsEmpty()) << "housekeeping within 15 s of construction sends nothing";

    // 16 s after construction, that pass includes the periodic step: the node-id request, a
    // module-information broadcast with code FF and an empty command datagram.
    Clock::shift(16);
    deliver(request(0, IDS, 9));
    EXPECT_THAT(sent(), ElementsAre(ncsRequest(bus.sessionUuid()),
                                    "00 00 00 80 00 00 0C FF 00 00 00 00 08 00 00 00", EMPTY_DATAGRAM));
}

// One scenario: the sender's standing, the frames it sends and everything the bus does in return.
struct RequestCase {
    char const* name;
    bool fromClient;                    // node 9 is a known client first
    std::vector<can_t> frames;
    std::vector<std::string> calls;     // made on the data manager, described
    std::vector<std::string> datagrams; // sent
    std::vector<std::string> lines;     // logged
};

TEST_F(TarvexBusConnectorTest, RequestsReachTheDataManagerAsTheSendersStandingAllows)
{
    // MIS and MCS from an unknown node log the same MCS warning. The MIS answer carries misResult
    // as its payload. DRS is handed on with bit 31 intact: 0x8000012D reaches handleDRS as
    // 2147483949, while the log shows 301.
    RequestCase const cases[] = {
        {"STS from anyone", false, {request(0, STS, 200)}, {"handleSTS()"}, {}, {"[INFO] STS triggered"}},
        {"MIS and MCS from an unknown node are refused", false,
         {request(0, MIS, 9), request(7, MCS, 9, AS_USHORT2, 0x00030001u)}, {}, {},
         {"[WARN] Received MCS from unknown client.", "[WARN] Received MCS from unknown client."}},
        {"MIS from a client is answered with the data manager's mask", true, {request(0, MIS, 9)},
         {"handleMIS()"}, {"00 00 00 81 07 04 0C 00 00 01 00 05 08 00 00 00"}, {}},
        {"MCS from a client; one of wrong data type is dropped", true,
         {request(7, MCS, 9, AS_USHORT2, 0x00030001u), request(7, MCS, 9, AS_ULONG, 0x00030001u)},
         {"handleMCS(3, 1)"}, {}, {"[ERROR] Expected data type 13, but got 4 on ID (128, 11bit), ignoring."}},
        {"DRS from a client is handed on with its width flag", true,
         {request(0, DRS, 9, AS_ULONG, 0x8000012Du), request(0, DRS, 9, AS_ULONG, 302)},
         {"handleDRS(2147483949)", "handleDRS(302)"}, {},
         {"[INFO] Will handle DRS 301", "[INFO] Will handle DRS 302"}},
        {"DRS from an unknown node asks it to identify", false, {request(0, DRS, 9, AS_ULONG, 301)}, {},
         {IDS_TO_9}, {"[INFO] Node 9 is unknown, IDS sent."}},
    };
    // Only the MIS answer goes out; the DRS result is not used.
    m_data.misResult = 0x00010005u;
    // The MIS answer's payload 00 01 00 05 comes from misResult.
    m_data.drsResult = 77;
    for (RequestCase const& c : cases) {
        // Each case gets a fresh bus, so no client or module state carries over between cases.
        startQuiet(7);
        if (c.fromClient)
            addClient(9);
        // Cleared after addClient, so the expected calls count only the case's frames.
        m_data.clear();
        for (can_t const& frame : c.frames)
            deliver(frame);
        EXPECT_EQ(m_data.described(), c.calls) << c.name;
        EXPECT_EQ(sent(), c.datagrams) << c.name;
        EXPECT_EQ(logs(), c.lines) << c.name;
    }
}

TEST_F(TarvexBusConnectorTest, ModuleRequestsAreNoSignOfLife)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    // The MIS and MCS arrive 10 s after the client was added. At 16 s it is poked, so neither
    // restarted its timer.
    Clock::shift(10);
    deliver(request(0, MIS, 9));
    deliver(request(7, MCS, 9, AS_USHORT2, 0x00030001u));
    sent();
    Clock::shift(6);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), ElementsAre(IDS_TO_9, MIS_TO_ALL, EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, DataRequestOfWrongTypeStillResetsTheClientsTimer)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    Clock::shift(10);
    // The type check fails, so the data manager isn't called. The timer is restarted anyway, which
    // is what prevents the poke at 16 s.
    deliver(request(0, DRS, 9, AS_FLOAT, 0x3F800000u));
    EXPECT_THAT(m_data.calls(), IsEmpty());
    EXPECT_THAT(logs(), ElementsAre("[ERROR] Expected data type 4, but got 2 on ID (128, 11bit), ignoring."));

    Clock::shift(6);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM)) << "no poke: the timer was reset";
}

TEST_F(TarvexBusConnectorTest, ServerAnswersNodeIdRequestsAndGivesTheSameIdForTheSameUuid)
{
    // Node id 1 makes the bus the server. Ids start at 31 (1F) and the next one is 32 (20). A
    // repeated uuid gets its earlier id back and draws nothing new.
    startQuiet(1);
    deliver(request(0, NCS, 0, AS_ULONG, 0x01020304u));
    deliver(request(0, NCS, 0, AS_ULONG, 0x01020304u));
    deliver(request(0, NCS, 0, AS_ULONG, 0xCAFEBABEu));
    EXPECT_THAT(sent(), ElementsAre("00 00 00 81 00 04 66 1F 01 02 03 04 08 00 00 00",
                                    "00 00 00 81 00 04 66 1F 01 02 03 04 08 00 00 00",
                                    "00 00 00 81 00 04 66 20 CA FE BA BE 08 00 00 00"));
    EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, ServerDropsNodeIdRequestOfWrongType)
{
    startQuiet(1);
    // A node-id request must be AS_ULONG. AS_LONG is logged and gets no answer.
    deliver(request(0, NCS, 0, AS_LONG, 0x01020304u));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_THAT(logs(), ElementsAre("[ERROR] Expected data type 4, but got 3 on ID (128, 11bit), ignoring."));
}

TEST_F(TarvexBusConnectorTest, OnlyTheServerAnswersNodeIdRequests)
{
    TarvexBusConnector& bus = startQuiet(255);
    // The bus's own uuid coming back is dropped silently. Any other uuid draws the info line
    // whatever its type.
    deliver(request(0, NCS, 0, AS_ULONG, bus.sessionUuid())); // its own, coming back
    EXPECT_THAT(logs(), IsEmpty());
    deliver(request(0, NCS, 0, AS_LONG, bus.sessionUuid() + 1)); // any type will do
    EXPECT_THAT(logs(), ElementsAre("[INFO] Someone asked for an NCS, I won't answer. Zelk must do this."));
    EXPECT_THAT(sent(), IsEmpty());

    // A client with a given id refuses in the same way.
    startQuiet(7);
    deliver(request(0, NCS, 0, AS_ULONG, 0x01020304u));
    EXPECT_THAT(logs(), ElementsAre("[INFO] Someone asked for an NCS, I won't answer. Zelk must do this."));
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, UnknownRequestServiceIsDroppedWithAWarning)
{
    startQuiet(7);
    // An unknown service is dropped with its decimal code in the warning, and nothing is sent or
    // called.
    deliver(request(0, 42, 9));
    EXPECT_THAT(logs(), ElementsAre("[WARN] Unknown Node Service Request with service code 42"));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_THAT(m_data.calls(), IsEmpty());
}

// ---- Node-id assignment ----------------------------------------------------------------

TEST_F(TarvexBusConnectorTest, ServerHandsOut224IdsThenFailsWith255)
{
    startQuiet(1);
    // 224 distinct uuids take ids 31 through 254 (1F to FE), answered one by one.
    for (unsigned int i = 0; i < 224; ++i)
        deliver(request(0, NCS, 0, AS_ULONG, 1000 + i));
    std::vector<std::string> answers = sent();
    ASSERT_EQ(answers.size(), 224u);
    EXPECT_EQ(answers.front(), "00 00 00 81 00 04 66 1F " + hexWord(1000) + " 08 00 00 00");
    for (unsigned int i = 0; i < 224; ++i)
        EXPECT_EQ(static_cast<unsigned int>(fromHex(answers[i])[7]), 31 + i) << "request " << i;
    EXPECT_EQ(answers.back(), "00 00 00 81 00 04 66 FE " + hexWord(1223) + " 08 00 00 00");
    EXPECT_THAT(logs(), IsEmpty());

    // Once the ids run out, the answer carries 255 and a FAIL line is logged.
    deliver(request(0, NCS, 0, AS_ULONG, 5000));
    EXPECT_THAT(sent(), ElementsAre("00 00 00 81 00 04 66 FF " + hexWord(5000) + " 08 00 00 00"));
    EXPECT_THAT(logs(), ElementsAre("[FAIL] More than 253 nodes attached, this is not going to work!"));

    // Known uuids keep their ids; the refused one is not remembered.
    deliver(request(0, NCS, 0, AS_ULONG, 1000));
    // Uuid 1000 gets 31 back without a log line. Uuid 5000 was never stored, so it is refused and
    // logged again.
    deliver(request(0, NCS, 0, AS_ULONG, 5000));
    EXPECT_THAT(sent(), ElementsAre("00 00 00 81 00 04 66 1F " + hexWord(1000) + " 08 00 00 00",
                                    "00 00 00 81 00 04 66 FF " + hexWord(5000) + " 08 00 00 00"));
    EXPECT_THAT(logs(), ElementsAre("[FAIL] More than 253 nodes attached, this is not going to work!"));
}

TEST_F(TarvexBusConnectorTest, NodeIdCounterIsSharedByEveryServerOfTheProcess)
{
    RecordingConnector otherConnector;
    // This second server exists before startQuiet. Its construction request is cleared below, so
    // only answers remain in its connector.
    TarvexBusConnector other(&m_data, &otherConnector, 1, 5);
    startQuiet(1);
    otherConnector.clear();

    deliver(request(0, NCS, 0, AS_ULONG, 1));
    otherConnector.deliver(request(0, NCS, 0, AS_ULONG, 2));
    // Each server keeps its own uuid table but shares the counter. So uuid 1, already 31 on the
    // first server, gets 33 from the other one.
    otherConnector.deliver(request(0, NCS, 0, AS_ULONG, 1)); // new to this server
    EXPECT_EQ(fromHex(sent().at(0))[7], 31);
    std::vector<Bytes> answers = otherConnector.datagrams();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0][7], 32);
    EXPECT_EQ(answers[1][7], 33);
}

// A server started again while nodes are on the network hears their identification
// responses: a new node never gets the id of a node in its client table.
TEST_F(TarvexBusConnectorTest, ServerPassesOverTheIdsOfItsKnownClients)
{
    startQuiet(1);
    // The clients 31 and 33 become known through their identification responses, as after a server
    // restart.
    addClient(31);
    addClient(33);
    deliver(request(0, NCS, 0, AS_ULONG, 1));
    deliver(request(0, NCS, 0, AS_ULONG, 2));
    deliver(request(0, NCS, 0, AS_ULONG, 1));
    // The ids handed out skip the known clients: 32 (20), then 34 (22), and uuid 1 keeps 32.
    EXPECT_THAT(sent(), ElementsAre("00 00 00 81 00 04 66 20 00 00 00 01 08 00 00 00",
                                    "00 00 00 81 00 04 66 22 00 00 00 02 08 00 00 00",
                                    "00 00 00 81 00 04 66 20 00 00 00 01 08 00 00 00"));
    EXPECT_THAT(logs(), IsEmpty());
}

// ---- Node-service responses ------------------------------------------------------------

TEST_F(TarvexBusConnectorTest, NewClientIsAddedAndAskedForItsModules)
{
    TarvexBusConnector& bus = startQuiet(7);
    // The software revision 3 is below the minimum of 5 and is still accepted. For a client bus,
    // only a server's revision is checked, as the refusal cases show.
    deliver(idsResponse(9, 3));
    EXPECT_TRUE(bus.isClientActive(9));
    EXPECT_THAT(logs(), ElementsAre("[INFO] Node 9 with hardware rev 1, software rev 3 added to list of known clients."));
    // A new client is asked at once for its modules, with the request addressed to it.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_9));

    // A second response, 10 s later, says nothing and sends nothing but resets its timer.
    Clock::shift(10);
    deliver(idsResponse(9, 3));
    EXPECT_THAT(logs(), IsEmpty());
    EXPECT_THAT(sent(), IsEmpty());
    Clock::shift(6); // 16 s after it was added, 6 s after the second response
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM)) << "periodic step only, no poke";
}

struct RefusalCase {
    char const* name;
    unsigned char own;
    can_t frame;
    std::string line;
};

TEST_F(TarvexBusConnectorTest, IdentificationResponsesFailingAChecksAreRefused)
{
    // Distribution and header are checked before the unconfigured-node check, since 255 with
    // distribution 1 gets the error. A server refuses a newer client, and a client refuses an
    // older server with a FAIL line.
    RefusalCase const cases[] = {
        {"header type 1", 7, idsResponse(9, 5, 100, 1),
         "[ERROR] Node 9 has an unacceptable id distribution or header type and was refused."},
        {"distribution 99", 7, idsResponse(9, 5, 99, 0),
         "[ERROR] Node 9 has an unacceptable id distribution or header type and was refused."},
        {"unconfigured node", 7, idsResponse(255, 5),
         "[WARN] An unconfigured node answered an IDS. This violates the protocol!"},
        {"unconfigured node, bad distribution", 7, idsResponse(255, 5, 1, 0),
         "[ERROR] Node 255 has an unacceptable id distribution or header type and was refused."},
        {"server meets newer client", 1, idsResponse(9, 6),
         "[ERROR] The client with node id 9 requires a newer revision of the Zelk configuration. "
         "Upgrade your Zelk to run this client."},
        {"client meets older server", 7, idsResponse(1, 4),
         "[FAIL] This application requires Zelk with minimum config revision 5, but your Zelk has only 4. "
         "You must update Zelk to run this application."},
    };
    for (RefusalCase const& c : cases) {
        TarvexBusConnector& bus = startQuiet(c.own);
        deliver(c.frame);
        EXPECT_THAT(logs(), ElementsAre(c.line)) << c.name;
        // A refused node is never added, whatever the reason, and nothing is sent in reply.
        EXPECT_FALSE(bus.isClientActive(c.frame.msg.aero.nodeId)) << c.name;
        EXPECT_THAT(sent(), IsEmpty()) << c.name;
    }
}

TEST_F(TarvexBusConnectorTest, RevisionChecksAcceptTheEqualRevision)
{
    TarvexBusConnector& client = startQuiet(7);
    // A server at exactly the minimum revision is accepted.
    deliver(idsResponse(1, 5));
    EXPECT_TRUE(client.isClientActive(1));
    deliver(idsResponse(9, 6)); // only the server checks a client's revision
    EXPECT_TRUE(client.isClientActive(9));

    TarvexBusConnector& server = startQuiet(1);
    deliver(idsResponse(9, 5));
    EXPECT_TRUE(server.isClientActive(9));
    // The accepted client is asked for its modules, with the server's id 01 in the code byte.
    EXPECT_THAT(sent(), ElementsAre("00 00 00 80 09 00 0C 01 00 00 00 00 08 00 00 00"));
}

TEST_F(TarvexBusConnectorTest, RefusedResponseOfAKnownClientNeitherRemovesNorRefreshesIt)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    Clock::shift(16);
    // Sixteen seconds of silence have passed. The refused response doesn't count as a sign of
    // life, and it doesn't remove client 9 either.
    deliver(idsResponse(9, 5, 100, 1));
    EXPECT_TRUE(bus.isClientActive(9));
    logs();
    bus.doHouseKeeping();
    // The client is poked on this call, together with the periodic step.
    EXPECT_THAT(sent(), ElementsAre(IDS_TO_9, MIS_TO_ALL, EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, ModuleInformationResponseStoresTheMaskOfAnyNode)
{
    TarvexBusConnector& bus = startQuiet(7);
    // Node 12 isn't a client, yet its report is stored. 0x80000004 sets bits 2 and 31, which are
    // the modules read back below.
    deliver(response(12, MIS, AS_ULONG, 0x80000004u));
    EXPECT_FALSE(bus.isClientActive(12));
    EXPECT_TRUE(bus.isModuleActive(12, 2));
    EXPECT_TRUE(bus.isModuleActive(12, 31));
    EXPECT_FALSE(bus.isModuleActive(12, 1));

    // A wrong-type report is logged and leaves the stored mask as it was.
    deliver(response(12, MIS, AS_FLOAT, 0x00000002u)); // wrong type: mask kept
    EXPECT_THAT(logs(), ElementsAre("[ERROR] Expected data type 4, but got 2 on ID (129, 11bit), ignoring."));
    EXPECT_FALSE(bus.isModuleActive(12, 1));
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, NodeIdResponseWithOwnUuidAssignsTheIdAnnouncesItThenTellsTheDataSide)
{
    TarvexBusConnector& bus = startQuiet(255);
    std::size_t sentBeforeDataSide = 0;
    unsigned char idSeenByDataSide = 0;
    // Captures the send count and the own id at the moment the data side is told. This shows the
    // bus announces its id first and sets it before calling.
    m_data.onCall = [&](RecordingDataManager::Call const&) {
        sentBeforeDataSide = m_connector.count();
        idSeenByDataSide = bus.ownNodeId();
    };

    // A response for another uuid is ignored entirely.
    deliver(ncsResponse(bus.sessionUuid() + 1, 42)); // another node's
    EXPECT_EQ(bus.ownNodeId(), 255);
    EXPECT_THAT(m_data.calls(), IsEmpty());

    deliver(ncsResponse(bus.sessionUuid(), 42));
    EXPECT_EQ(bus.ownNodeId(), 42);
    // The new id is announced by an identification broadcast carrying 2A in the code byte.
    EXPECT_THAT(sent(), ElementsAre("00 00 00 80 00 00 00 2A 00 00 00 00 08 00 00 00"));
    EXPECT_THAT(m_data.described(), ElementsAre("changeNodeId(42)"));
    EXPECT_EQ(sentBeforeDataSide, 1u);
    EXPECT_EQ(idSeenByDataSide, 42);
    EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, NodeIdResponseOf255SetsTheIdBackAndRequestsGoOn)
{
    TarvexBusConnector& bus = startQuiet(255);
    // The bus first takes 42. A later 255 for the same uuid drops it back to having no id.
    deliver(ncsResponse(bus.sessionUuid(), 42));
    deliver(ncsResponse(bus.sessionUuid(), 255));
    EXPECT_EQ(bus.ownNodeId(), 255);
    EXPECT_THAT(sent(), ElementsAre("00 00 00 80 00 00 00 2A 00 00 00 00 08 00 00 00",
                                    "00 00 00 80 00 00 00 FF 00 00 00 00 08 00 00 00"));
    EXPECT_THAT(m_data.described(), ElementsAre("changeNodeId(42)", "changeNodeId(255)"));
    Clock::shift(16);
    bus.doHouseKeeping();
    // Back at 255, the periodic step asks for an id again.
    EXPECT_THAT(sent(), ElementsAre(ncsRequest(bus.sessionUuid()),
                                    "00 00 00 80 00 00 0C FF 00 00 00 00 08 00 00 00", EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, NodeGivenItsIdAtConstructionIgnoresNodeIdResponses)
{
    // Such a node asked for no id, so a response for uuid 0 is stray.
    TarvexBusConnector& server = startQuiet(1);
    deliver(ncsResponse(0, 31));
    EXPECT_EQ(server.ownNodeId(), 1);

    TarvexBusConnector& client = startQuiet(7);
    deliver(ncsResponse(0, 31));
    EXPECT_EQ(client.ownNodeId(), 7);
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_THAT(m_data.calls(), IsEmpty());
}

TEST_F(TarvexBusConnectorTest, UnknownResponseServiceIsDroppedWithAWarning)
{
    startQuiet(7);
    // The warning names both the service code and the responding node.
    deliver(response(9, 42, AS_NODATA, 0));
    EXPECT_THAT(logs(), ElementsAre("[WARN] Unknown Node Service Response with service code 42 from node 9"));
}

// ---- Housekeeping ----------------------------------------------------------------------

TEST_F(TarvexBusConnectorTest, PeriodicStepRunsOnlyMoreThan15SecondsAfterTheLastOne)
{
    TarvexBusConnector& bus = startQuiet(7);
    // The first pass at 0 s and the one at 15 s send nothing. The step needs more than 15 s since
    // construction or since the last step.
    bus.doHouseKeeping();
    Clock::shift(15);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());

    Clock::shift(1);
    bus.doHouseKeeping();
    // At 16 s the periodic step sends a module-information broadcast and an empty command
    // datagram.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM));

    // The next step is again due only more than 15 s after this one.
    Clock::shift(15);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());
    Clock::shift(1);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM));
    EXPECT_THAT(logs(), IsEmpty());
}

// A connector during whose next send a second ticks over.
class SlowConnector : public RecordingConnector
{
public:
    // Forwards the send, then moves the clock one second forward while slowSends lasts, so that a
    // step's end falls a second after its start.
    void send(void const* data, unsigned long size) override
    {
        RecordingConnector::send(data, size);
        if (slowSends > 0) {
            --slowSends;
            Clock::shift(1);
        }
    }

    int slowSends = 0;
};

// The periodic step notes its time once its sends are done: the next one comes more than
// 15 s after that.
TEST_F(TarvexBusConnectorTest, PeriodicStepCountsFromTheEndOfItsSends)
{
    SlowConnector connector;
    TarvexBusConnector bus(&m_data, &connector, 7, 5);
    connector.clear();
    Clock::shift(16);
    connector.slowSends = 1;
    bus.doHouseKeeping();
    // Both datagrams of the step went out. The clock now reads 17 s, one second past the step's
    // start.
    ASSERT_EQ(connector.count(), 2u);
    Clock::shift(15); // 16 s after the step began, 15 s after its sends
    bus.doHouseKeeping();
    // At 32 s from construction, only 15 s have passed since the step's sends ended, so nothing is
    // due.
    EXPECT_EQ(connector.count(), 2u);
    Clock::shift(1);
    bus.doHouseKeeping();
    EXPECT_EQ(connector.count(), 4u);
}

TEST_F(TarvexBusConnectorTest, NodeWithoutIdAsksForOneInEachPeriodicStep)
{
    TarvexBusConnector& bus = startQuiet(255);
    Clock::shift(16);
    // The second call in the same second sends nothing. Each step repeats the node-id request
    // while the bus still has no id.
    bus.doHouseKeeping();
    bus.doHouseKeeping();
    Clock::shift(16);
    bus.doHouseKeeping();
    std::string const misRequest = "00 00 00 80 00 00 0C FF 00 00 00 00 08 00 00 00";
    EXPECT_THAT(sent(), ElementsAre(ncsRequest(bus.sessionUuid()), misRequest, EMPTY_DATAGRAM,
                                    ncsRequest(bus.sessionUuid()), misRequest, EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, ClockSetBackHoldsThePeriodicStep)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    // With the clock set back 100 s, no step runs.
    Clock::shift(-100);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());
    // Back at 15 s past construction, still nothing is due.
    Clock::shift(115);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());
    Clock::shift(1);
    bus.doHouseKeeping();
    // At 16 s the step runs, and client 9, silent for 16 s, is poked.
    EXPECT_THAT(sent(), ElementsAre(IDS_TO_9, MIS_TO_ALL, EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, SilentClientIsPokedThenRemoved)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);

    // At 15 s of silence there is no poke yet.
    Clock::shift(15);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());

    Clock::shift(1);
    bus.doHouseKeeping();
    // After more than 15 s of silence, the client is poked and kept.
    EXPECT_THAT(sent(), ElementsAre(IDS_TO_9, MIS_TO_ALL, EMPTY_DATAGRAM));
    EXPECT_TRUE(bus.isClientActive(9));

    Clock::shift(15);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_TRUE(bus.isClientActive(9));

    // A client still silent more than 15 s after its poke is removed on the next pass.
    Clock::shift(1);
    bus.doHouseKeeping();
    EXPECT_FALSE(bus.isClientActive(9));
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM));
    EXPECT_THAT(logs(), IsEmpty()) << "the sweep writes no log line";
}

TEST_F(TarvexBusConnectorTest, SignOfLifeAfterThePokeKeepsTheClient)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    Clock::shift(16);
    // The poke here comes together with the periodic step at 16 s.
    bus.doHouseKeeping(); // poke
    Clock::shift(4);
    // The data frame at 20 s counts as a sign of life and clears the poke.
    deliver(dataFrame(301, 9));
    sent();

    Clock::shift(15); // 15 s after the sign of life, 19 s after the last step
    bus.doHouseKeeping();
    // At 35 s the periodic step runs, 19 s after the last one. The client was heard 15 s ago, so
    // there is no poke.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM));
    Clock::shift(1);
    bus.doHouseKeeping();
    EXPECT_TRUE(bus.isClientActive(9));
    // At 36 s only the poke goes out: client checks run on every pass, not only in the periodic
    // step.
    EXPECT_THAT(sent(), ElementsAre(IDS_TO_9)) << "poked anew, not removed";
}

// Data frames restart a client's timer as any sign of life does, also where nearly all
// of them find it already as they would leave it (not poked, last seen this second).
// The clock set back lets two signs of life read the same second around a change.
TEST_F(TarvexBusConnectorTest, EveryDataFrameRestartsTheTimerAsIfAppliedWhenItArrived)
{
    // A scripted case: shifts, data frames from node 9, identification responses from node 9 and
    // sweeps that check what housekeeping sends and whether node 9 remains.
    struct Step {
        enum Kind { Shift, Data, Identify, Sweep } kind;
        int seconds;                       // Shift
        std::vector<std::string> datagrams; // Sweep: what housekeeping sends
        bool active;                       // Sweep: node 9 still known
    };
    auto shift = [](int seconds) { return Step{Step::Shift, seconds, {}, false}; };
    Step const data{Step::Data, 0, {}, false};
    Step const identify{Step::Identify, 0, {}, false}; // adds node 9 or restarts its timer
    auto sweep = [](std::vector<std::string> datagrams, bool active) {
        return Step{Step::Sweep, 0, std::move(datagrams), active};
    };
    std::vector<std::string> const periodic{MIS_TO_ALL, EMPTY_DATAGRAM};
    std::vector<std::string> const pokeAndPeriodic{IDS_TO_9, MIS_TO_ALL, EMPTY_DATAGRAM};

    struct Case {
        char const* name;
        std::vector<Step> steps;
    };
    // Each case needs the frame to take effect at its own arrival time. In the third and fourth
    // cases, a data frame set back to second 0 must pull node 9's time back from 5, or the sweep
    // at 16 s would find only 11 s of silence and wouldn't poke.
    std::vector<Case> const cases = {
        {"the first frame of a later second moves the time",
         {identify, data, data, shift(1), data, shift(15), sweep(periodic, true), shift(1),
          sweep({IDS_TO_9}, true)}},
        {"a frame after a poke clears it, in the second of the last frame too",
         {identify, data, shift(16), sweep(pokeAndPeriodic, true), shift(-16), data, shift(16),
          sweep({IDS_TO_9}, true), shift(16), sweep(periodic, false)}},
        {"a record added after a frame that found none",
         {data, shift(5), identify, shift(-5), data, shift(16), sweep(pokeAndPeriodic, true)}},
        {"an identification response restarts the time in between",
         {identify, data, shift(5), identify, shift(-5), data, shift(16), sweep(pokeAndPeriodic, true)}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh frozen clock, so shifts from one case don't carry into the
        // next.
        Clock::reset();
        Clock::freeze(Clock::now());
        // The fresh bus has no record of node 9 until the first identify step.
        TarvexBusConnector& bus = startQuiet(7);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            Step const& step = c.steps[i];
            switch (step.kind) {
            case Step::Shift:
                Clock::shift(step.seconds);
                break;
            case Step::Data:
                deliver(dataFrame(301, 9));
                break;
            case Step::Identify:
                deliver(idsResponse(9, 5));
                break;
            case Step::Sweep:
                bus.doHouseKeeping();
                EXPECT_EQ(sent(), step.datagrams) << "step " << i;
                EXPECT_EQ(bus.isClientActive(9), step.active) << "step " << i;
                break;
            }
            // Sends from non-sweep steps are drained, so each sweep compares only its own
            // datagrams.
            if (step.kind != Step::Sweep)
                sent();
        }
        logs();
    }
}

TEST_F(TarvexBusConnectorTest, RemovedClientLosesItsReportButKeepsWhatIsWanted)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    // Module 1 of node 9 is wanted on.
    bus.requestModule(9, 1, 1);
    // Report 0x2 has bit 1 set, matching what is wanted, so no command goes out.
    deliver(response(9, MIS, AS_ULONG, 0x2u)); // as wanted
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());

    // Two silent periods remove client 9.
    Clock::shift(16);
    bus.doHouseKeeping();
    Clock::shift(16);
    bus.doHouseKeeping();
    ASSERT_FALSE(bus.isClientActive(9));
    sent();

    // Back again: commands only once it reported anew.
    addClient(9);
    // The wanted state survives the removal, but the report doesn't: without a fresh report,
    // nothing is commanded.
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());
    deliver(response(9, MIS, AS_ULONG, 0x0u));
    bus.doHouseKeeping();
    // Once a report arrives, a pass with a command due sends the broadcast and the command at
    // once, without waiting 15 s. The command's payload 00 01 00 01 reads as module 1, value 1.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, "00 00 00 80 09 0D 0D 07 00 01 00 01 08 00 00 00"));
}

TEST_F(TarvexBusConnectorTest, RemovedNodesReportIsForgottenSoCommandsToItStop)
{
    std::string const module0On = "00 00 00 80 09 0D 0D 07 00 00 00 01 08 00 00 00";
    TarvexBusConnector& bus = startQuiet(7);
    addClient(9);
    bus.requestModule(9, 0, 1);                // wanted 1
    deliver(response(9, MIS, AS_ULONG, 0x0u)); // reported 0

    Clock::shift(16);
    bus.doHouseKeeping();
    // At 16 s, a command for module 0 rides in the step's command datagram alongside the poke.
    EXPECT_THAT(sent(), ElementsAre(IDS_TO_9, MIS_TO_ALL, module0On));

    Clock::shift(16);
    bus.doHouseKeeping();
    EXPECT_FALSE(bus.isClientActive(9));
    // The pass that removes node 9 also drops its report, so no command is built for it.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM)) << "the removal pass commands nothing";
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty()) << "no command is pending for the removed node";
}

TEST_F(TarvexBusConnectorTest, LosingTheServerResetsAnAssignedId)
{
    TarvexBusConnector& bus = startQuiet(255);
    deliver(ncsResponse(bus.sessionUuid(), 42));
    // Node 1 is the server. The new client is asked for its modules with the assigned id 2A in the
    // code byte.
    deliver(idsResponse(1, 5));
    EXPECT_THAT(sent(), ElementsAre("00 00 00 80 00 00 00 2A 00 00 00 00 08 00 00 00",
                                    "00 00 00 80 01 00 0C 2A 00 00 00 00 08 00 00 00"));

    Clock::shift(16);
    bus.doHouseKeeping();
    // At 16 s the server is poked and the id 42 still holds.
    EXPECT_THAT(sent(), ElementsAre("00 00 00 80 01 00 00 2A 00 00 00 00 08 00 00 00",
                                    "00 00 00 80 00 00 0C 2A 00 00 00 00 08 00 00 00", EMPTY_DATAGRAM));
    EXPECT_EQ(bus.ownNodeId(), 42);

    Clock::shift(16);
    bus.doHouseKeeping();
    // The server is removed after staying silent, and an assigned id falls back to 255 with it.
    EXPECT_EQ(bus.ownNodeId(), 255);
    EXPECT_FALSE(bus.isClientActive(1));
    EXPECT_THAT(sent(), ElementsAre(ncsRequest(bus.sessionUuid()),
                                    "00 00 00 80 00 00 0C FF 00 00 00 00 08 00 00 00", EMPTY_DATAGRAM));
    // The fallback isn't reported to the data side: only the earlier change to 42 was.
    EXPECT_THAT(m_data.described(), ElementsAre("changeNodeId(42)")) << "falling back tells nobody";
}

TEST_F(TarvexBusConnectorTest, LosingTheServerKeepsAnIdGivenAtConstruction)
{
    TarvexBusConnector& bus = startQuiet(7);
    addClient(1);
    Clock::shift(16);
    bus.doHouseKeeping();
    Clock::shift(16);
    bus.doHouseKeeping();
    EXPECT_FALSE(bus.isClientActive(1));
    // An id given at construction stays put when the server disappears.
    EXPECT_EQ(bus.ownNodeId(), 7);
    // The first pass pokes server 1. The second removes it and, like the first, carries the
    // periodic step.
    EXPECT_THAT(sent(), ElementsAre("00 00 00 80 01 00 00 07 00 00 00 00 08 00 00 00", MIS_TO_ALL, EMPTY_DATAGRAM,
                                    MIS_TO_ALL, EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, ModuleCommandsGoOutEveryPassUntilAReportMatches)
{
    std::string const module3On = "00 00 00 80 0C 0D 0D 07 00 03 00 01 08 00 00 00";
    std::string const module2Off = "00 00 00 80 0C 0D 0D 07 00 02 00 00 08 00 00 00";
    TarvexBusConnector& bus = startQuiet(7);
    // A wish for module 3 of node 12 alone produces no command.
    bus.requestModule(12, 3, 1);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty()) << "no report yet, no command";

    Clock::shift(10);
    // Report 0x4 has module 2 on and 3 off.
    deliver(response(12, MIS, AS_ULONG, 0x4u)); // module 2 on, 3 off
    bus.doHouseKeeping();
    bus.doHouseKeeping();
    // Module 2 isn't wanted, so it is switched off alongside module 3 switched on, in module
    // order. Every pass repeats both commands while the report differs.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, module2Off + " " + module3On,
                                    MIS_TO_ALL, module2Off + " " + module3On));

    // Report 0x8 matches what is wanted, so the commands stop.
    deliver(response(12, MIS, AS_ULONG, 0x8u));
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_TRUE(bus.isModuleActive(12, 3));

    // The last step with commands was 10 s after construction.
    Clock::shift(15);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), IsEmpty());
    Clock::shift(1);
    bus.doHouseKeeping();
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, EMPTY_DATAGRAM));
}

TEST_F(TarvexBusConnectorTest, AskingForAModuleOfASilentNodeMakesItCountAsReported)
{
    TarvexBusConnector& bus = startQuiet(7);
    bus.requestModule(12, 0, 1);
    // No report has arrived, so the module reads as inactive.
    EXPECT_FALSE(bus.isModuleActive(12, 0));
    bus.doHouseKeeping();
    // Node 12 never reported, yet the first pass commands module 0 on.
    EXPECT_THAT(sent(), ElementsAre(MIS_TO_ALL, "00 00 00 80 0C 0D 0D 07 00 00 00 01 08 00 00 00"));
}

// ---- Threads ---------------------------------------------------------------------------

TEST_F(TarvexBusConnectorTest, DataManagerIsCalledWithoutTheLockHeld)
{
    // A bus with id 255 and client 9 accepts the DRS, MIS and MCS from node 9, and matches the
    // node-id response to its own uuid.
    TarvexBusConnector& bus = startQuiet(255);
    addClient(9);
    int reentered = 0;
    m_data.onCall = [&](RecordingDataManager::Call const&) {
        // Each of these takes the bus connector's lock.
        bus.isClientActive(9);
        bus.requestModule(9, 1, 1);
        bus.doHouseKeeping();
        ++reentered;
    };
    // Six frames, six kinds of data-side call: incomingData, handleSTS, handleDRS, changeNodeId,
    // handleMIS and handleMCS. Each must return after re-entering the bus.
    deliver(dataFrame(301, 9));
    deliver(request(0, STS, 9));
    deliver(request(0, DRS, 9, AS_ULONG, 301));
    deliver(ncsResponse(bus.sessionUuid(), 42));
    deliver(request(0, MIS, 9));
    deliver(request(0, MCS, 9, AS_USHORT2, 0x00010001u));
    // Every delivery reached the data side once and the callback ran to completion each time.
    EXPECT_EQ(reentered, 6);
}

TEST_F(TarvexBusConnectorTest, ReceiveThreadAndCallerThreadRunConcurrently)
{
    TarvexBusConnector& bus = startQuiet(255);
    constexpr int rounds = 400;
    // Nodes cycle through 10 to 29 and identifiers through 301 to 350. Every 50 rounds, a node-id
    // response assigns the next id, from 40 to 47.
    std::thread receiveThread([&] {
        for (int i = 0; i < rounds; ++i) {
            unsigned char const node = static_cast<unsigned char>(10 + i % 20);
            deliver(idsResponse(node, 5));
            deliver(dataFrame(301 + i % 50, node));
            deliver(response(node, MIS, AS_ULONG, static_cast<std::uint32_t>(i)));
            deliver(request(0, DRS, node, AS_ULONG, 301));
            deliver(request(0, IDS, node));
            if (i % 50 == 0)
                deliver(ncsResponse(bus.sessionUuid(), static_cast<unsigned char>(40 + i / 50)));
        }
    });
    for (int i = 0; i < rounds; ++i) {
        // The caller thread keeps wanting and reading modules while the receive thread stores
        // reports for the same nodes.
        bus.requestModule(static_cast<unsigned char>(10 + i % 20), static_cast<unsigned short>(i % 32), i % 2);
        bus.isModuleActive(static_cast<unsigned char>(10 + i % 20), 3);
        bus.isClientActive(static_cast<unsigned char>(10 + i % 20));
        bus.sendDRS(can_Id_t(301, BIT11), bus.ownNodeId());
        // Ten shifts of 8 s each let periodic steps, pokes and removals happen during the run.
        if (i % 40 == 0)
            Clock::shift(8);
        bus.doHouseKeeping();
    }
    receiveThread.join();

    // Whatever the interleaving: every data frame reached the data side in order, every
    // node-id response too, and each thread's own sends all went out.
    std::vector<std::string> dataSide;
    std::vector<std::string> expectedDataSide;
    // Data calls and id changes are compared separately, because only their order within each kind
    // is fixed.
    for (int i = 0; i < rounds; ++i)
        expectedDataSide.push_back(
            "incomingData(" + toHex(dataFrame(301 + i % 50, static_cast<unsigned char>(10 + i % 20))) + ")");
    for (unsigned char id = 40; id <= 47; ++id)
        expectedDataSide.push_back("changeNodeId(" + std::to_string(id) + ")");
    for (RecordingDataManager::Call const& call : m_data.calls())
        if (call.kind == RecordingDataManager::Kind::IncomingData)
            dataSide.push_back(call.describe());
    for (RecordingDataManager::Call const& call : m_data.calls())
        if (call.kind == RecordingDataManager::Kind::ChangeNodeId)
            dataSide.push_back(call.describe());
    EXPECT_EQ(dataSide, expectedDataSide);
    // The last of the eight responses assigned 47.
    EXPECT_EQ(bus.ownNodeId(), 47);

    std::size_t dataRequests = 0;
    std::size_t identificationAnswers = 0;
    // Only 16-byte datagrams are single frames. Command batches and empty datagrams are skipped.
    for (Bytes const& datagram : m_connector.datagrams()) {
        if (datagram.size() != 16)
            continue;
        // Byte 3 is the identifier's low byte and byte 6 is the service. DRS requests on 128 come
        // only from the caller's sendDRS.
        dataRequests += datagram[3] == 128 && datagram[6] == DRS ? 1 : 0;
        identificationAnswers += datagram[3] == 129 && datagram[6] == IDS ? 1 : 0;
    }
    EXPECT_EQ(dataRequests, static_cast<std::size_t>(rounds)) << "one per caller round";
    // Only the first identification request came while the node had no id.
    EXPECT_EQ(identificationAnswers, static_cast<std::size_t>(rounds - 1));
    logs();
}

} // namespace
} // namespace Zelk
