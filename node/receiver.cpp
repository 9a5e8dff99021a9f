/*
 * Forwards every operation of the node to a ReceiverImpl that is published through an atomic
 * pointer. The constructors build the implementation completely before storing it with release
 * order. The destructor swaps in null before deleting it. The transport's receive thread, which
 * may call incomingData or changeNodeId during either, therefore sees null or a finished object.
 * The typed subscription and send overloads only pick the template instance, and a process-wide
 * counter of run() calls chooses which pass does housekeeping.
 */
#include "node/receiver.h"

#include <memory>

#include "node/receiverimpl.h"

namespace Zelk {

namespace {

// run() calls of all Receivers of the process together.
std::atomic<unsigned long> s_runCounter{0};

} // namespace

// If ReceiverImpl's constructor throws, m_impl stays null and the exception leaves this
// constructor with nothing to release.
Receiver::Receiver(unsigned char minConfigRevision, unsigned char initialNodeId,
                   std::string const& multicastAddress)
    : m_impl(nullptr)
{
    auto impl = std::make_unique<ReceiverImpl>(this, minConfigRevision, initialNodeId, multicastAddress);
    // Pairs with the acquire load in impl(): a thread that reads the pointer also sees everything
    // the implementation's constructor wrote.
    m_impl.store(impl.release(), std::memory_order_release);
}

Receiver::Receiver(unsigned char minConfigRevision, NetworkConnector<can_t>* connector,
                   unsigned char initialNodeId)
    : m_impl(nullptr)
{
    // Owned from here on, also if allocating the implementation fails.
    std::unique_ptr<NetworkConnector<can_t>> owned(connector);
    // Since C++17 the allocation runs before the arguments are evaluated, so when it fails the
    // connector is still in `owned` and gets deleted; only after release() is it handed to the
    // implementation's constructor.
    std::unique_ptr<ReceiverImpl> impl(new ReceiverImpl(this, minConfigRevision, owned.release(), initialNodeId));
    m_impl.store(impl.release(), std::memory_order_release);
}

// The implementation is deleted when the local unique_ptr goes out of scope at the end of the
// body.
Receiver::~Receiver()
{
    // Frames that arrive from now on find no implementation; one already inside it
    // finishes before the implementation's destructor stops the transport.
    std::unique_ptr<ReceiverImpl> impl(m_impl.exchange(nullptr, std::memory_order_acq_rel));
}

void Receiver::stop()
{
    if (ReceiverImpl* impl = this->impl())
        impl->stop();
}

void Receiver::run(bool flush)
{
    // fetch_add returns the old value, so count is this call's number. The 20th call of the
    // process, on whichever Receiver, gets 20 % 20 == 0 and does housekeeping; calls 1 to 19 do
    // not. Relaxed order suffices because only the number itself is used.
    unsigned long const count = s_runCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ReceiverImpl* impl = this->impl())
        impl->run(count % HOUSEKEEPING_PERIOD == 0, flush);
}

unsigned long Receiver::runCount()
{
    // A relaxed load: a run() that is counting on another thread at the same moment may not be
    // included yet.
    return s_runCounter.load(std::memory_order_relaxed);
}

void Receiver::requestModule(unsigned char node, unsigned short module, unsigned short mode)
{
    // There is no null check here or in get and inspect: these belong to the owner's thread, where
    // the implementation is published before the constructor returns.
    impl()->requestModule(node, module, mode);
}

TypelessDataReference* Receiver::get(can_Id_t id)
{
    return impl()->get(id);
}

bool Receiver::inspect(can_Id_t id, boost::function<void (TypelessDataReference const&)> const& reader) const
{
    return impl()->inspect(id, reader);
}

// ---- Subscriptions ----------------------------------------------------------------

void Receiver::requestData(can_Id_t id, int* target) { impl()->requestData_<int>(id, target); }
void Receiver::requestData(can_Id_t id, float* target) { impl()->requestData_<float>(id, target); }
void Receiver::requestData(can_Id_t id, double* target) { impl()->requestData_<double>(id, target); }
void Receiver::requestData(can_Id_t id, bool* target) { impl()->requestData_<bool>(id, target); }
void Receiver::requestData(can_Id_t id, char4* target) { impl()->requestData_<char4>(id, target); }
void Receiver::requestData(can_Id_t id, std::string* target) { impl()->requestData_<std::string>(id, target); }
void Receiver::requestData(can_Id_t id, std::vector<float>* target)
{
    impl()->requestData_<std::vector<float>>(id, target);
}

