#include "node/datareference.h"

#include "log/clock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace Zelk {

namespace {

using FloatVector = std::vector<float>;

static_assert(sizeof(char4) == 4, "char4 is four characters");

// The change test of every float and double, received or self-published: an absolute
// difference greater than the type's epsilon (2^-23, 2^-52, the same at every magnitude),
// or a step to or from NaN. NaN after NaN is no change, and neither are infinities of
// one sign. Ordered so that an ordinary value costs one comparison more than the
// epsilon test alone, and only when it brings no change.
template <typename F>
bool floatingChange(F a, F b)
{
    static_assert(std::is_floating_point_v<F>, "floats and doubles only");
    F const difference = std::fabs(a - b);
    if (difference > std::numeric_limits<F>::epsilon())
        return true;
    if (!std::isnan(difference))
        return false;
    // An operand is NaN, or both are infinities of one sign.
    return std::isnan(a) != std::isnan(b);
}

// The four characters as one number, the first character least significant.
std::int32_t char4Number(char4 const& c)
{
    unsigned char bytes[sizeof(char4)];
    std::memcpy(bytes, &c, sizeof bytes);
    std::uint32_t const word = static_cast<std::uint32_t>(bytes[0])
        | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16
        | static_cast<std::uint32_t>(bytes[3]) << 24;
    return static_cast<std::int32_t>(word);
}

// |a - b| > 1, with the difference wrapping in 32 bits.
bool moreThanOneApart(std::int32_t a, std::int32_t b)
{
    auto const d = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    return d > 1 || d < -1;
}

// Decoders; each throws WrongDataTypeError for a frame of another type.
template <typename T> T decode(can_t const& frame);
template <> int decode<int>(can_t const& frame) { return getIntFromCan(frame); }
template <> float decode<float>(can_t const& frame) { return getFloatFromCan(frame); }
template <> double decode<double>(can_t const& frame) { return getDoubleFromCan(frame); }
template <> bool decode<bool>(can_t const& frame) { return getBoolFromCan(frame); }
template <> char4 decode<char4>(can_t const& frame) { return getChar4FromCan(frame); }
template <> std::string decode<std::string>(can_t const& frame) { return getStdStringFromCan(frame); }

// Change test of a received scalar against the previous value.
bool differs(int a, int b) { return a != b; }
bool differs(float a, float b) { return floatingChange(a, b); }
bool differs(double a, double b) { return floatingChange(a, b); }
bool differs(bool a, bool b) { return a != b; }
bool differs(char4 const& a, char4 const& b) { return a != b; }
bool differs(std::string const& a, std::string const& b) { return a != b; }

// Test of a self-published reference: has the target moved away from the last value?
bool targetMoved(int value, int target) { return moreThanOneApart(value, target); }
bool targetMoved(float value, float target) { return floatingChange(value, target); }
bool targetMoved(double value, double target) { return floatingChange(value, target); }
bool targetMoved(bool value, bool target) { return value != target; }
bool targetMoved(char4 const& value, char4 const& target)
{
    return moreThanOneApart(char4Number(value), char4Number(target));
}
bool targetMoved(std::string const& value, std::string const& target) { return value != target; }
bool targetMoved(FloatVector const& value, FloatVector const& target)
{
    // Only the positions that both hold count.
    std::size_t const n = std::min(value.size(), target.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (floatingChange(value[i], target[i]))
            return true;
    }
    return false;
}

} // namespace

template <typename T>
class DataReference<T>::Pending : public TypelessDataReference::PendingValue
{
public:
    Pending(DataReference<T>& owner, T value)
        : m_owner(owner)
        , m_value(std::move(value))
    {
    }

    void deliver() override { m_owner.deliver(m_value); }
    void restore() override { m_owner.markChanged(); }

private:
    DataReference<T>& m_owner;
    T m_value;
};

template <typename T>
DataReference<T>::DataReference(bool selfPublished, T* target)
    : DataReference(selfPublished, Callback(), target)
{
}

template <typename T>
DataReference<T>::DataReference(bool selfPublished, Callback callback)
    : DataReference(selfPublished, std::move(callback), nullptr)
{
}

template <typename T>
DataReference<T>::DataReference(bool selfPublished, Callback callback, T* target)
    : m_value()
    , m_previousValue()
    , m_target(target)
    , m_callback(std::move(callback))
    , m_requestSent(false)
    , m_changed(false)
    , m_selfPublished(selfPublished)
    , m_lastActivity(0)
    , m_delivery()
{
    init();
}

