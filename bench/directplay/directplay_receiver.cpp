// The fake receiver of the tests as a program, for bench/directplay/run.sh: a device of the given
// model announced on a loopback mDNS responder. It fetches what it is told to load, as a receiver
// does, plays in real time, and ends the media as finished once it has played PLAY_SECONDS.
//   directplay_receiver NAME MODEL PLAY_SECONDS
// Prints "discovery 127.0.0.1:PORT" when ready, then "playing EPOCH_SECONDS" when the player first
// plays and "finished" when it ended the media; exits once the sender has gone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"

using namespace std::chrono_literals;
using welmo::fakecast::FakeCastReceiver;
using welmo::fakecast::FakeMdnsResponder;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: directplay_receiver NAME MODEL PLAY_SECONDS\n";
        return 2;
    }
    FakeCastReceiver::Options options;
    options.friendlyName = argv[1];
    options.modelName = argv[2];
    options.playsInRealTime = true;
    options.mediaDuration = std::atof(argv[3]);
    const auto playFor = std::chrono::duration<double>(std::atof(argv[3]));
    FakeCastReceiver receiver(options);
    FakeMdnsResponder responder(FakeMdnsResponder::Options{});
    responder.addDevice(welmo::fakecast::announcementOf(receiver));
    std::cout << "discovery 127.0.0.1:" << responder.port() << std::endl;

    // Bounded: the bench's command ends long before.
    const auto deadline = std::chrono::steady_clock::now() + playFor + 30min;
    std::chrono::steady_clock::time_point playing{};
    bool finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        const auto player = receiver.player();
        if (playing == std::chrono::steady_clock::time_point{} && player.playerState == "PLAYING") {
            playing = std::chrono::steady_clock::now();
            const auto epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
            std::printf("playing %.3f\n", epoch.count());
            std::fflush(stdout);
        }
        if (!finished && playing != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() - playing >= playFor) {
            receiver.setPlayerState("IDLE");
            finished = true;
            std::cout << "finished" << std::endl;
        }
        if (finished && receiver.openConnections() == 0) {
            return 0;
        }
    }
    std::cerr << "directplay_receiver: gave up waiting\n";
    return 1;
}