void Receiver::requestData(can_Id_t id, boost::function<void (int)> callback)
{
    // A by-value callback is wrapped by ReceiverImpl::byReference; the string and vector callbacks
    // below are moved in unwrapped.
    impl()->requestData_<int>(id, ReceiverImpl::byReference(callback));
}
void Receiver::requestData(can_Id_t id, boost::function<void (float)> callback)
{
    impl()->requestData_<float>(id, ReceiverImpl::byReference(callback));
}
void Receiver::requestData(can_Id_t id, boost::function<void (double)> callback)
{
    impl()->requestData_<double>(id, ReceiverImpl::byReference(callback));
}
void Receiver::requestData(can_Id_t id, boost::function<void (bool)> callback)
{
    impl()->requestData_<bool>(id, ReceiverImpl::byReference(callback));
}
void Receiver::requestData(can_Id_t id, boost::function<void (char4)> callback)
{
    impl()->requestData_<char4>(id, ReceiverImpl::byReference(callback));
}
void Receiver::requestData(can_Id_t id, boost::function<void (std::string const&)> callback)
{
    impl()->requestData_<std::string>(id, std::move(callback));
}
void Receiver::requestData(can_Id_t id, boost::function<void (std::vector<float> const&)> callback)
{
    impl()->requestData_<std::vector<float>>(id, std::move(callback));
}

void Receiver::requestData(can_Id_t id, boost::function<void (int)> callback, int* target)
{
    impl()->requestData_<int>(id, ReceiverImpl::byReference(callback), target);
}
void Receiver::requestData(can_Id_t id, boost::function<void (float)> callback, float* target)
{
    impl()->requestData_<float>(id, ReceiverImpl::byReference(callback), target);
}
void Receiver::requestData(can_Id_t id, boost::function<void (double)> callback, double* target)
{
    impl()->requestData_<double>(id, ReceiverImpl::byReference(callback), target);
}
void Receiver::requestData(can_Id_t id, boost::function<void (bool)> callback, bool* target)
{
    impl()->requestData_<bool>(id, ReceiverImpl::byReference(callback), target);
}
void Receiver::requestData(can_Id_t id, boost::function<void (char4)> callback, char4* target)
{
    impl()->requestData_<char4>(id, ReceiverImpl::byReference(callback), target);
}
void Receiver::requestData(can_Id_t id, boost::function<void (std::string const&)> callback, std::string* target)
{
    impl()->requestData_<std::string>(id, std::move(callback), target);
}
void Receiver::requestData(can_Id_t id, boost::function<void (std::vector<float> const&)> callback,
                           std::vector<float>* target)
{
    impl()->requestData_<std::vector<float>>(id, std::move(callback), target);
}

void Receiver::requestData(can_Id_t id, TypelessDataReference* reference)
{
    // The unique_ptr is built before the call, so the reference is deleted also when the
    // implementation throws or drops it.
    impl()->requestData(id, std::unique_ptr<TypelessDataReference>(reference));
}

// ---- Sends --------------------------------------------------------------------------

void Receiver::sendData(can_Id_t id, int value) { impl()->sendData_<int>(id, value); }
void Receiver::sendData(can_Id_t id, float value) { impl()->sendData_<float>(id, value); }
void Receiver::sendData(can_Id_t id, double value) { impl()->sendData_<double>(id, value); }
void Receiver::sendData(can_Id_t id, bool value) { impl()->sendData_<bool>(id, value); }
void Receiver::sendData(can_Id_t id, char4 value) { impl()->sendData_<char4>(id, value); }
void Receiver::sendData(can_Id_t id, std::string const& value) { impl()->sendData_<std::string>(id, value); }
void Receiver::sendData(can_Id_t id, std::vector<float> const& value)
{
    impl()->sendData_<std::vector<float>>(id, value);
}
void Receiver::sendData(can_Id_t id, char const* value)
{
    // Constructing std::string from a null pointer is undefined, so null sends the empty string.
    impl()->sendData_<std::string>(id, value != nullptr ? std::string(value) : std::string());
}

void Receiver::sendData(can_Id_t id)
{
    impl()->sendData(id);
}

// ---- TarvexDataManager ---------------------------------------------------------------

void Receiver::handleSTS() {}

void Receiver::handleMCS(unsigned short, unsigned short) {}

unsigned int Receiver::handleMIS()
{
    return 0;
}

unsigned int Receiver::handleDRS(unsigned int)
{
    return 0;
}

void Receiver::incomingData(can_t const& frame)
{
    // Null while the constructor has not finished or the destructor has begun.
    if (ReceiverImpl* impl = this->impl())
        impl->incomingData(frame);
}

void Receiver::changeNodeId(unsigned char nodeId)
{
    // Checked for null like incomingData, because the receive thread may call this while the
    // constructor or destructor runs.
    if (ReceiverImpl* impl = this->impl())
        impl->changeNodeId(nodeId);
}

} // namespace Zelk
