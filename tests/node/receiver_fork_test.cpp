// Children that fork() makes while the library's threads post, swap and drain log lines
// or hold the server's node-id counter, and forks from a callback, a reader and a handler:
// a child installs a writer of its own, logs, drains, and makes and runs a node of its
// own, without hanging. Runs inside this test binary's private network namespace.

#include "node/receiver.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "codec/tarvexfunctions.h"
#include "log/defaultlogger.h"
#include "log/log.h"
#include "log/neverdestroyed.h"
#include "node/tarvexbusconnector.h"
#include "tests/net/nettestsupport.h"
#include "tests/support/forkedchild.h"
#include "tests/support/recordingconnector.h"
#include "tests/support/recordingdatamanager.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/watchdog.h"

namespace Zelk {
namespace {

using Test::exitedWell;
using Test::forkAndWait;

// Whether a child may start threads (its Receiver's). Not where the kernel hands 32-bit
// programs to qemu-i386: the emulator aborts on a thread that a child of a process with
// threads starts. There the child logs without a Receiver.
bool childMayStartThreads()
{
    if (sizeof(void*) != 4)
        return true;
    std::ifstream handler("/proc/sys/fs/binfmt_misc/qemu-i386");
    std::string state;
    return !(std::getline(handler, state) && state == "enabled");
}

constexpr unsigned char REVISION = 3;
constexpr unsigned char PARENT_ID = 7;
constexpr unsigned char CHILD_ID = 20;
constexpr unsigned char PEER_ID = 9;
can_Id_t const VALUE_ID(1000, BIT11);
can_Id_t const UNSUPPORTED_ID(100, BIT11);

// Exit status of a child: what it got stuck in or found wrong.
enum ChildStatus : int {
    CHILD_OK = 0,
    CHILD_LOST_LINE = 2,
    CHILD_NO_VALUE = 3,
    CHILD_THREW = 4,
};

// Seconds a child may take before SIGALRM ends it as hung.
constexpr unsigned CHILD_LIMIT = 15;

// A writer that only counts what a drain hands it: the parent's writers take lines for
// seconds.
class CountingWriter : public LogWriter
{
public:
    void writeString(LogEntry const&) override { ++written; }
    std::atomic<long> written{0};
};

// Standard output goes to /dev/null while it lives: the default writer prints there.
class QuietStdout
{
public:
    QuietStdout()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        int const null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved;
};

// Sends datagrams to the group, each a value of VALUE_ID after a gap in its message
// codes and a frame of an identifier outside the data range: every one makes a
// receiving node log two lines on its receive thread, one through the datagram's batch
// and one on its own.
class GapSender
{
public:
    GapSender() : m_socket(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        m_group.sin_family = AF_INET;
        m_group.sin_port = htons(50707);
        ::inet_pton(AF_INET, "239.40.41.42", &m_group.sin_addr);
    }
    ~GapSender() { ::close(m_socket); }

    bool valid() const { return m_socket >= 0; }

    void send(int value)
    {
        can_t const frames[2] = {writeToCan(VALUE_ID, value, static_cast<unsigned char>(2 * value), PEER_ID),
                                 writeToCan(UNSUPPORTED_ID, value, 0, PEER_ID)};
        ::sendto(m_socket, frames, sizeof frames, 0, reinterpret_cast<sockaddr const*>(&m_group), sizeof m_group);
    }

    // The value alone, after the same gap: a datagram of one frame, which a node reads on
    // its own.
    void sendValue(int value)
    {
        can_t const frame = writeToCan(VALUE_ID, value, static_cast<unsigned char>(2 * value), PEER_ID);
        ::sendto(m_socket, &frame, sizeof frame, 0, reinterpret_cast<sockaddr const*>(&m_group), sizeof m_group);
    }

    // A node-id request under `uuid`: a server's receive thread takes the node-id counter
    // to answer it.
    void sendIdRequest(unsigned int uuid)
    {
        can_t const request = writeNCSNodeServiceRequest(uuid, can_Id_t(SERVICE_REQUEST_ID, BIT11));
        ::sendto(m_socket, &request, sizeof request, 0, reinterpret_cast<sockaddr const*>(&m_group), sizeof m_group);
    }

