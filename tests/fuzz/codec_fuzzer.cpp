// Fuzz target "codec": every 16 bytes of the input are one frame record (a short tail
// is zero-padded), handed to the decoders (every decoder that accepts its data type,
// plus the one whose turn byte 14 names), re-encoded where a value came out, handed to
// the node-service builders, and its message code checked against the identifier's
// metadata. Besides the sanitizers, each result is compared with what the frame's bytes
// say it must be, and each decoder's log output with the one line (or none) it must write.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/tarvexfunctions.h"
#include "codec/tarvexmetadata.h"
#include "log/log.h"
#include "tests/fuzz/fuzzsupport.h"
#include "tests/support/framebytes.h"

using namespace Zelk;
using Zelk::Test::wordAt;

namespace {

constexpr std::size_t kFrameSize = sizeof(can_t);
// Longest text the chunk decoder can make: chunk 255 ends at character 1024.
constexpr std::size_t kLongestChunkText = 4 * 256;

// The entries of the last drain, for the checks of what was logged.
std::vector<LogEntry> g_logged;

// Each decoder has a turn number. A decoder meets every frame of its own type, but only
// one decoder per frame (the one whose turn byte 14 names) takes the wrong-type path:
// its throw is costly under ASan and the same for every decoder.
enum Turn { kFloat, kDouble, kIndex, kInt, kUnsigned, kBool, kFirstShort, kSecondShort, kChar4, kUChar,
            kString, kChunk, kTurnCount };
int g_wrongTypeTurn = 0;

bool takesWrongType(Turn turn)
{
    return turn == g_wrongTypeTurn;
}

// Drains the log and returns how many entries it held.
std::size_t logged()
{
    g_logged = Fuzz::drainLog();
    return g_logged.size();
}

void expectWrongTypeLine(can_t const& frame, std::string const& expected)
{
    TARVEX_FUZZ_CHECK(logged() == 1);
    LogEntry const& entry = g_logged.back();
    TARVEX_FUZZ_CHECK(entry.severity == L_ERROR);
    TARVEX_FUZZ_CHECK(entry.message == "Expected data type " + expected + ", but got " +
                                           std::to_string(frame.msg.aero.dataType) + " on ID " +
                                           frame.canId.toString() + ", ignoring.");
}

// Runs `decode` on the frame. With the accepted type it must return silently and the
// result is checked by `check`; with any other it must log one Error line and throw
// WrongDataTypeError.
template <typename Decode, typename Check>
void decodeTyped(can_t const& frame, Turn turn, AS_Type accepted, Decode decode, Check check)
{
    bool const acceptedType = frame.msg.aero.dataType == accepted;
    if (!acceptedType && !takesWrongType(turn))
        return;
    try {
        auto const value = decode(frame);
        TARVEX_FUZZ_CHECK(acceptedType);
        TARVEX_FUZZ_CHECK(logged() == 0);
        check(value);
    } catch (WrongDataTypeError const& error) {
        TARVEX_FUZZ_CHECK(!acceptedType);
        TARVEX_FUZZ_CHECK(std::string(error.what()).empty());
        expectWrongTypeLine(frame, std::to_string(static_cast<int>(accepted)));
    }
}

// Bytes 0-11 of two frames (identifier and message bytes) are equal.
bool sameMessage(can_t const& a, can_t const& b)
{
    return std::memcmp(&a, &b, 12) == 0;
}

// What every encoder and builder must produce besides the payload.
void checkWritten(can_t const& written, unsigned char dlc)
{
    TARVEX_FUZZ_CHECK(written.dlc == dlc);
    TARVEX_FUZZ_CHECK(written.reserved[0] == 0 && written.reserved[1] == 0 && written.reserved[2] == 0);
}

void checkIdentifier(can_t const& frame)
{
    can_Id_t const id = frame.canId;
    std::uint32_t const word = wordAt(frame, 0);
    TARVEX_FUZZ_CHECK(id.id() == (word & 0x7FFFFFFFu));
    TARVEX_FUZZ_CHECK(id.idWidth() == ((word & 0x80000000u) != 0 ? BIT29 : BIT11));
    can_Id_t const rebuilt(id.id(), id.idWidth());
    TARVEX_FUZZ_CHECK(std::memcmp(&rebuilt, &id, sizeof id) == 0);
    TARVEX_FUZZ_CHECK(!(id < rebuilt) && !(rebuilt < id));
    TARVEX_FUZZ_CHECK(id.toString() == "(" + std::to_string(id.id()) +
                                           (id.idWidth() == BIT29 ? ", 29bit)" : ", 11bit)"));
}

void decodeNumbers(can_t const& frame)
{
    can_Id_t const id = frame.canId;
    unsigned char const node = frame.msg.aero.nodeId;
    unsigned char const code = frame.msg.aero.messageCode;
    unsigned char const index = frame.msg.aero.serviceCode;
    std::uint32_t const word = wordAt(frame, 8);

    decodeTyped(frame, kFloat, AS_FLOAT, getFloatFromCan, [&](float value) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        TARVEX_FUZZ_CHECK(bits == word);
        can_t const written = writeToCan(id, value, index, code, node);
        checkWritten(written, 8);
        TARVEX_FUZZ_CHECK(sameMessage(written, frame));
    });
    decodeTyped(frame, kDouble, AS_FLOAT, getDoubleFromCan, [&](double value) {
        float single;
        std::memcpy(&single, &word, sizeof single);
        if (std::isnan(single)) {
            TARVEX_FUZZ_CHECK(std::isnan(value));
            return;
        }
        TARVEX_FUZZ_CHECK(value == static_cast<double>(single));
        // A double goes out narrowed to single precision: the same bits again.
        can_t const written = writeToCan(id, value, code, node);
        checkWritten(written, 8);
        TARVEX_FUZZ_CHECK(wordAt(written, 8) == word);
    });
    decodeTyped(frame, kIndex, AS_FLOAT, getIndexFromCan, [&](unsigned char value) { TARVEX_FUZZ_CHECK(value == index); });
    decodeTyped(frame, kInt, AS_LONG, getIntFromCan, [&](int value) {
        TARVEX_FUZZ_CHECK(static_cast<std::uint32_t>(value) == word);
        can_t const written = writeToCan(id, value, index, code, node);
        checkWritten(written, 8);
        TARVEX_FUZZ_CHECK(sameMessage(written, frame));
    });
    decodeTyped(frame, kUnsigned, AS_ULONG, getUnsignedIntFromCan, [&](unsigned int value) {
        TARVEX_FUZZ_CHECK(value == word);
        if (index == DRS) {
            can_t const written = writeDRSNodeServiceRequest(node, value, code, id);
            checkWritten(written, 8);
            TARVEX_FUZZ_CHECK(sameMessage(written, frame));
        }
        if (index == NCS) {
            can_t const request = writeNCSNodeServiceRequest(value, id);
            can_t const response = writeNCSResponse(value, code, id);
            checkWritten(request, 8);
            checkWritten(response, 8);
            TARVEX_FUZZ_CHECK(wordAt(request, 8) == word && wordAt(response, 8) == word);
            TARVEX_FUZZ_CHECK(request.msg.aero.messageCode == 0 && response.msg.aero.messageCode == code);
            TARVEX_FUZZ_CHECK(request.msg.aero.nodeId == 0 && response.msg.aero.nodeId == 0);
        }
    });
    decodeTyped(frame, kBool, AS_UCHAR, getBoolFromCan, [&](bool value) {
        TARVEX_FUZZ_CHECK(value == (frame.msg.aero.data.bytes[0] == 1));
        can_t const written = writeToCan(id, value, code, node);
        checkWritten(written, 5);
        TARVEX_FUZZ_CHECK(written.msg.aero.data.bytes[0] == (value ? 1 : 0));
        TARVEX_FUZZ_CHECK(written.msg.aero.serviceCode == 0 && written.msg.aero.dataType == AS_UCHAR);
    });
    decodeTyped(frame, kFirstShort, AS_USHORT2, getFirstUnsignedShortsFromCan, [&](unsigned short value) {
        TARVEX_FUZZ_CHECK(value == (word >> 16));
    });
    decodeTyped(frame, kSecondShort, AS_USHORT2, getSecondUnsignedShortsFromCan, [&](unsigned short value) {
        TARVEX_FUZZ_CHECK(value == (word & 0xFFFFu));
        if (index == MCS) {
            can_t const written = writeMCSNodeServiceRequest(node, static_cast<unsigned short>(word >> 16), value,
                                                             code, id);
            checkWritten(written, 8);
            TARVEX_FUZZ_CHECK(sameMessage(written, frame));
        }
    });
    decodeTyped(frame, kChar4, AS_CHAR4, getChar4FromCan, [&](char4 value) {
        TARVEX_FUZZ_CHECK(std::memcmp(value.c, frame.msg.aero.data.bytes, 4) == 0);
        TARVEX_FUZZ_CHECK(value.toString().size() == 7);
        can_t const written = writeToCan(id, value, code, node);
        checkWritten(written, 8);
        TARVEX_FUZZ_CHECK(written.msg.aero.serviceCode == 0);
        TARVEX_FUZZ_CHECK(std::memcmp(written.msg.aero.data.bytes, value.c, 4) == 0);
    });
    TARVEX_FUZZ_CHECK(getASDataTypeFromCan(frame) == frame.msg.aero.dataType);
}

