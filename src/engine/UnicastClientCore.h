// UnicastClientCore.h - the unicast client engine.
//
// One UDP socket carries everything: commands, keep-alives and echo requests go out of it to
// the server's command port; replies and the server's stream of frames come back to it. One
// listener thread does the work of the command listener and of the data reader, and tells a
// requested frame (from the server's command port) from a streamed one (from any other port
// of the server's address). A keep-alive thread sends TVX_KEEPALIVE every 250 ms, which keeps
// the server streaming to this client.
//
// Threads: as in ClientCore, except that the frame callback runs on the listener, so while it
// runs no command reply is taken in.
#ifndef TAVLEX_UNICAST_CLIENT_CORE_H
#define TAVLEX_UNICAST_CLIENT_CORE_H

#include <atomic>
#include <string>
#include <thread>

#include "engine/ClientCore.h"

class UnicastClientCore : public ClientCore {
public:
    UnicastClientCore();
    // Runs the unicast Exit (keep-alive thread stopped and joined) before the base goes away.
    ~UnicastClientCore() override;

    // Initialize is the shared sequence: it connects over one socket through the hooks below.
    // The multicast address is ignored; the data port is stored but unused.
    // Stops the keep-alive and round-trip threads, then the rest as ClientCore::Exit does.
    int Exit() override;
    bool Internal_IsMulticast() const override;

protected:
    // The unicast side of the connect sequence: no group; the local address is the first of
    // this machine's host name; one UDP socket whose listener also reads the stream; the
    // keep-alive thread in place of a data reader.
    void TakeGroupAddress(const char* multicastAddress) override;
    bool ChooseLocalAddress(const char* serverAddress) override;
    int InitializeCommandListener() override;
    int StartFramePath() override;
    std::string FramePathText() const override;

    void UnicastHostListenThread_Func();
    void UnicastKeepaliveThread_Func();
    // The unicast engine's hooks into the shared table: a frame from the server's command port
    // fills the command frame and confirms only when it decodes; one from another port of the
    // server's address goes to the frame callback. Unknown identifiers are logged at Info.
    void HandleCommandChannelFrame(const tavlex::PacketView& packet, const sockaddr_in& sender) override;
    void HandleUnknownCommandMessage(const tavlex::PacketView& packet, const sockaddr_in& sender) override;

    Packet mKeepalivePacket; // written only by the keep-alive thread
    std::thread mKeepaliveThread;
    std::atomic<bool> mStopKeepalive{false};
    tavlex::WakeEvent mKeepaliveWake;
};

#endif // TAVLEX_UNICAST_CLIENT_CORE_H