    // A request to PARENT_ID to send its state: its handler runs on the receive thread.
    void sendStateRequest()
    {
        can_t const request = writeNodeServiceRequest(PARENT_ID, STS, AS_NODATA, canAS_Data_t{{0, 0, 0, 0}}, PEER_ID,
                                                      can_Id_t(SERVICE_REQUEST_ID, BIT11));
        ::sendto(m_socket, &request, sizeof request, 0, reinterpret_cast<sockaddr const*>(&m_group), sizeof m_group);
    }

private:
    int m_socket;
    sockaddr_in m_group{};
};

// The child's whole life; returns its exit status. `withNode`: it makes and runs a
// Receiver of its own too.
int liveAsChild(bool withNode)
{
    ::alarm(CHILD_LIMIT);
    try {
        Test::RecordingWriter own;
        Singleton::setLogger(&own);
        Log() << Log::Info << "child line" << Log::endl;
        if (own.count(L_INFO, "child line") != 1)
            return CHILD_LOST_LINE;

        // The inherited default writer: posts and drains too.
        Singleton::setLogger(nullptr);
        Log() << Log::Info << "child line on the default" << Log::endl;
        Singleton::getLogger()->writeEntries();
        Singleton::setLogger(&own);
        if (!withNode)
            return CHILD_OK;

        int value = 0;
        {
            Receiver node(REVISION, CHILD_ID);
            node.requestData(VALUE_ID, &value);
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CHILD_LIMIT - 5);
            while (value == 0 && std::chrono::steady_clock::now() < deadline) {
                node.run(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        own.writeEntries();
        Singleton::setLogger(nullptr);
        return value != 0 ? CHILD_OK : CHILD_NO_VALUE;
    } catch (...) {
        return CHILD_THREW;
    }
}

TEST(ReceiverForkTest, ChildForkedWhileThreadsPostSwapAndDrainLogsAndRunsANodeOfItsOwn)
{
    constexpr int MAX_FORKS = 60;
    // Half the test's time-out at most, with the children's time and the set-up.
    constexpr auto FORKING_TIME = std::chrono::seconds(6);
    bool const withNode = childMayStartThreads();
    GapSender sender;
    ASSERT_TRUE(sender.valid());
    auto quiet = std::make_unique<QuietStdout>(); // until the checks: they print there
    CountingWriter first;
    CountingWriter second;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    {
        Receiver parent(REVISION, PARENT_ID);
        parent.requestData(VALUE_ID, boost::function<void (int)>());
        // They run through every fork, however long one takes, until the test stops them.
        auto const loop = [&](auto const& step) {
            return [&, step] {
                for (int i = 1; !stop; ++i)
                    step(i);
            };
        };
        threads.emplace_back(loop([&](int i) {
            sender.send(i);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }));
        threads.emplace_back(loop([](int i) {
            Log() << Log::Info << "parent line " << i << Log::endl;
            // Not faster than the drains: a child drains what the default holds.
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }));
        threads.emplace_back(loop([&](int i) {
            LogWriter* const writers[3] = {&first, &second, nullptr};
            Singleton::setLogger(writers[i % 3]);
        }));
        threads.emplace_back(loop([&](int) {
            first.writeEntries();
            second.writeEntries();
            Singleton::getLogger()->writeEntries();
        }));

        int forks = 0;
        std::vector<int> statuses;
        auto const until = std::chrono::steady_clock::now() + FORKING_TIME;
        for (; forks < MAX_FORKS && std::chrono::steady_clock::now() < until; ++forks) {
            int const status = forkAndWait([withNode] { return liveAsChild(withNode); });
            if (status == -1) {
                ADD_FAILURE() << "fork or waitpid failed";
                break;
            }
            statuses.push_back(status);
        }
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
        Singleton::setLogger(nullptr);
        Singleton::getLogger()->writeEntries();
        quiet.reset();

        EXPECT_GE(forks, 10);
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            int const status = statuses[i];
            if (WIFSIGNALED(status))
                ADD_FAILURE() << "child " << i << " ended by signal " << WTERMSIG(status)
                              << (WTERMSIG(status) == SIGALRM ? " (hung)" : "");
            else
                EXPECT_EQ(WEXITSTATUS(status), CHILD_OK) << "child " << i;
        }
    }
    EXPECT_GT(first.written + second.written, 0);
}

// Forks a child that logs (without a Receiver) and waits for it.
int forkLoggingChild()
{
    return forkAndWait([] { return liveAsChild(false); });
}

// A node whose handler of state-transmission requests, on the receive thread, forks.
class ForkingNode : public Receiver
{
public:
    ForkingNode() : Receiver(REVISION, PARENT_ID) {}
    ~ForkingNode() override { stop(); }

    void handleSTS() override
    {
        if (handled < FORKS_OF_EACH_KIND) {
            failed += exitedWell(forkLoggingChild()) ? 0 : 1;
            ++handled;
        }
    }

    static constexpr int FORKS_OF_EACH_KIND = 5;
    std::atomic<int> handled{0};
    std::atomic<int> failed{0};
};

// Forks from a callback inside run(), from an inspect() reader, which holds the registry
// lock while datagrams wait for it, and from a handler on the receive thread: the fork
// returns in each, and each child logs.
TEST(ReceiverForkTest, ForkFromACallbackAReaderAndAHandlerReturns)
{
    constexpr int FORKS = ForkingNode::FORKS_OF_EACH_KIND;
    GapSender sender;
    ASSERT_TRUE(sender.valid());
    auto quiet = std::make_unique<QuietStdout>();
    CountingWriter writer;
    Singleton::setLogger(&writer);
    int fromCallbacks = 0;
    int fromReaders = 0;
    int failed = 0;
    {
        ForkingNode node;
        node.requestData(VALUE_ID, boost::function<void (int)>([&](int value) {
            if (value != 0 && fromCallbacks < FORKS) {
                failed += exitedWell(forkLoggingChild()) ? 0 : 1;
                ++fromCallbacks;
            }
        }));
        node.run(true); // the handler is called from the first run() on

        std::atomic<bool> stop{false};
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::thread peer([&] {
            for (int i = 1; !stop; ++i) {
                sender.send(i);
                sender.sendStateRequest();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        while ((fromCallbacks < FORKS || fromReaders < FORKS || node.handled < FORKS) &&
               std::chrono::steady_clock::now() < deadline) {
            node.run(true);
            if (fromReaders < FORKS) {
                node.inspect(VALUE_ID, [&](TypelessDataReference const&) {
                    failed += exitedWell(forkLoggingChild()) ? 0 : 1;
                });
                ++fromReaders;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
        peer.join();
        failed += node.failed;
        EXPECT_EQ(node.handled, FORKS);
    }
    Singleton::setLogger(nullptr);
    Singleton::getLogger()->writeEntries();
    quiet.reset();
    EXPECT_EQ(fromCallbacks, FORKS);
    EXPECT_EQ(fromReaders, FORKS);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(writer.written, 0);
}

// A child forked while another thread holds the server's node-id counter (the reset
// for tests takes its lock as an assignment does) makes a server of its own, which
// answers a node-id request.
TEST(ReceiverForkTest, ChildForkedWhileTheNodeIdCounterIsHeldAssignsIds)
{
    constexpr int FORKS = 100;
    Zelk::Test::RecordingWriter quiet;
    Singleton::setLogger(&quiet);
    std::atomic<bool> stop{false};
    // Fewer forks where forking is slow (the sanitizers): half the test's time-out at most.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    // Holds the counter through every fork, the last included, however long it takes:
    // a thread that ended but was not joined yet would show in the child as leaked.
    std::thread holder([&] {
        while (!stop)
            TarvexBusConnector::resetNodeIdCounterForTesting();
    });
    int forks = 0;
    int failed = 0;
    for (; forks < FORKS && std::chrono::steady_clock::now() < deadline; ++forks) {
        int const status = forkAndWait([] {
            ::alarm(CHILD_LIMIT);
            Zelk::Test::RecordingDataManager data;
            Zelk::Test::RecordingConnector connector;
            TarvexBusConnector server(&data, &connector, 1, REVISION);
            connector.clear();
            connector.deliver(writeNCSNodeServiceRequest(0x01020304u, can_Id_t(SERVICE_REQUEST_ID, BIT11)));
            return connector.datagrams().size() == 1 ? CHILD_OK : CHILD_NO_VALUE;
        });
        if (status == -1) {
            ADD_FAILURE() << "fork or waitpid failed";
            break;
        }
        failed += exitedWell(status) ? 0 : 1;
    }
    stop = true;
    holder.join();
    Singleton::setLogger(nullptr);
    TarvexBusConnector::resetNodeIdCounterForTesting();
    EXPECT_GE(forks, 10);
    EXPECT_EQ(failed, 0);
}

// ---- The program's own fork handlers that run a node ----------------------------------

// Registered before the library's, by a constructor that runs before the library's static
// initialisers: the prepare step runs after the library's, the parent step before it, so
// both run while the library holds its locks across the fork. Each subscribes, sends and
// makes a housekeeping period of passes on the node it is armed with, after a pause in
// which that node's receive thread meets the held log queue with whatever it holds then.
enum EarlyStep { EARLY_PREPARE, EARLY_PARENT };
std::atomic<Receiver*> g_runInStep[2] = {};
std::atomic<unsigned long> g_passesInSteps{0};

void runArmedNode(EarlyStep step)
{
    if (Receiver* const node = g_runInStep[step].load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        node->requestData(VALUE_ID, static_cast<int*>(nullptr)); // refused, but requests
        node->sendData(VALUE_ID, 7);
        for (unsigned long i = 0; i < Receiver::HOUSEKEEPING_PERIOD; ++i) {
            node->run(true);
            ++g_passesInSteps;
        }
    }
}

__attribute__((constructor(101))) void registerEarlyForkHandlers()
{
    ::pthread_atfork([] { runArmedNode(EARLY_PREPARE); }, [] { runArmedNode(EARLY_PARENT); }, nullptr);
}

// Derived from Receiver with nothing overridden: its receive thread hands it a datagram's
// data frames one by one, through incomingData(frame).
class DerivedNode : public Receiver
{
public:
    explicit DerivedNode(unsigned char nodeId) : Receiver(REVISION, nodeId) {}
    ~DerivedNode() override { stop(); }
};

enum class NodeKind { PLAIN, DERIVED, SERVER };

struct EarlyRunCase
{
    NodeKind kind;
    EarlyStep step;
    char const* name;
};

void PrintTo(EarlyRunCase const& run, std::ostream* out)
{
    *out << run.name;
}

class EarlyForkHandlerRunTest : public ::testing::TestWithParam<EarlyRunCase>
{
};

// A program's own fork handler that runs while the library holds its locks subscribes,
// sends and calls run() on a node that the forking thread runs, while datagrams arrive:
// values after a gap in their message codes, alone and with another frame, whose "Lost n
// packets" line the receive thread logs as it reads them, or, to a server, node-id
// requests, each of which takes the node-id counter. Every fork returns, with the
// handler's passes.
TEST_P(EarlyForkHandlerRunTest, RunFromTheHandlerReturns)
{
    constexpr int FORKS = 10;
    EarlyRunCase const& run = GetParam();
    GapSender sender;
    ASSERT_TRUE(sender.valid());
    CountingWriter writer;
    Singleton::setLogger(&writer);
    std::unique_ptr<Receiver> node;
    if (run.kind == NodeKind::DERIVED)
        node = std::make_unique<DerivedNode>(PARENT_ID);
    else
        node = std::make_unique<Receiver>(
            REVISION, run.kind == NodeKind::SERVER ? TarvexBusConnector::SERVER_NODE_ID : PARENT_ID);
    std::atomic<int> values{0};
    node->requestData(VALUE_ID, boost::function<void (int)>([&](int) { ++values; }));
    node->run(true); // from here on the receive thread calls a derived node's operations

    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (unsigned int i = 1; !stop; ++i) {
            if (run.kind == NodeKind::SERVER)
                sender.sendIdRequest(i);
            else if (i % 2 == 0)
                sender.send(static_cast<int>(i));
            else
                sender.sendValue(static_cast<int>(i));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int failed = 0;
    {
        Zelk::Test::Watchdog watchdog("fork() whose handler runs a node", std::chrono::seconds(15));
        g_passesInSteps = 0;
        g_runInStep[run.step] = node.get();
        for (int i = 0; i < FORKS; ++i) {
            failed += exitedWell(forkAndWait([] { return CHILD_OK; })) ? 0 : 1;
            TarvexBusConnector::resetNodeIdCounterForTesting(); // the server never runs out
        }
        g_runInStep[run.step] = nullptr;
    }
    stop = true;
    peer.join();
    node.reset();
    Singleton::setLogger(nullptr);
    TarvexBusConnector::resetNodeIdCounterForTesting();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(g_passesInSteps, FORKS * Receiver::HOUSEKEEPING_PERIOD);
    writer.writeEntries();
    if (run.kind != NodeKind::SERVER) {
        EXPECT_GT(values, 1) << "values arrived, one after the zero of the subscription at least";
        EXPECT_GT(writer.written, 0) << "the receive thread logged";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindAndStep, EarlyForkHandlerRunTest,
    ::testing::Values(EarlyRunCase{NodeKind::PLAIN, EARLY_PREPARE, "PlainInPrepare"},
                      EarlyRunCase{NodeKind::PLAIN, EARLY_PARENT, "PlainInParent"},
                      EarlyRunCase{NodeKind::DERIVED, EARLY_PREPARE, "DerivedInPrepare"},
                      EarlyRunCase{NodeKind::DERIVED, EARLY_PARENT, "DerivedInParent"},
                      EarlyRunCase{NodeKind::SERVER, EARLY_PREPARE, "ServerInPrepare"},
                      EarlyRunCase{NodeKind::SERVER, EARLY_PARENT, "ServerInParent"}),
    [](::testing::TestParamInfo<EarlyRunCase> const& info) { return std::string(info.param.name); });

// ---- Forks and a server while the process exits ---------------------------------------

// Runs its step while the process's statics are destroyed: a global, made before main and
// so destroyed after every static that the library makes while the program runs.
class WhileStaticsAreDestroyed
{
public:
    ~WhileStaticsAreDestroyed()
    {
        if (void (*const step)() = m_step.load())
            step();
    }
    void arm(void (*step)()) { m_step = step; }

private:
    std::atomic<void (*)()> m_step{nullptr};
};

WhileStaticsAreDestroyed g_atExit;

// Forks a child that only exits, and ends this process with CHILD_THREW unless it went well.
void forkOnceOrEnd()
{
    if (!exitedWell(forkAndWait([] { return CHILD_OK; })))
        std::_Exit(CHILD_THREW);
}

// Waits until `done()` holds, for 10 s at most.
template <typename Done>
void waitUntil(Done const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits until `count` has grown by `more`, for 10 s at most.
void waitForMore(std::atomic<int> const& count, int more)
{
    int const until = count + more;
    waitUntil([&] { return count >= until; });
}

// A node made and a fork made: the library's statics and its fork handlers' state exist.
void runANodeAndForkOnce()
{
    Receiver node(REVISION, PARENT_ID);
    forkOnceOrEnd();
}

class ForkAtExitDeathTest : public ::testing::Test
{
protected:
    // A fresh process, whose statics the library has not made yet.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void forkThreeTimes()
{
    for (int i = 0; i < 3; ++i)
        forkOnceOrEnd();
}

// What runs on the thread that ends the process, after main.
enum class ExitStep { GLOBAL_DESTRUCTOR, ATEXIT_HANDLER, QUICK_EXIT_HANDLER };

class ForkWhileExitingDeathTest : public ::testing::TestWithParam<ExitStep>
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A program that spawns helpers from what runs while it exits, on the exiting thread: a
// global's destructor (once the library's statics would have gone), an atexit handler
// and a quick_exit handler.
TEST_P(ForkWhileExitingDeathTest, ForkFromTheExitingThreadExitsWell)
{
    ExitStep const step = GetParam();
    EXPECT_EXIT(
        {
            runANodeAndForkOnce();
            if (step == ExitStep::GLOBAL_DESTRUCTOR) {
                g_atExit.arm(&forkThreeTimes);
                std::exit(0);
            } else if (step == ExitStep::ATEXIT_HANDLER) {
                std::atexit(&forkThreeTimes);
                std::exit(0);
            } else {
                std::at_quick_exit(&forkThreeTimes);
                std::quick_exit(0);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

std::string exitStepName(::testing::TestParamInfo<ExitStep> const& info)
{
    char const* const names[] = {"GlobalDestructor", "AtexitHandler", "QuickExitHandler"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ForkWhileExitingDeathTest,
                         ::testing::Values(ExitStep::GLOBAL_DESTRUCTOR, ExitStep::ATEXIT_HANDLER,
                                           ExitStep::QUICK_EXIT_HANDLER),
                         exitStepName);

std::atomic<int> s_forksAtExit{0};
std::atomic<bool> s_stopForking{false};
std::atomic<bool> s_forkingStopped{false};

// A detached thread forks on while main returns and the statics are destroyed, until the
// last global's destructor has seen three more of its forks and tells it to stop. Not
// later: at the very end of exit the C library drops the fork handlers, and a fork of
// another thread then races with that inside the C library itself.
TEST_F(ForkAtExitDeathTest, ForkFromAThreadWhileMainReturnsExitsWell)
{
    EXPECT_EXIT(
        {
            runANodeAndForkOnce();
            std::thread([] {
                while (!s_stopForking) {
                    forkOnceOrEnd();
                    ++s_forksAtExit;
                }
                s_forkingStopped = true;
            }).detach();
            waitForMore(s_forksAtExit, 1);
            g_atExit.arm([] {
                waitForMore(s_forksAtExit, 3);
                s_stopForking = true;
                waitUntil([] { return s_forkingStopped.load(); });
            });
            std::exit(s_forksAtExit > 0 ? 0 : CHILD_THREW);
        },
        ::testing::ExitedWithCode(0), "");
}

std::atomic<int> s_idsAssigned{0};

// A server node that is never destroyed (as a module-level node in Python) hands out
// node ids on its receive thread while main returns and the statics are destroyed.
TEST_F(ForkAtExitDeathTest, ServerNeverDestroyedAssignsIdsWhileMainReturnsExitsWell)
{
    EXPECT_EXIT(
        {
            static NeverDestroyed<Receiver> server(REVISION, 1);
            std::thread([] {
                testing::Probe peer;
                peer.bind(testing::PORT).join();
                can_Id_t const response(SERVICE_RESPONSE_ID, BIT11);
                auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                for (unsigned uuid = 1; uuid < 5000 && std::chrono::steady_clock::now() < deadline; ++uuid) {
                    peer.sendTo(testing::GROUP, testing::PORT,
                                Zelk::Test::bytesOf(writeNCSNodeServiceRequest(uuid, can_Id_t(SERVICE_REQUEST_ID, BIT11))));
                    Zelk::Test::Bytes datagram;
                    bool answered = false;
                    while (!answered && peer.receive(datagram, std::chrono::milliseconds(500)))
                        for (can_t const& frame : Zelk::Test::framesOf(datagram))
                            answered = answered || (frame.canId == response && frame.msg.aero.serviceCode == NCS &&
                                                    getUnsignedIntFromCan(frame) == uuid);
                    s_idsAssigned += answered ? 1 : 0;
                }
            }).detach();
            waitForMore(s_idsAssigned, 1);
            g_atExit.arm([] { waitForMore(s_idsAssigned, 3); });
            std::exit(s_idsAssigned > 0 ? 0 : CHILD_NO_VALUE);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Zelk