void decodeUChar(can_t const& frame, unsigned char position)
{
    unsigned char const type = frame.msg.aero.dataType;
    bool const acceptedType = type == AS_UCHAR || type == AS_UCHAR4;
    if (!acceptedType && !takesWrongType(kUChar))
        return;
    try {
        unsigned char const value = getUCharFromCan(frame, position);
        TARVEX_FUZZ_CHECK(acceptedType);
        TARVEX_FUZZ_CHECK(logged() == 0);
        TARVEX_FUZZ_CHECK(position == 0 || (position < 4 && type == AS_UCHAR4));
        TARVEX_FUZZ_CHECK(value == frame.msg.aero.data.bytes[position]);
    } catch (WrongDataTypeError const&) {
        // Bytes 1-3 of a one-byte frame: the frame's fault, refused as a wrong type.
        bool const oneByteTooFew = type == AS_UCHAR && position > 0 && position < 4;
        TARVEX_FUZZ_CHECK(!acceptedType || oneByteTooFew);
        expectWrongTypeLine(frame, oneByteTooFew ? "16" : "10 or 16");
    } catch (std::out_of_range const&) {
        // Only the caller's own mistake, and silently.
        TARVEX_FUZZ_CHECK(acceptedType);
        TARVEX_FUZZ_CHECK(position >= 4);
        TARVEX_FUZZ_CHECK(logged() == 0);
    }
}

