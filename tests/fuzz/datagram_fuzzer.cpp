// Fuzz target "datagram": input bytes become datagrams that go through the transport
// connector's datagram handling (ASIOConnector::receive, the function its receive thread
// calls for every datagram) into the bus connector of a Receiver that has references of
// all seven value types registered; between datagrams the input runs the Receiver, moves
// the clock, runs housekeeping, asks for modules and sends values.
//
// The Receiver itself sends through a recording connector, so nothing leaves the
// process. The ASIOConnector is a real one, built once: it opens a socket, so the target
// first moves into a private network namespace (only `lo`), where nothing else sends to
// it; its receive thread therefore stays idle and every datagram comes from here.
//
// Input layout (all of it is optional; missing bytes read as 0):
//   byte 0      own node id: 0 none (255), 1 server (1), 2 node 42, 3 byte 1 as it is
//   byte 1      the node id for choice 3; byte 2 the minimum configuration revision
//   then ops    op byte, low 3 bits:
//     0, 1      raw datagram: u16 length (mod 1441, the longest datagram received), then
//               that many bytes (fewer at the end of the input)
//     2         shaped datagram: count (mod 91), then per frame a shape byte and 16 bytes
//               (see shapeFrame)
//     3         Receiver::run, flushing the log when bit 3 of op is set (an int callback
//               throws for values whose low byte is 0x5A)
//     4         clock: forward by the next byte in seconds, back when bit 3 is set
//     5         housekeeping now; with bit 3 of op the queries of every reference instead
//     6         requestModule(node byte, module byte mod 40, mode byte & 1)
//     7         sendData for a type and value taken from the input

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "codec/tarvexfunctions.h"
#include "log/clock.h"
#include "log/log.h"
#include "net/asioconnector.h"
#include "node/datareference.h"
#include "node/receiver.h"
#include "node/receiverimpl.h"
#include "node/tarvexbusconnector.h"
#include "tests/fuzz/fuzzsupport.h"
#include "tests/support/framebytes.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/recordingconnector.h"

using namespace Zelk;

