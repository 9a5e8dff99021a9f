#pragma once

#include <string>
#include <vector>

#include <boost/python.hpp>

#include "python/endingthread.h"

/**
 * Hands a value of type T to a Python callable: the callback that a data
 * reference holds for a Python subscriber. T is int, float, double, bool,
 * std::string or std::vector<float>.
 *
 * Every touch of the callable (call, copy, release) holds the interpreter
 * lock: it is taken with PyGILState_Ensure and given back on every path when
 * the thread does not hold it, so the functor is safe on any thread; in this
 * module it runs on the script's thread, which holds the lock already.
 *
 * A thread that the interpreter ends during a call (see EndingThread) leaves
 * the functor with the forced unwind and is noted; from then on the functor
 * touches nothing of Python on it, not even to give the lock back.
 *
 * The value reaches Python as: int -> int, float and double -> float (a float
 * widened exactly), bool -> bool, std::string -> str with one character per
 * byte (Latin-1, full length, zero bytes included: no byte sequence can fail
 * to convert), std::vector<float> -> a new vectorFloat holding a copy.
 */
template <typename T>
class func_wrapper_t
{
public:
    /// Holds a counted reference to `callable`; any object is accepted, a
    /// non-callable one fails when it is called. The caller holds the lock.
    explicit func_wrapper_t(boost::python::object const& callable) : m_callable(callable.ptr())
    {
        Py_INCREF(m_callable);
    }

    func_wrapper_t(func_wrapper_t const& other) : m_callable(other.m_callable)
    {
        InterpreterLock lock;
        Py_INCREF(m_callable);
    }

    func_wrapper_t& operator=(func_wrapper_t const& other)
    {
        if (this != &other) {
            InterpreterLock lock;
            PyObject* const old = m_callable;
            Py_INCREF(other.m_callable);
            m_callable = other.m_callable;
            Py_DECREF(old);
        }
        return *this;
    }

    ~func_wrapper_t()
    {
        // A thread the interpreter ends may not touch Python: the reference stays.
        if (EndingThread::current())
            return;
        InterpreterLock lock;
        Py_DECREF(m_callable);
    }

    /**
     * Calls the callable with `value` as its one positional argument and drops
     * whatever it returns. When the conversion or the call fails (not
     * callable, or the callable raised), the Python error stays set and leaves
     * as boost::python::error_already_set, which the binding layer raises
     * again out of the method the script called. The argument is converted
     * from `value` before the call and this functor is not read after it, so
     * neither the Receiver's copy of the value nor the functor need outlive
     * the call.
     */
    void operator()(T const& value) const
    {
        // Runs for every value a pass delivers: plain C API calls, each new
        // reference dropped as soon as it is done with.
        InterpreterLock lock;
        try {
            PyObject* const argument = toPython(value);
            if (argument == nullptr)
                boost::python::throw_error_already_set();
            PyObject* const result = PyObject_CallOneArg(m_callable, argument);
            Py_DECREF(argument);
            if (result == nullptr)
                boost::python::throw_error_already_set();
            Py_DECREF(result);
        } catch (...) {
            // A forced unwind: Python code of the call (or a release it caused) wanted
            // the lock back while the interpreter finalises. Every exception passes on.
            EndingThread::noteIfUnwinding();
            throw;
        }
    }

private:
    // Holds the interpreter lock for one scope: takes it unless the thread holds it
    // already, as a script's thread inside run() or a subscription does. (In a process
    // with sub-interpreters PyGILState_Check always answers yes: there the functor must
    // be called with the lock held.)
    class InterpreterLock
    {
    public:
        InterpreterLock()
        {
            if (PyGILState_Check())
                return;
            try {
                m_state = PyGILState_Ensure();
            } catch (...) {
                EndingThread::noteIfUnwinding(); // the interpreter is finalising
                throw;
            }
            m_taken = true;
        }

        ~InterpreterLock()
        {
            // A thread the interpreter ends has no lock left to give back.
            if (m_taken && !EndingThread::current())
                PyGILState_Release(m_state);
        }

        InterpreterLock(InterpreterLock const&) = delete;
        InterpreterLock& operator=(InterpreterLock const&) = delete;

    private:
        bool m_taken = false;
        PyGILState_STATE m_state = PyGILState_LOCKED;
    };

    // New references; null with the Python error set on failure.
    static PyObject* toPython(int value) { return PyLong_FromLong(value); }
    static PyObject* toPython(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
    static PyObject* toPython(double value) { return PyFloat_FromDouble(value); }
    static PyObject* toPython(bool value) { return PyBool_FromLong(value ? 1 : 0); }
    static PyObject* toPython(std::string const& value)
    {
        return PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
    }
    static PyObject* toPython(std::vector<float> const& value)
    {
        // The registered vectorFloat class's own conversion: a new object holding a copy.
        return boost::python::converter::registered<std::vector<float>>::converters.to_python(&value);
    }

    PyObject* m_callable; // owned reference; every touch under the lock
};