void decodeString(can_t const& frame)
{
    unsigned char const type = frame.msg.aero.dataType;
    unsigned char const dlc = frame.dlc;
    if (type != AS_STRING && dlc != 4 && !takesWrongType(kString))
        return;
    try {
        std::string const text = getStdStringFromCan(frame);
        TARVEX_FUZZ_CHECK(logged() == 0);
        if (type != AS_STRING) {
            TARVEX_FUZZ_CHECK(dlc == 4 && text.empty());
            return;
        }
        if (dlc <= 4) {
            TARVEX_FUZZ_CHECK(text.empty());
            return;
        }
        std::size_t const length = dlc - 4u;
        TARVEX_FUZZ_CHECK(text.size() == length);
        for (std::size_t i = 0; i < length; ++i) {
            char expected = 0;
            if (i < 4)
                expected = static_cast<char>(frame.msg.aero.data.bytes[i]);
            else if (i == 4 && length == 5)
                expected = static_cast<char>(frame.msg.aero.serviceCode);
            TARVEX_FUZZ_CHECK(text[i] == expected);
        }
        if (length <= 5) {
            can_t const written = writeToCan(frame.canId, text, frame.msg.aero.messageCode, frame.msg.aero.nodeId);
            checkWritten(written, dlc);
            TARVEX_FUZZ_CHECK(std::memcmp(written.msg.aero.data.bytes, frame.msg.aero.data.bytes,
                                          length < 4 ? length : 4) == 0);
        } else {
            bool refused = false;
            try {
                writeToCan(frame.canId, text, frame.msg.aero.messageCode, frame.msg.aero.nodeId);
            } catch (std::invalid_argument const&) {
                refused = true;
            }
            TARVEX_FUZZ_CHECK(refused);
        }
    } catch (WrongDataTypeError const&) {
        // An AS_STRING frame without a valid length may be refused as malformed.
        if (type == AS_STRING) {
            TARVEX_FUZZ_CHECK(dlc < 4);
            logged();
            return;
        }
        TARVEX_FUZZ_CHECK(dlc != 4);
        expectWrongTypeLine(frame, "100");
    }
}

void decodeChunk(can_t const& frame, std::string& text)
{
    std::string const before = text;
    std::size_t const offset = 4u * frame.msg.aero.serviceCode;
    if (frame.msg.aero.dataType != AS_ACHAR4 && !takesWrongType(kChunk))
        return;
    try {
        getStdStringChunkFromCan(frame, text);
        TARVEX_FUZZ_CHECK(frame.msg.aero.dataType == AS_ACHAR4);
        TARVEX_FUZZ_CHECK(logged() == 0);
        TARVEX_FUZZ_CHECK(text.size() == (before.size() > offset + 4 ? before.size() : offset + 4));
        TARVEX_FUZZ_CHECK(text.size() <= kLongestChunkText);
        TARVEX_FUZZ_CHECK(std::memcmp(text.data() + offset, frame.msg.aero.data.bytes, 4) == 0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i >= offset && i < offset + 4)
                continue;
            TARVEX_FUZZ_CHECK(text[i] == (i < before.size() ? before[i] : '\0'));
        }
        std::string const chunk(reinterpret_cast<char const*>(frame.msg.aero.data.bytes), 4);
        can_t const written = writeToCan(frame.canId, chunk, frame.msg.aero.serviceCode,
                                         frame.msg.aero.messageCode, frame.msg.aero.nodeId);
        checkWritten(written, 8);
        TARVEX_FUZZ_CHECK(sameMessage(written, frame));
    } catch (WrongDataTypeError const&) {
        TARVEX_FUZZ_CHECK(frame.msg.aero.dataType != AS_ACHAR4);
        TARVEX_FUZZ_CHECK(text == before);
        expectWrongTypeLine(frame, "25");
    }
}