template <typename T>
void DataReference<T>::init()
{
    m_requestSent = false;
    m_changed = false;
    m_lastActivity = Clock::now();
    if (m_target)
        *m_target = T();
    if (m_callback)
        m_callback(T());
}

template <typename T>
void DataReference<T>::deliver(T const& value) const
{
    if (m_target)
        *m_target = value;
    if (m_callback)
        m_callback(value);
}

template <typename T>
void DataReference<T>::update()
{
    std::unique_ptr<PendingValue> pending = takePendingValue();
    if (!pending)
        return;
    try {
        pending->deliver();
    } catch (...) {
        pending->restore();
        throw;
    }
}

template <typename T>
std::unique_ptr<TypelessDataReference::PendingValue> DataReference<T>::takePendingValue()
{
    if (!m_changed)
        return nullptr;
    auto pending = std::make_unique<Pending>(*this, m_value);
    m_changed = false;
    return pending;
}

template <typename T>
void DataReference<T>::markChanged()
{
    m_changed = true;
}

template <typename T>
bool DataReference<T>::takeDelivery()
{
    if (!m_changed)
        return false;
    m_delivery = m_value; // may throw for a string or vector: the change stays pending
    m_changed = false;
    return true;
}

template <typename T>
void DataReference<T>::deliverTaken()
{
    deliver(m_delivery);
}

template <typename T>
void DataReference<T>::received()
{
    // A vector is compared element by element as frames arrive; its previous value
    // is never read, so it is not copied on every frame.
    if constexpr (!std::is_same_v<T, FloatVector>)
        m_previousValue = m_value;
    m_lastActivity = Clock::now();
}

template <typename T>
bool DataReference<T>::checkMessageCode(TarvexMetadata const& key, unsigned char messageCode)
{
    return key.checkMessageCode(messageCode);
}

template <typename T>
void DataReference<T>::readFromCan(TarvexMetadata const& key, can_t const& frame)
{
    if constexpr (std::is_same_v<T, FloatVector>) {
        float element;
        unsigned char index;
        try {
            element = getFloatFromCan(frame);
            index = getIndexFromCan(frame);
        } catch (WrongDataTypeError const&) {
            return; // logged by the decoder; the frame is not ours
        }
        received();
        checkMessageCode(key, frame.msg.aero.messageCode); // a gap is logged, the value taken
        if (index < m_value.size()) {
            if (floatingChange(m_value[index], element)) {
                m_value[index] = element;
                m_changed = true;
            }
        } else {
            m_value.resize(static_cast<std::size_t>(index) + 1, 0.0f);
            m_value[index] = element;
            m_changed = true;
        }
    } else {
        T value;
        try {
            value = decode<T>(frame);
        } catch (WrongDataTypeError const&) {
            return; // logged by the decoder; the frame is not ours
        }
        received();
        checkMessageCode(key, frame.msg.aero.messageCode); // a gap is logged, the value taken
        m_value = std::move(value);
        if (differs(m_value, m_previousValue))
            m_changed = true; // an unchanged frame leaves a pending change pending
    }
}

template <typename T>
std::vector<can_t> DataReference<T>::write(TarvexMetadata const& key)
{
    if (!m_target)
        return {};
    return writeCan(key, *m_target);
}

template <typename T>
std::vector<can_t> DataReference<T>::writeCan(TarvexMetadata const& key, T const& value)
{
    if constexpr (std::is_same_v<T, FloatVector>)
        return key.writeFrames(value);
    else
        return std::vector<can_t>{key.writeFrame(value)};
}

template <typename T>
bool DataReference<T>::needRequest() const
{
    return needRequestAt(Clock::now());
}

template <typename T>
bool DataReference<T>::needRequestAt(std::time_t now) const
{
    if (!m_requestSent)
        return true;
    return now - m_lastActivity > requestInterval;
}

template <typename T>
void DataReference<T>::requested()
{
    requestedAt(Clock::now());
}

template <typename T>
void DataReference<T>::requestedAt(std::time_t now)
{
    m_requestSent = true;
    m_lastActivity = now;
}

template <typename T>
bool DataReference<T>::hasChanged() const
{
    if (!m_selfPublished)
        return m_changed;
    if (!m_target)
        return false; // nothing to compare with
    return targetMoved(m_value, *m_target);
}

template <typename T>
bool DataReference<T>::isSelfPublished() const
{
    return m_selfPublished;
}

template class DataReference<int>;
template class DataReference<float>;
template class DataReference<double>;
template class DataReference<bool>;
template class DataReference<char4>;
template class DataReference<std::string>;
template class DataReference<FloatVector>;

} // namespace Zelk
