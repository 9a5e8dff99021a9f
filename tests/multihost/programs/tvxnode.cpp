// A native node for the multi-host scenarios. It joins the network, optionally publishes
// values of every type, subscribes to them, and prints what it receives:
//
//   tvxnode [--id N] [--rev R] [--seconds S] [--publish] [--subscribe]
//           [--modules MASK] [--want NODE:MODULE:MODE] [--no-flush]
//
// Lines it prints besides the library's log: "GOT <type> <value>", "MCS <module> <mode>",
// "MIS <mask>", "READY", "DONE".
#include "log/defaultlogger.h"
#include "log/logwriter.h"
#include "node/receiver.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

using namespace Zelk;

namespace {

const can_Id_t INT_ID(1000, BIT11);
const can_Id_t FLOAT_ID(311, BIT11);
const can_Id_t DOUBLE_ID(312, BIT29);
const can_Id_t BOOL_ID(1036, BIT11);
const can_Id_t CHAR4_ID(400, BIT11);
const can_Id_t STRING_ID(401, BIT29);
const can_Id_t VECTOR_ID(402, BIT11);

std::mutex g_out;

void say(std::string const& line)
{
    std::lock_guard<std::mutex> lock(g_out);
    std::cout << line << std::endl;
}

template <typename T>
void got(char const* type, T const& value)
{
    std::ostringstream s;
    s << "GOT " << type << ' ' << value;
    say(s.str());
}

// A node that runs modules: records the commands it is sent and reports its mask.
class ModuleNode : public Receiver
{
public:
    ModuleNode(unsigned char rev, unsigned char id, unsigned int mask)
        : Receiver(rev, id), m_mask(mask) {}

    // The overrides run on the transport's thread: stop it before m_mask goes.
    ~ModuleNode() override { stop(); }

    void handleMCS(unsigned short module, unsigned short mode) override
    {
        say("MCS " + std::to_string(module) + " " + std::to_string(mode));
        // Modules 32 and above have no bit in the 32-bit mask, so bit is 0 and the mask stays
        // unchanged. For example, module 3 with mode 1 turns mask 0 into 8, and mode 0 then clears
        // it back to 0.
        unsigned int bit = module < 32 ? (1u << module) : 0u;
        m_mask = mode ? (m_mask | bit) : (m_mask & ~bit);
    }

    unsigned int handleMIS() override
    {
        say("MIS " + std::to_string(m_mask));
        return m_mask;
    }

private:
    std::atomic<unsigned int> m_mask;
};

} // namespace

