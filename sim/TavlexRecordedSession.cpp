// TavlexRecordedSession.cpp - picks a session out of the UDP datagrams of a capture.
#include "TavlexRecordedSession.h"

#include <arpa/inet.h>

#include "TavlexCaptureFile.h"
#include "TavlexSimAddressText.h"
#include "wire/TavlexPacket.h"

namespace tavlexsim {

bool LoadRecordedSession(const std::string& path, RecordedSession& session, std::string& error)
{
    session = RecordedSession{};
    CaptureContents contents;
    if (ReadCapture(path, contents, error) != CaptureError::None)
        return false;

    // The server is whoever sent the first host information: a datagram whose header checks
    // and whose payload can hold it.
    const CapturedDatagram* hostInfo = nullptr;
    for (const CapturedDatagram& d : contents.datagrams) {
        tavlex::PacketView view;
        if (tavlex::ParseDatagram(d.bytes.data(), d.bytes.size(), view) == tavlex::DatagramCheck::Ok &&
            view.iMessage == tavlex::TVX_HOSTINFO && view.nDataBytes >= tavlex::kHostInfoShortBytes) {
            hostInfo = &d;
            break;
        }
    }
    if (hostInfo == nullptr) {
        error = "holds no host information of a Tavlex server (" + std::to_string(contents.datagrams.size()) +
                " UDP datagrams, " + std::to_string(contents.otherPackets) + " other packets): not a recorded session";
        return false;
    }
    session.serverAddress = hostInfo->sourceAddress;
    session.serverCommandPort = hostInfo->sourcePort;
    {
        tavlex::PacketView view;
        tavlex::ParseDatagram(hostInfo->bytes.data(), hostInfo->bytes.size(), view);
        session.hostInfo.assign(view.payload, view.payload + view.nDataBytes);
        sServerDescription description{};
        tavlex::ReadHostInfo(view.payload, view.nDataBytes, description);
        session.appName = description.hostApp;
        for (int i = 0; i < 4; ++i) {
            session.appVersion[i] = description.hostVersion[i];
            session.protocolVersion[i] = description.protocolVersion[i];
        }
        session.clockFrequency = description.clockFrequency;
        session.longHostInfo = view.nDataBytes == tavlex::kHostInfoLongBytes;
    }
    if (session.protocolVersion[0] == 0) {
        error = "its host information gives no protocol version (major version 0)";
        return false;
    }

    for (const CapturedDatagram& d : contents.datagrams) {
        tavlex::PacketView view;
        if (d.sourceAddress != session.serverAddress ||
            tavlex::ParseDatagram(d.bytes.data(), d.bytes.size(), view) != tavlex::DatagramCheck::Ok) {
            ++session.otherDatagrams;
            continue;
        }
        if (view.iMessage == tavlex::TVX_DESCRIPTIONS && !session.hasDescriptions) {
            session.hasDescriptions = true;
            session.descriptions.assign(view.payload, view.payload + view.nDataBytes);
        } else if (view.iMessage == tavlex::TVX_FRAME && d.sourcePort != session.serverCommandPort) {
            // From the command port a frame answers a frame request; the stream comes from
            // any other port of the server.
            session.frames.push_back(RecordedFrame{d.timeNanoseconds, d.bytes});
        } else {
            ++session.otherDatagrams;
        }
    }
    if (session.frames.empty()) {
        error = "holds no frames streamed by the server at " + AddressText(session.serverAddress) + ":" +
                std::to_string(session.serverCommandPort);
        return false;
    }
    return true;
}

} // namespace tavlexsim