namespace {

constexpr unsigned short kPort = 50707;
// What the multicast receiver hands on at most (90 records).
constexpr std::size_t kLongestDatagram = 1440;
constexpr std::size_t kMostFramesPerDatagram = kLongestDatagram / sizeof(can_t);
constexpr unsigned char kServerNodeId = 1;
constexpr unsigned char kSomeNodeId = 42;

// One identifier per value type; 301 and 1899 are the edges of the data range.
can_Id_t const kIntId(301, BIT11);
can_Id_t const kFloatId(302, BIT11);
can_Id_t const kDoubleId(1899, BIT11);
can_Id_t const kBoolId(303, BIT29);
can_Id_t const kChar4Id(555, BIT11);
can_Id_t const kStringId(1000, BIT11);
can_Id_t const kVectorId(1500, BIT11);
can_Id_t const kIds[] = {kIntId, kFloatId, kDoubleId, kBoolId, kChar4Id, kStringId, kVectorId};
AS_Type const kTypes[] = {AS_LONG, AS_FLOAT, AS_FLOAT, AS_UCHAR, AS_CHAR4, AS_STRING, AS_FLOAT};
constexpr std::size_t kTypeCount = sizeof(kIds) / sizeof(kIds[0]);

// Identifiers at and beyond the edges of the dispatch; a 29-bit one is handled like the
// 11-bit one of the same number.
std::uint32_t const kOddIds[] = {0u, 1u, 127u, 130u, 300u, 1900u, 2047u, 0x7FFFFFFFu, 128u | 0x80000000u,
                                 129u | 0x80000000u, 301u | 0x80000000u, 1899u | 0x80000000u};

std::unique_ptr<ASIOConnector> g_transport;

// The subscriber's side: target variables and what the callbacks saw.
struct Subscriber
{
    int intValue = 0;
    bool boolValue = false;
    double doubleValue = 0;
    char4 char4Value{{0, 0, 0, 0}};
    std::string stringValue;
    std::vector<float> vectorValue;
    unsigned long calls = 0;
};

// A string frame carries dlc - 4 characters; a vector frame one element with an index
// below 256. Nothing larger can reach a subscriber.
constexpr std::size_t kLongestString = 255 - 4;
constexpr std::size_t kLongestVector = 256;

// An int whose low byte is this makes its callback throw, as a script's callback may:
// run() passes the exception on and delivers the value again next time.
constexpr int kThrowingValue = 0x5A;
struct CallbackError
{
};

void subscribe(Receiver& receiver, Subscriber& subscriber)
{
    Subscriber* s = &subscriber;
    receiver.requestData(kIntId, boost::function<void(int)>([s](int value) {
                             ++s->calls;
                             if ((value & 0xFF) == kThrowingValue)
                                 throw CallbackError();
                         }),
                         &s->intValue);
    receiver.requestData(kFloatId, boost::function<void(float)>([s](float) { ++s->calls; }));
    receiver.requestData(kDoubleId, &s->doubleValue);
    receiver.requestData(kBoolId, boost::function<void(bool)>([s](bool) { ++s->calls; }), &s->boolValue);
    receiver.requestData(kChar4Id, boost::function<void(char4)>([s](char4) { ++s->calls; }), &s->char4Value);
    receiver.requestData(kStringId, boost::function<void(std::string const&)>([s](std::string const& text) {
                             TARVEX_FUZZ_CHECK(text.size() <= kLongestString);
                             ++s->calls;
                         }),
                         &s->stringValue);
    receiver.requestData(kVectorId, boost::function<void(std::vector<float> const&)>([s](std::vector<float> const& v) {
                             TARVEX_FUZZ_CHECK(v.size() <= kLongestVector);
                             ++s->calls;
                         }),
                         &s->vectorValue);
}

// Drains the log. Every line the library writes while frames arrive is checked: none
// may call an identifier of the data range or a service identifier unsupported.
void drainCheckedLog()
{
    static std::string const unsupported = "Received ID (";
    for (LogEntry const& entry : Fuzz::drainLog()) {
        if (entry.message.compare(0, unsupported.size(), unsupported) != 0)
            continue;
        unsigned long const id = std::strtoul(entry.message.c_str() + unsupported.size(), nullptr, 10);
        if ((id >= 301 && id <= 1899) || id == 128 || id == 129) {
            std::fprintf(stderr, "supported identifier reported as unsupported: %s\n", entry.message.c_str());
            std::abort();
        }
    }
}

void putWord(can_t& frame, std::uint32_t word)
{
    frame.msg.aero.data = canAS_Data_t::fromUnsignedInt(word);
}

// One frame: 16 bytes from the input, then bent into a kind that the bus connector
// handles by the shape byte, so that the fuzzer reaches each handler without guessing
// identifiers, service codes or the session uuid. Bits 0-2 choose the kind, the upper
// bits how much of it is made valid.
can_t shapeFrame(Fuzz::Input& input, TarvexBusConnector const& bus)
{
    unsigned char const shape = input.byte();
    can_t frame;
    input.bytes(&frame, sizeof frame);
    auto& aero = frame.msg.aero;
    unsigned char const own = bus.ownNodeId();
    AS_IDwidth const width = (shape & 0x08) != 0 ? BIT29 : BIT11;
    bool const validType = (shape & 0x40) != 0;
    bool const validDlc = (shape & 0x80) != 0;

    switch (shape & 0x07) {
    case 0: // as it came
        break;
    case 1: { // node-service request
        static unsigned char const services[] = {IDS, STS, MIS, MCS, DRS, NCS};
        frame.canId = can_Id_t(SERVICE_REQUEST_ID, width);
        unsigned char const target = (shape >> 4) & 0x03;
        if (target == 0)
            aero.nodeId = TarvexBusConnector::ALL_NODES;
        else if (target == 1)
            aero.nodeId = own;
        if (aero.serviceCode % 8 < 6)
            aero.serviceCode = services[aero.serviceCode % 8];
        if (validType)
            aero.dataType = aero.serviceCode == MCS ? AS_USHORT2
                            : (aero.serviceCode == DRS || aero.serviceCode == NCS) ? AS_ULONG
                                                                                   : AS_NODATA;
        break;
    }
    case 2: { // node-service response
        static unsigned char const services[] = {IDS, MIS, NCS};
        frame.canId = can_Id_t(SERVICE_RESPONSE_ID, width);
        if (aero.serviceCode % 4 < 3)
            aero.serviceCode = services[aero.serviceCode % 4];
        if ((shape & 0x10) != 0)
            aero.nodeId = static_cast<unsigned char>(aero.nodeId % 4); // few nodes, node 1 among them
        if (aero.serviceCode == IDS && validType) {
            aero.dataType = AS_UCHAR4;
            aero.data.bytes[2] = 100; // identifier distribution
            aero.data.bytes[3] = 0;   // header type
        } else if (aero.serviceCode != IDS && validType) {
            aero.dataType = AS_ULONG;
        }
        if (aero.serviceCode == NCS && (shape & 0x20) != 0)
            putWord(frame, bus.sessionUuid()); // our own node-id response
        break;
    }
    case 3: { // data frame for a subscribed identifier
        std::size_t const which = frame.reserved[0] % kTypeCount;
        frame.canId = kIds[which];
        if (validType)
            aero.dataType = kTypes[which];
        if ((shape & 0x10) != 0 && aero.nodeId == own)
            aero.nodeId = static_cast<unsigned char>(own + 1);
        break;
    }
    case 4: { // data frame for any identifier of the data range
        std::uint32_t const word = Test::wordAt(frame, 8);
        frame.canId = can_Id_t(301 + word % (1899 - 301 + 1), width);
        break;
    }
    case 5: // identifiers at and beyond the edges
        frame.canId = can_Id_t::fromWord(kOddIds[aero.serviceCode % (sizeof(kOddIds) / sizeof(kOddIds[0]))]);
        break;
    case 6: // node-id request, possibly carrying our own uuid
        frame.canId = can_Id_t(SERVICE_REQUEST_ID, width);
        aero.nodeId = TarvexBusConnector::ALL_NODES;
        aero.serviceCode = NCS;
        aero.messageCode = 0;
        if (validType)
            aero.dataType = AS_ULONG;
        if ((shape & 0x10) != 0)
            putWord(frame, bus.sessionUuid());
        break;
    case 7: // identification response from the server
        frame.canId = can_Id_t(SERVICE_RESPONSE_ID, width);
        aero.nodeId = kServerNodeId;
        aero.serviceCode = IDS;
        aero.dataType = AS_UCHAR4;
        aero.data.bytes[2] = 100;
        aero.data.bytes[3] = 0;
        break;
    }
    if (validDlc)
        frame.dlc = aero.dataType == AS_UCHAR ? 5 : 8;
    return frame;
}

// Hands `length` bytes to the transport's datagram handling as the receive thread does,
// from a buffer of exactly that size so that ASan sees any read beyond it.
void deliverDatagram(void const* bytes, std::size_t length)
{
    std::unique_ptr<unsigned char[]> datagram(new unsigned char[length == 0 ? 1 : length]);
    if (length != 0)
        std::memcpy(datagram.get(), bytes, length);
    g_transport->receive(datagram.get(), length);
}

// Everything the node sent must be whole frames written by the library's own builders.
void checkSent(Test::RecordingConnector& connector)
{
    for (Test::Bytes const& datagram : connector.datagrams()) {
        TARVEX_FUZZ_CHECK(datagram.size() % sizeof(can_t) == 0);
        for (std::size_t offset = 0; offset < datagram.size(); offset += sizeof(can_t))
            TARVEX_FUZZ_CHECK(datagram[offset + 13] == 0 && datagram[offset + 14] == 0 && datagram[offset + 15] == 0);
    }
    connector.clear();
}

void sendValue(Fuzz::Input& input, Receiver& receiver, Subscriber const& subscriber)
{
    unsigned char const choice = input.byte();
    // Bit 3: an identifier that is not subscribed, which must send nothing.
    can_Id_t const id = (choice & 0x08) != 0 ? can_Id_t(input.u16(), BIT11) : kIds[(choice >> 4) % kTypeCount];
    switch (choice & 0x07) {
    case 0:
        receiver.sendData(id, static_cast<int>(input.u32()));
        break;
    case 1: {
        std::uint32_t const bits = input.u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        receiver.sendData(id, value);
        break;
    }
    case 2: {
        std::uint64_t const bits = (std::uint64_t{input.u32()} << 32) | input.u32();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        receiver.sendData(id, value);
        break;
    }
    case 3:
        receiver.sendData(id, (input.byte() & 1) != 0);
        break;
    case 4: {
        char4 value;
        input.bytes(value.c, sizeof value.c);
        receiver.sendData(id, value);
        break;
    }
    case 5: {
        std::string text(input.byte() % 8, '\0');
        input.bytes(&text[0], text.size());
        try {
            receiver.sendData(id, text); // nothing for an identifier not subscribed
        } catch (std::invalid_argument const&) {
            TARVEX_FUZZ_CHECK(text.size() > 5);
        }
        break;
    }
    case 6: {
        std::vector<float> values(input.byte() % 8);
        for (float& value : values) {
            std::uint32_t const bits = input.u32();
            std::memcpy(&value, &bits, sizeof value);
        }
        receiver.sendData(id, values);
        break;
    }
    case 7:
        // The target variable's value as it stands; a string received from the network
        // may be longer than a frame carries, and is refused then.
        try {
            receiver.sendData(id);
        } catch (std::invalid_argument const&) {
            TARVEX_FUZZ_CHECK(id == kStringId && subscriber.stringValue.size() > 5);
        }
        break;
    }
}

void run(Receiver& receiver, Subscriber const& subscriber, bool flush)
{
    try {
        receiver.run(flush);
    } catch (CallbackError const&) {
        // The target is written before the callback is called.
        TARVEX_FUZZ_CHECK((subscriber.intValue & 0xFF) == kThrowingValue);
    }
}

// The queries of the native interface, on every subscribed identifier.
void inspectAll(Receiver& receiver, TarvexBusConnector& bus)
{
    for (can_Id_t const& id : kIds) {
        bool const found = receiver.inspect(id, [](TypelessDataReference const& reference) {
            TARVEX_FUZZ_CHECK(!reference.isSelfPublished());
            static_cast<void>(reference.hasChanged());
        });
        TARVEX_FUZZ_CHECK(found && receiver.get(id) != nullptr);
    }
    TARVEX_FUZZ_CHECK(receiver.get(can_Id_t(301, BIT29)) == nullptr);
    for (unsigned char node : {kServerNodeId, kSomeNodeId, bus.ownNodeId()})
        static_cast<void>(bus.isClientActive(node) || bus.isModuleActive(node, 3));
}

unsigned char initialNodeId(Fuzz::Input& input)
{
    unsigned char const choice = input.byte() & 0x03;
    unsigned char const given = input.byte();
    switch (choice) {
    case 0:
        return NO_NODE_ID;
    case 1:
        return kServerNodeId;
    case 2:
        return kSomeNodeId;
    default:
        return given;
    }
}

void runInput(Fuzz::Input& input)
{
    unsigned char const nodeId = initialNodeId(input);
    unsigned char const minConfigRevision = input.byte();

    auto* connector = new Test::RecordingConnector();
    Receiver receiver(minConfigRevision, connector, nodeId);
    TarvexBusConnector& bus = receiver.impl()->busConnector();

    // Runs are counted across the process; start every input at the same place of the
    // housekeeping period, before anything is registered.
    do
        receiver.run(false);
    while (Receiver::runCount() % Receiver::HOUSEKEEPING_PERIOD != 0);

    Subscriber subscriber;
    subscribe(receiver, subscriber);
    checkSent(*connector);

    // The transport hands its datagrams to this Receiver's bus connector from now on.
    g_transport->setListener(&bus);

    std::vector<unsigned char> datagram;
    while (!input.empty()) {
        unsigned char const op = input.byte();
        switch (op & 0x07) {
        case 0:
        case 1: {
            datagram.resize(input.u16() % (kLongestDatagram + 1));
            datagram.resize(input.bytes(datagram.data(), datagram.size()));
            deliverDatagram(datagram.data(), datagram.size());
            break;
        }
        case 2: {
            std::size_t const count = input.byte() % (kMostFramesPerDatagram + 1);
            std::vector<can_t> frames;
            for (std::size_t i = 0; i < count; ++i)
                frames.push_back(shapeFrame(input, bus));
            deliverDatagram(frames.data(), frames.size() * sizeof(can_t));
            break;
        }
        case 3:
            run(receiver, subscriber, (op & 0x08) != 0);
            TARVEX_FUZZ_CHECK(subscriber.stringValue.size() <= kLongestString);
            TARVEX_FUZZ_CHECK(subscriber.vectorValue.size() <= kLongestVector);
            break;
        case 4: {
            std::time_t const seconds = input.byte();
            Clock::shift((op & 0x08) != 0 ? -seconds : seconds);
            break;
        }
        case 5:
            if ((op & 0x08) == 0)
                bus.doHouseKeeping();
            else
                inspectAll(receiver, bus);
            break;
        case 6: {
            unsigned char const node = input.byte();
            unsigned short const module = input.byte() % 40;
            receiver.requestModule(node, module, input.byte() & 1);
            break;
        }
        case 7:
            sendValue(input, receiver, subscriber);
            break;
        }
        checkSent(*connector);
        drainCheckedLog();
    }

    g_transport->setListener(nullptr);
    run(receiver, subscriber, true);
    checkSent(*connector);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    Fuzz::installRecordingWriter();

    // Re-executes this binary under `unshare -rn` on the first call.
    std::string why;
    if (!Test::enterPrivateNetwork(*argc, *argv, why)) {
        std::fprintf(stderr, "fuzz_datagram: no private network namespace: %s\n", why.c_str());
        std::exit(1);
    }
    try {
        g_transport = std::make_unique<ASIOConnector>(Receiver::MULTICAST_GROUP, kPort, kPort);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "fuzz_datagram: cannot build the transport: %s\n", error.what());
        std::exit(1);
    }
    // Stops its threads before the process goes.
    std::atexit([] { g_transport.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Clock::reset();
    // Node ids handed out by a server start at 31 again for every input.
    TarvexBusConnector::resetNodeIdCounterForTesting();

    Fuzz::Input input(data, size);
    runInput(input);

    Clock::reset();
    drainCheckedLog();
    return 0;
}
