#pragma once

#include "codec/tarvexfunctions.h"
#include "codec/tarvexmetadata.h"

#include <boost/function.hpp>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace Zelk {

/**
 * One subscribed or published identifier, as the receiver's registry stores it.
 *
 * A reference does not know its identifier: every operation that needs the
 * identifier, its node id or its message-code counter takes the registry key.
 * A reference has no lock of its own; its owner serialises every call (the
 * receive thread decodes, the caller's thread delivers and sends).
 */
class TypelessDataReference
{
public:
    class PendingValue;

    virtual ~TypelessDataReference() {}

    /// Delivers a changed value: the target first, then the callback; does nothing
    /// when no change is pending. A throwing callback leaves the value pending and
    /// the exception passes on.
    virtual void update() = 0;

    /// Accepts one received frame for `key`. A frame of another data type is dropped
    /// (the decoder has logged it) and changes nothing, not even the key's counter.
    virtual void readFromCan(TarvexMetadata const& key, can_t const& frame) = 0;

    /// The frames for the current value of the target variable, numbered with the
    /// key's counter (one code per frame); empty without a target.
    /// Throws std::invalid_argument for a string longer than a frame carries or a
    /// vector longer than a datagram carries; the key's counter is then left as it was.
    virtual std::vector<can_t> write(TarvexMetadata const& key) = 0;

    /// True when a data request for the identifier is due: none was sent yet, or more
    /// than 20 whole seconds passed since the last request or accepted frame.
    virtual bool needRequest() const = 0;

    /// Notes that a data request for the identifier goes out now.
    virtual void requested() = 0;

    /// Subscribed reference: a change waits for delivery. Self-published reference:
    /// the target variable moved away from the last accepted value (false without a
    /// target).
    virtual bool hasChanged() const = 0;

    virtual bool isSelfPublished() const = 0;

    // The two halves of update(), for an owner that delivers outside its lock.

    /// Under the owner's lock: when a change is pending, takes a copy of the value,
    /// clears the pending flag and returns the copy; otherwise returns null.
    /// If the copy cannot be made (std::bad_alloc), the change stays pending.
    /// The result must not outlive this reference.
    virtual std::unique_ptr<PendingValue> takePendingValue() = 0;

    /// Under the owner's lock: marks the reference as holding a changed value again,
    /// so that the next take hands over its value of that time.
    virtual void markChanged() = 0;

    // An owner that reads the clock once for a whole walk over its references hands
    // that reading in. A reference that does not override these reads the clock itself.

    /// needRequest() judged at the reading `now` (Clock::now() of the caller).
    virtual bool needRequestAt(std::time_t now) const
    {
        static_cast<void>(now);
        return needRequest();
    }

    /// requested() at the reading `now` (Clock::now() of the caller).
    virtual void requestedAt(std::time_t now)
    {
        static_cast<void>(now);
        requested();
    }

    // A reference may keep the copy for delivery itself, so that taking a changed value
    // allocates nothing (a string or vector copy reuses its storage). The owner then
    // takes with takeDelivery() and delivers with deliverTaken(); it makes no other
    // takeDelivery() on the reference before that delivery has returned. A reference
    // that does not keep one is taken with takePendingValue().

    /// True when takeDelivery() and deliverTaken() are usable; asked once, when the
    /// reference is registered.
    virtual bool keepsDeliveryCopy() const { return false; }

    /// Under the owner's lock: when a change is pending, copies the value into the
    /// reference's delivery copy, clears the pending flag and returns true; otherwise
    /// returns false. If the copy cannot be made (std::bad_alloc), the change stays
    /// pending.
    virtual bool takeDelivery() { return false; }

    /// Without the owner's lock: delivers the copy that takeDelivery() made, as
    /// PendingValue::deliver() does. When it throws, the owner calls markChanged() under
    /// its lock.
    virtual void deliverTaken() {}
};

/**
 * A changed value taken out of its reference. `deliver()` runs without the owner's
 * lock; when it throws, the owner takes its lock again and calls `restore()` (or the
 * reference's `markChanged()`), so that the value is delivered again later.
 */
class TypelessDataReference::PendingValue
{
public:
    virtual ~PendingValue() {}

    /// Assigns the copy to the target variable, if there is one, then calls the
    /// callback with it, if there is one. Exceptions of the callback pass on.
    virtual void deliver() = 0;

    /// Under the owner's lock: marks the reference that this value came from as
    /// changed again.
    virtual void restore() = 0;
};

/**
 * A data reference for one value type: int, float, double, bool, char4,
 * std::string or std::vector<float> (instantiated for exactly these).
 *
 * Each constructor zeroes the target (when given) and calls the callback (when
 * given) once with T(), on the constructing thread; an exception of the callback
 * leaves the constructor. The target variable is not owned and must outlive the
 * reference; target and callback are fixed for the reference's life.
 */
template <typename T>
class DataReference : public TypelessDataReference
{
public:
    using Callback = boost::function<void (T const&)>;

    DataReference(bool selfPublished, T* target);
    DataReference(bool selfPublished, Callback callback);
    DataReference(bool selfPublished, Callback callback, T* target);

    void update() override;
    void readFromCan(TarvexMetadata const& key, can_t const& frame) override;
    std::vector<can_t> write(TarvexMetadata const& key) override;
    bool needRequest() const override;
    void requested() override;
    bool hasChanged() const override;
    bool isSelfPublished() const override;

    std::unique_ptr<PendingValue> takePendingValue() override;
    void markChanged() override;

    bool needRequestAt(std::time_t now) const override;
    void requestedAt(std::time_t now) override;

    bool keepsDeliveryCopy() const override { return true; }
    bool takeDelivery() override;
    void deliverTaken() override;

    /// Notes a frame that decoded: the value so far becomes the previous one and the
    /// request time-out starts again.
    void received();

    /// The key's message-code check for a received code; logs a gap, never refuses.
    bool checkMessageCode(TarvexMetadata const& key, unsigned char messageCode);

    /// The frames for `value`: one, or one per element of a vector (index modulo 256
    /// in the service-code byte), each numbered by advancing the key's counter.
    /// Throws std::invalid_argument for a string of more than 5 characters or a vector of
    /// more than MAX_VECTOR_LENGTH (4094) elements, leaving the counter as it was.
    std::vector<can_t> writeCan(TarvexMetadata const& key, T const& value);

    /// Seconds without a request or a reception after which the request is repeated.
    static constexpr std::time_t requestInterval = 20;

private:
    class Pending;

    void init();
    void deliver(T const& value) const;

    T m_value;
    T m_previousValue;
    T* m_target;
    Callback m_callback;
    bool m_requestSent;
    bool m_changed;
    bool m_selfPublished;
    std::time_t m_lastActivity; // Clock::now() of construction, last request or reception
    // What takeDelivery() took, kept between passes so that its storage is reused.
    T m_delivery;
};

extern template class DataReference<int>;
extern template class DataReference<float>;
extern template class DataReference<double>;
extern template class DataReference<bool>;
extern template class DataReference<char4>;
extern template class DataReference<std::string>;
extern template class DataReference<std::vector<float>>;

} // namespace Zelk
