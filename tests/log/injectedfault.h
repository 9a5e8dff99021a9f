#pragma once

namespace Zelk {
namespace testing {

// Makes the next allocation (operator new) or the next mutex lock of the calling thread
// fail, as an exhausted heap or a broken lock would: std::bad_alloc, or boost::lock_error
// from a Boost.Thread mutex. Other threads are not touched. The fault is armed for the
// lifetime of the object and fires at most once.
class InjectedFault
{
public:
    enum Kind
    {
        OUT_OF_MEMORY,
        LOCK_FAILURE
    };

    explicit InjectedFault(Kind kind);
    ~InjectedFault(); // disarms a fault that has not fired

    InjectedFault(InjectedFault const&) = delete;
    InjectedFault& operator=(InjectedFault const&) = delete;

    bool fired() const;

private:
    Kind m_kind;
};

} // namespace testing
} // namespace Zelk