void buildServiceFrames(can_t const& frame)
{
    auto const& aero = frame.msg.aero;
    AS_Type const type = static_cast<AS_Type>(aero.dataType);
    can_t const request =
        writeNodeServiceRequest(aero.nodeId, aero.serviceCode, type, aero.data, aero.messageCode, frame.canId);
    can_t const response =
        writeNodeServiceResponse(aero.nodeId, aero.serviceCode, type, aero.data, aero.messageCode, frame.canId);
    checkWritten(request, 8);
    TARVEX_FUZZ_CHECK(sameMessage(request, frame));
    TARVEX_FUZZ_CHECK(std::memcmp(&request, &response, sizeof request) == 0);
    can_t const mis = writeMISNodeServiceRequest(aero.nodeId, aero.messageCode, frame.canId);
    checkWritten(mis, 8);
    TARVEX_FUZZ_CHECK(mis.msg.aero.dataType == AS_NODATA && mis.msg.aero.serviceCode == MIS && wordAt(mis, 8) == 0);
}

// One key per identifier word, with the counter the key must hold.
struct Tracked
{
    TarvexMetadata key;
    unsigned char counter;
};

void checkMessageCodes(can_t const& frame, std::map<std::uint32_t, Tracked>& keys, std::set<TarvexMetadata>& ordered)
{
    can_Id_t const id = frame.canId;
    std::uint32_t word;
    std::memcpy(&word, &id, sizeof word);
    auto found = keys.find(word);
    if (found == keys.end())
        found = keys.emplace(word, Tracked{TarvexMetadata(id, frame.msg.aero.nodeId), 0}).first;
    Tracked& tracked = found->second;
    // The same identifier with another node id is the same key.
    ordered.insert(TarvexMetadata(id, frame.msg.aero.messageCode));
    TARVEX_FUZZ_CHECK(ordered.size() == keys.size());

    // Byte 13 (ignored by every reader) steers: send first, change the node id.
    unsigned char const steer = frame.reserved[0];
    if ((steer & 1u) != 0) {
        tracked.counter = static_cast<unsigned char>(tracked.counter + 1);
        TARVEX_FUZZ_CHECK(tracked.key.increaseMessageCode() == tracked.counter);
    }
    if ((steer & 2u) != 0) {
        tracked.key.setNodeId(frame.reserved[1]);
        TARVEX_FUZZ_CHECK(tracked.key.nodeId() == frame.reserved[1]);
    }
    TARVEX_FUZZ_CHECK(tracked.key.id() == id && tracked.key.isId29() == id.idWidth());

    unsigned char const received = frame.msg.aero.messageCode;
    unsigned char const expected = static_cast<unsigned char>(tracked.counter + 1);
    bool const inSequence = tracked.key.checkMessageCode(received);
    TARVEX_FUZZ_CHECK(inSequence == (received == expected));
    if (inSequence) {
        TARVEX_FUZZ_CHECK(logged() == 0);
    } else {
        TARVEX_FUZZ_CHECK(logged() == 1);
        TARVEX_FUZZ_CHECK(g_logged.back().severity == L_INFO);
        unsigned int const lost = static_cast<unsigned char>(received - expected);
        TARVEX_FUZZ_CHECK(g_logged.back().message ==
                          "Lost " + std::to_string(lost) + " packets on ID " + id.toString());
    }
    tracked.counter = received;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::installRecordingWriter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Fuzz::drainLog();

    std::map<std::uint32_t, Tracked> keys;
    std::set<TarvexMetadata> ordered;
    std::string chunkText;
    Fuzz::Input input(data, size);
    while (!input.empty()) {
        // A record of its own on the heap, so that ASan sees any read past its 16 bytes.
        auto frame = std::make_unique<can_t>();
        input.bytes(frame.get(), kFrameSize);

        g_wrongTypeTurn = frame->reserved[1] % kTurnCount;
        checkIdentifier(*frame);
        decodeNumbers(*frame);
        decodeUChar(*frame, frame->reserved[2]);
        decodeString(*frame);
        decodeChunk(*frame, chunkText);
        buildServiceFrames(*frame);
        checkMessageCodes(*frame, keys, ordered);
    }
    Fuzz::drainLog();
    return 0;
}
