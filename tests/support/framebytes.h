#pragma once

// Frames as the bytes on the wire and as hex text, so that tests spell a frame out once
// and compare it whole, and failures show it readably. Written independently of the
// codec: only the record's size and layout are taken from it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/tarvexfunctions.h"

namespace Zelk {
namespace Test {

using Bytes = std::vector<std::uint8_t>;

/// The 16-byte wire image of a frame.
inline Bytes bytesOf(can_t const& frame)
{
    static_assert(sizeof(can_t) == 16, "a frame is 16 bytes on the wire");
    Bytes bytes(sizeof(can_t));
    std::memcpy(bytes.data(), &frame, sizeof(can_t));
    return bytes;
}

/// The wire image of frames packed back to back, as one datagram carries them.
inline Bytes bytesOf(std::vector<can_t> const& frames)
{
    Bytes bytes(frames.size() * sizeof(can_t));
    if (!frames.empty())
        std::memcpy(bytes.data(), frames.data(), bytes.size());
    return bytes;
}

/// The frame whose wire image is `bytes`: the first 16 of them, zeros for any missing.
inline can_t frameOf(Bytes const& bytes)
{
    can_t frame{};
    std::memcpy(&frame, bytes.data(), bytes.size() < sizeof frame ? bytes.size() : sizeof frame);
    return frame;
}

/// The whole frames packed in `bytes`, in order; a shorter rest is left out.
inline std::vector<can_t> framesOf(Bytes const& bytes)
{
    std::vector<can_t> frames(bytes.size() / sizeof(can_t));
    if (!frames.empty())
        std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(can_t));
    return frames;
}

/// The big-endian 32-bit word at bytes `offset` to `offset` + 3 of a frame's wire image:
/// the identifier word at 0, the payload at 8.
inline std::uint32_t wordAt(can_t const& frame, std::size_t offset)
{
    std::uint8_t bytes[sizeof(can_t)];
    std::memcpy(bytes, &frame, sizeof bytes);
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

/// Bytes as upper-case hex pairs separated by blanks ("00 00 00 80 ...").
inline std::string toHex(Bytes const& bytes)
{
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i != 0)
            text += ' ';
        text += pair;
    }
    return text;
}

inline std::string toHex(can_t const& frame) { return toHex(bytesOf(frame)); }

/// The bytes of a hex text as toHex writes it (blanks are skipped).
inline Bytes fromHex(std::string const& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

} // namespace Test
} // namespace Zelk
