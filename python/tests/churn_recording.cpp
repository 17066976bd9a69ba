// churn_recording.cpp - rewrites a recording of tavlex-sim so that its frames carry one labeled
// marker, one rigid body or one force plate (a channel of one subframe) each, with a new id in every frame: the session's opening (host
// information, descriptions) stays as recorded, the frames are encoded by the simulator's encoder.
// Usage: churn_recording markers|bodies|plates IN OUT FRAMES
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TavlexCaptureFile.h"
#include "TavlexEncoder.h"
#include "TavlexSimScene.h"

// Copies the datagrams of a capture that are not frames into a new capture, then appends the
// requested number of generated frames, each holding a single item. The input is read whole before
// the output is opened, and its first frame lends the new ones their addresses, ports and start
// time. The exit code is 2 for wrong usage and 1 for a failure to read, encode or write.
int main(int argc, char** argv)
{
    // A wrong argument count gives an empty section, which fails the test below before any other
    // argument is touched.
    const std::string section = argc == 5 ? argv[1] : "";
    if (section != "markers" && section != "bodies" && section != "plates") {
        std::fprintf(stderr, "usage: churn_recording markers|bodies|plates IN OUT FRAMES\n");
        return 2;
    }
    const unsigned long frames = std::strtoul(argv[4], nullptr, 10);
    tavlexsim::CaptureContents contents;
    std::string error;
    if (tavlexsim::ReadCapture(argv[2], contents, error) != tavlexsim::CaptureError::None) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    tavlexsim::CaptureWriter writer;
    if (!writer.Open(argv[3], error)) {
        std::fprintf(stderr, "%s: %s\n", argv[3], error.c_str());
        return 1;
    }
    const tavlexsim::CapturedDatagram* firstFrame = nullptr;
    for (const auto& d : contents.datagrams) {
        // The first two bytes 7 and 0 mark a frame, as in the header written further down. Frames
        // are left out of the copy; the pointer to the first stays valid because contents is not
        // changed afterwards.
        if (d.bytes.size() >= 2 && d.bytes[0] == 7 && d.bytes[1] == 0) {
            firstFrame = firstFrame ? firstFrame : &d;
            continue;
        }
        writer.Write(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort, d.timeNanoseconds,
                     d.bytes.data(), d.bytes.size());
    }
    if (!firstFrame) {
        std::fprintf(stderr, "%s: no frame\n", argv[2]);
        return 1;
    }
    // A 4-byte header and up to 4096 bytes of payload, reused for each frame.
    std::vector<uint8_t> datagram(4 + 4096);
    for (unsigned long i = 0; i < frames; ++i) {
        tavlexsim::SimFrame frame;
        frame.frameNumber = static_cast<int32_t>(i);
        frame.timestamp = static_cast<double>(i) / 240.0;
        // Ids start at 1, so frame 0 carries id 1 and no id repeats within a run.
        const int32_t id = static_cast<int32_t>(i + 1);
        if (section == "markers") {
            tavlexsim::SimLabeledMarker m;
            m.id = id;
            m.x = static_cast<float>(i);
            frame.labeledMarkers.push_back(m);
        } else if (section == "plates") {
            tavlexsim::SimChannelDevice p;
            p.id = id;
            p.channels = {{static_cast<float>(i)}};
            frame.forcePlates.push_back(p);
        } else {
            tavlexsim::SimRigidBody b;
            b.id = id;
            b.x = static_cast<float>(i);
            b.flags = 1;
            frame.rigidBodies.push_back(b);
        }
        const size_t bytes = tavlexsim::EncodeFrameInto(frame, {3, 1}, datagram.data() + 4, datagram.size() - 4);
        datagram[0] = 7;
        datagram[1] = 0;
        // The header holds the payload size without the header itself, low byte first: 300 bytes
        // are written as 44 and 1.
        datagram[2] = static_cast<uint8_t>(bytes & 0xFF);
        datagram[3] = static_cast<uint8_t>(bytes >> 8);
        // A size of 0 counts as a failed encoding and stops before anything is written. The step
        // of 4166667 ns is 1/240 s rounded, matching the timestamps above: frame 240 has timestamp
        // 1.0 and is received 1000000080 ns after frame 0.
        if (bytes == 0 || !writer.Write(firstFrame->sourceAddress, firstFrame->sourcePort,
                                        firstFrame->destinationAddress, firstFrame->destinationPort,
                                        firstFrame->timeNanoseconds + i * 4166667ull, datagram.data(), bytes + 4)) {
            std::fprintf(stderr, "frame %lu not written\n", i);
            return 1;
        }
    }
    return writer.Close() ? 0 : 1;
}