int main(int argc, char** argv)
{
    // Defaults: id is NO_NODE_ID unless --id is given, rev is 1, and the run lasts 10 seconds.
    int id = NO_NODE_ID, rev = 1, seconds = 10;
    bool publish = false, subscribe = false, modules = false, flush = true;
    unsigned int mask = 0;
    int wantNode = -1, wantModule = 0, wantMode = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // next consumes the following argument and yields an empty string at the end of argv.
        // std::stoi and std::stoul then throw std::invalid_argument, while --want fails its sscanf
        // check.
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--id") id = std::stoi(next());
        else if (a == "--rev") rev = std::stoi(next());
        else if (a == "--seconds") seconds = std::stoi(next());
        else if (a == "--publish") publish = true;
        else if (a == "--subscribe") subscribe = true;
        else if (a == "--no-flush") flush = false;
        else if (a == "--modules") { modules = true; mask = static_cast<unsigned>(std::stoul(next())); }
        else if (a == "--want") {
            // Exits with 2 unless all three numbers parse. For example, "5:3:1" gives node 5,
            // module 3, mode 1.
            if (std::sscanf(next().c_str(), "%d:%d:%d", &wantNode, &wantModule, &wantMode) != 3) return 2;
        } else {
            std::cerr << "unknown argument " << a << std::endl;
            return 2;
        }
    }

    // The base destructor is virtual, as ModuleNode's override shows. Deleting through this
    // pointer therefore runs ModuleNode's stop() before m_mask is destroyed.
    std::unique_ptr<Receiver> node;
    if (modules)
        node.reset(new ModuleNode(static_cast<unsigned char>(rev), static_cast<unsigned char>(id), mask));
    else
        node.reset(new Receiver(static_cast<unsigned char>(rev), static_cast<unsigned char>(id)));

    if (subscribe || publish) {
        // Publishing needs a registration too; the callbacks print what arrives.
        node->requestData(INT_ID, boost::function<void (int)>([](int v) { if (v) got("int", v); }));
        // Like the int callback, each callback drops zero, false or empty values and prints the
        // rest.
        node->requestData(FLOAT_ID, boost::function<void (float)>([](float v) { if (v != 0.0f) got("float", v); }));
        node->requestData(DOUBLE_ID, boost::function<void (double)>([](double v) { if (v != 0.0) got("double", v); }));
        node->requestData(BOOL_ID, boost::function<void (bool)>([](bool v) { if (v) got("bool", v); }));
        node->requestData(CHAR4_ID, boost::function<void (char4)>([](char4 v) {
            // The explicit length 7 keeps the embedded null characters in the comparison string.
            if (v.toString() != std::string("\0:\0:\0:\0", 7)) got("char4", v.toString());
        }));
        node->requestData(STRING_ID, boost::function<void (std::string const&)>([](std::string const& v) {
            if (!v.empty()) got("string", v);
        }));
        node->requestData(VECTOR_ID, boost::function<void (std::vector<float> const&)>([](std::vector<float> const& v) {
            if (!v.empty()) {
                std::ostringstream s;
                for (float f : v) s << f << ',';
                got("vector", s.str());
            }
        }));
    }
    // wantNode stays -1 unless --want parsed, so without it no module is requested.
    if (wantNode >= 0)
        node->requestModule(static_cast<unsigned char>(wantNode), static_cast<unsigned short>(wantModule),
                            static_cast<unsigned short>(wantMode));
    // READY is printed only after every registration and module request has been made.
    say("READY");

    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    // Because nextPublish starts at start, the first batch goes out on the first pass. Each batch
    // then moves it on by 200 ms, so a 10-second run sends about 50 batches, numbered from k = 1.
    auto nextPublish = start;
    int k = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (publish && std::chrono::steady_clock::now() >= nextPublish) {
            ++k;
            node->sendData(INT_ID, k);
            node->sendData(FLOAT_ID, k + 0.5f);
            node->sendData(DOUBLE_ID, k * 0.25);
            // true for odd k only, so a subscriber prints a bool line for every second batch.
            node->sendData(BOOL_ID, k % 2 == 1);
            char4 c;
            char text[5];
            // Taking k modulo 1000 keeps the number to three digits, so the text is exactly four
            // characters plus the null. For k = 7 that gives "c007", and memcpy copies only those
            // four characters.
            std::snprintf(text, sizeof text, "c%03u", static_cast<unsigned>(k) % 1000u);
            std::memcpy(&c, text, 4);
            node->sendData(CHAR4_ID, c);
            node->sendData(STRING_ID, std::string("s") + std::to_string(k % 10000));
            // For k = 1 this sends 1, 2, 3, which the vector callback prints as "1,2,3," with a
            // trailing comma.
            node->sendData(VECTOR_ID, std::vector<float>{float(k), float(k + 1), float(k + 2)});
            nextPublish += std::chrono::milliseconds(200);
        }
        // The loop calls run with the --no-flush choice about every 10 ms until the deadline
        // passes.
        node->run(flush);
        std::cout.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The node is released before the log entries are written and DONE is printed.
    node.reset();
    // With --no-flush the logger's entries are not written here.
    if (flush)
        Singleton::getLogger()->writeEntries();
    say("DONE");
    return 0;
}
