#include "codec/tarvexmetadata.h"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "log/defaultlogger.h"
#include "log/log.h"

namespace Zelk {

namespace {

// The text of a lost-packet notice, composed when the log is drained: a notice posted on
// the receive thread costs no formatting there. `word` is the identifier's word.
void composeLostPackets(std::string& message, std::uint32_t word, std::uint32_t lost)
{
    char digits[std::numeric_limits<std::uint32_t>::digits10 + 1];
    char* const end = std::to_chars(std::begin(digits), std::end(digits), lost).ptr;
    message += "Lost ";
    message.append(digits, static_cast<std::size_t>(end - digits));
    message += " packets on ID ";
    can_Id_t::fromWord(word).appendText(message);
}

} // namespace

TarvexMetadata::TarvexMetadata(can_Id_t id, unsigned char nodeId) : m_nodeId(nodeId), m_id(id), m_messageCode(0)
{
}

unsigned char TarvexMetadata::increaseMessageCode() const
{
    // unsigned char arithmetic wraps modulo 256: 255 is followed by 0.
    m_messageCode = static_cast<unsigned char>(m_messageCode + 1);
    return m_messageCode;
}

template <typename T>
can_t TarvexMetadata::writeFrame(T const& value) const
{
    // Encode with the next code first: a string the encoder refuses must not use up a code.
    can_t const frame = writeToCan(m_id, value, static_cast<unsigned char>(m_messageCode + 1), m_nodeId);
    increaseMessageCode();
    return frame;
}

template can_t TarvexMetadata::writeFrame<int>(int const&) const;
template can_t TarvexMetadata::writeFrame<float>(float const&) const;
template can_t TarvexMetadata::writeFrame<double>(double const&) const;
template can_t TarvexMetadata::writeFrame<bool>(bool const&) const;
template can_t TarvexMetadata::writeFrame<char4>(char4 const&) const;
template can_t TarvexMetadata::writeFrame<std::string>(std::string const&) const;

std::vector<can_t> TarvexMetadata::writeFrames(std::vector<float> const& values) const
{
    // Values reach us unchecked from scripts: refuse them before any code is used up.
    if (values.size() > MAX_VECTOR_LENGTH)
        throw std::invalid_argument("vector of " + std::to_string(values.size())
                                    + " elements does not fit one UDP datagram: send at most "
                                    + std::to_string(MAX_VECTOR_LENGTH) + " elements");
    std::vector<can_t> frames;
    frames.reserve(values.size());
    for (std::size_t position = 0; position < values.size(); ++position) {
        auto const index = static_cast<unsigned char>(position & 0xFFu);
        unsigned char const code = increaseMessageCode();
        frames.push_back(writeToCan(m_id, values[position], index, code, m_nodeId));
    }
    return frames;
}

bool TarvexMetadata::checkMessageCode(unsigned char received) const
{
    unsigned char const expected = increaseMessageCode();
    if (received == expected)
        return true;
    // 8-bit distance, never negative: a repeated code reads as 255 lost.
    unsigned int const lost = static_cast<unsigned char>(received - expected);
    // "Lost <n> packets on ID <id>", an Info line.
    Singleton::postDeferred(L_INFO, &composeLostPackets, m_id.word(), lost);
    // Follow the sender so the next frame of the new sequence is accepted silently.
    m_messageCode = received;
    return false;
}

std::ostream& operator<<(std::ostream& stream, TarvexMetadata const& metadata)
{
    return stream << metadata.id().toString();
}

Log& operator<<(Log& log, TarvexMetadata const& metadata)
{
    return log << metadata.id().toString();
}

} // namespace Zelk
