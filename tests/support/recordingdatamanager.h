#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "node/tarvexdatamanager.h"
#include "tests/support/recordingconnector.h"

namespace Zelk {
namespace Test {

/**
 * A data manager that records every call made to it, in order, and answers
 * the module-information and data requests with values the test sets.
 * Thread-safe: calls may come from a receive thread while the test reads.
 */
class RecordingDataManager : public TarvexDataManager {
public:
    enum class Kind { STS, MCS, MIS, DRS, IncomingData, ChangeNodeId };

    struct Call {
        Kind kind;
        unsigned short module = 0;   ///< MCS
        unsigned short mode = 0;     ///< MCS
        unsigned int request = 0;    ///< DRS
        can_t frame{};               ///< IncomingData
        unsigned char nodeId = 0;    ///< ChangeNodeId

        /// E.g. "handleSTS()", "handleMCS(3, 1)", "handleMIS()",
        /// "handleDRS(2147483949)", "incomingData(00 00 01 2D ...)", "changeNodeId(42)".
        std::string describe() const
        {
            switch (kind) {
            case Kind::STS: return "handleSTS()";
            case Kind::MCS:
                return "handleMCS(" + std::to_string(module) + ", " + std::to_string(mode) + ")";
            case Kind::MIS: return "handleMIS()";
            case Kind::DRS: return "handleDRS(" + std::to_string(request) + ")";
            case Kind::IncomingData: return "incomingData(" + toHex(frame) + ")";
            case Kind::ChangeNodeId: return "changeNodeId(" + std::to_string(nodeId) + ")";
            }
            return "?";
        }
    };

    /// What handleMIS() and handleDRS() return.
    std::atomic<unsigned int> misResult{0};
    std::atomic<unsigned int> drsResult{0};

    /// Runs after each call was recorded, on the calling thread, without any
    /// lock of this fake held: lets a test call back into its caller.
    /// Set it before frames can arrive.
    std::function<void(Call const&)> onCall;

    void handleSTS() override { record(Call{Kind::STS}); }

    void handleMCS(unsigned short module, unsigned short mode) override
    {
        Call call{Kind::MCS};
        call.module = module;
        call.mode = mode;
        record(call);
    }

    unsigned int handleMIS() override
    {
        record(Call{Kind::MIS});
        return misResult.load();
    }

    unsigned int handleDRS(unsigned int request) override
    {
        Call call{Kind::DRS};
        call.request = request;
        record(call);
        return drsResult.load();
    }

    using TarvexDataManager::incomingData; // a run of frames: one call each, as the interface does

    void incomingData(can_t const& frame) override
    {
        Call call{Kind::IncomingData};
        call.frame = frame;
        record(call);
    }

    void changeNodeId(unsigned char nodeId) override
    {
        Call call{Kind::ChangeNodeId};
        call.nodeId = nodeId;
        record(call);
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    /// Every call so far as its describe() text, oldest first.
    std::vector<std::string> described() const
    {
        std::vector<std::string> texts;
        for (Call const& call : calls())
            texts.push_back(call.describe());
        return texts;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    void record(Call const& call)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
        }
        if (onCall)
            onCall(call);
    }

    // Guards m_calls.
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

} // namespace Test
} // namespace Zelk
