// A small simulator: joins the network as node 1 (the server, which also hands
// node ids to nodes that start without one) and publishes a few changing values
// of every kind twice a second: attitude and airspeed (float), engine N1 per
// engine (vector), a radio frequency (int), a light switch (bool) and the
// tuned NAV1 station (string).
//
//   publish_values [seconds]     runs for `seconds` (default 30), then exits 0
//
// Run print_values.py next to it to watch the values arrive.

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "node/receiver.h"
#include "codec/identifierconstants.h"

namespace {

namespace Ids = Zelk::Ids;

constexpr unsigned char minConfigRevision = 1;
constexpr unsigned char serverNodeId = 1;
constexpr int defaultSeconds = 30;
constexpr auto runPeriod = std::chrono::milliseconds(10);
constexpr auto publishPeriod = std::chrono::milliseconds(500);
char const* const stations[] = {"EDDF", "KSFO", "LOWW", "RJTT", "YSSY"};

std::atomic<bool> stopRequested{false};

extern "C" void requestStop(int)
{
    stopRequested = true;
}

// The values of one moment of a calm flight, `t` seconds after the start.
struct Flight
{
    float pitchDeg = 0.0f;
    float bankDeg = 0.0f;
    float iasMs = 0.0f;
    std::vector<float> n1Percent;
    int com1Khz = 0;
    bool beacon = false;
    std::string nav1Station;

    explicit Flight(double t)
        : pitchDeg(static_cast<float>(2.5 + 3.0 * std::sin(t / 4.0))),
          bankDeg(static_cast<float>(15.0 * std::sin(t / 6.0))),
          iasMs(static_cast<float>(70.0 + 5.0 * std::sin(t / 10.0))),
          n1Percent{static_cast<float>(85.0 + 2.0 * std::sin(t / 3.0)),
                    static_cast<float>(85.5 + 2.0 * std::cos(t / 3.0))},
          com1Khz(118000 + 25 * (static_cast<int>(t) % 40)),
          beacon(static_cast<int>(t) % 2 == 0),
          nav1Station(stations[static_cast<int>(t / 4.0) % 5])
    {
    }
};

int parseSeconds(int argc, char** argv)
{
    if (argc < 2)
        return defaultSeconds;
    char* end = nullptr;
    long const seconds = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || seconds <= 0 || seconds > 24 * 3600) {
        std::cerr << "usage: " << argv[0] << " [seconds]   (1 to 86400, default " << defaultSeconds << ")\n";
        std::exit(2);
    }
    return static_cast<int>(seconds);
}

} // namespace

int main(int argc, char** argv)
{
    int const seconds = parseSeconds(argc, argv);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    try {
        Zelk::Receiver node(minConfigRevision, serverNodeId);

        // A value can only be published for an identifier the node subscribed to;
        // these variables hold what other nodes might publish for them.
        float pitch = 0, bank = 0, ias = 0;
        std::vector<float> n1;
        int com1 = 0;
        bool beacon = false;
        std::string nav1;
        node.requestData(Ids::PITCH_DEG::Id(), &pitch);
        node.requestData(Ids::BANK_DEG::Id(), &bank);
        node.requestData(Ids::IAS_M_S::Id(), &ias);
        node.requestData(Ids::ENG_N1_PERCENT::Id(), &n1);
        node.requestData(Ids::COM1_FREQ_KHZ::Id(), &com1);
        node.requestData(Ids::LIGHT_BEACON_SWITCH::Id(), &beacon);
        node.requestData(Ids::NAV1_TUNED_ID::Id(), &nav1);

        std::cout << "publish_values: node 1 publishing for " << seconds << " s" << std::endl;
        auto const start = std::chrono::steady_clock::now();
        auto const end = start + std::chrono::seconds(seconds);
        auto nextPublish = start;
        while (!stopRequested && std::chrono::steady_clock::now() < end) {
            auto const now = std::chrono::steady_clock::now();
            if (now >= nextPublish) {
                Flight const flight(std::chrono::duration<double>(now - start).count());
                node.sendData(Ids::PITCH_DEG::Id(), flight.pitchDeg);
                node.sendData(Ids::BANK_DEG::Id(), flight.bankDeg);
                node.sendData(Ids::IAS_M_S::Id(), flight.iasMs);
                node.sendData(Ids::ENG_N1_PERCENT::Id(), flight.n1Percent);
                node.sendData(Ids::COM1_FREQ_KHZ::Id(), flight.com1Khz);
                node.sendData(Ids::LIGHT_BEACON_SWITCH::Id(), flight.beacon);
                node.sendData(Ids::NAV1_TUNED_ID::Id(), flight.nav1Station);
                nextPublish += publishPeriod;
            }
            node.run(true);
            std::this_thread::sleep_for(runPeriod);
        }
        node.run(true);
    } catch (std::exception const& e) {
        std::cerr << "publish_values: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "publish_values: done" << std::endl;
    return 0;
}
