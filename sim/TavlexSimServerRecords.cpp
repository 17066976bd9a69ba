// TavlexSimServerRecords.cpp - what the simulated server records of what it saw and sent (the
// events tests wait for), its figures, and the clients it streams to by unicast.
#include "TavlexSimServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "wire/TavlexPacket.h"
#include "TavlexSimAddressText.h"
#include "TavlexValidationKey.h"
#include "wire/TavlexWire.h"
#include "wire/TeaLite.h"

namespace tavlexsim {

namespace {

using Clock = std::chrono::steady_clock;
// NotePeer keeps a peer list within this bound by dropping the entry heard from longest ago.
constexpr size_t kMaxPeers = 256;

} // namespace

// ---- Records -----------------------------------------------------------------------------------

void SimServer::Record(SimRecord record)
{
    {
        std::lock_guard<std::mutex> lock(mRecordMutex);
        // Counts go up under the same lock as the queue but do not fall when the oldest record is
        // dropped, so after 65537 records without a clear they add up to 65537 while the queue
        // holds 65536.
        ++mCounts[static_cast<size_t>(record.kind)];
        mRecords.push_back(std::move(record));
        if (mRecords.size() > kMaxRecords)
            mRecords.pop_front();
    }
    // Waiters may be waiting for different kinds, so all of them are woken to check their own
    // count.
    mRecordCondition.notify_all();
}

std::vector<SimRecord> SimServer::Records() const
{
    std::lock_guard<std::mutex> lock(mRecordMutex);
    return {mRecords.begin(), mRecords.end()};
}

std::vector<SimRecord> SimServer::Records(SimEvent kind) const
{
    std::lock_guard<std::mutex> lock(mRecordMutex);
    std::vector<SimRecord> out;
    for (const SimRecord& r : mRecords)
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

size_t SimServer::Count(SimEvent kind) const
{
    std::lock_guard<std::mutex> lock(mRecordMutex);
    return mCounts[static_cast<size_t>(kind)];
}

bool SimServer::WaitForCount(SimEvent kind, size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mRecordMutex);
    // The predicate runs before the first sleep, so events counted since the last ClearRecords
    // satisfy the wait at once; on a timeout its final value is returned.
    return mRecordCondition.wait_for(lock, timeout, [&] { return mCounts[static_cast<size_t>(kind)] >= count; });
}

void SimServer::ClearRecords()
{
    std::lock_guard<std::mutex> lock(mRecordMutex);
    mRecords.clear();
    mCounts.fill(0);
}

SimStats SimServer::Stats() const
{
    // Each counter is loaded separately, so figures taken while the threads run may belong to
    // slightly different moments.
    SimStats s;
    s.framesProduced = mFramesProduced;
    s.framesSent = mFramesSent;
    s.framesDropped = mFramesDropped;
    s.framesDelayed = mFramesDelayed;
    s.framesMalformed = mFramesMalformed;
    s.framesFromSecondSource = mFramesFromSecondSource;
    s.datagramsReceived = mDatagramsReceived;
    s.datagramsRefused = mDatagramsRefused;
    s.sendErrors = mSendErrors;
    return s;
}

// Takes no lock: the caller must hold mStateMutex, which guards the peer lists. Address and port
// together identify a peer, so two clients on one host stay separate.
void SimServer::NotePeer(std::vector<Peer>& peers, uint32_t address, uint16_t port, Clock::time_point now)
{
    for (Peer& p : peers) {
        if (p.address == address && p.port == port) {
            p.lastHeard = now;
            return;
        }
    }
    if (peers.size() >= kMaxPeers) {
        peers.erase(std::min_element(peers.begin(), peers.end(),
                                     [](const Peer& a, const Peer& b) { return a.lastHeard < b.lastHeard; }));
    }
    peers.push_back(Peer{address, port, now});
}

std::vector<SimServer::Peer> SimServer::LivePeers(const std::vector<Peer>& peers, Clock::time_point now) const
{
    // A negative expiry counts as zero.
    const auto expiry = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, mOptions.unicastExpirySeconds)));
    std::vector<Peer> live;
    // The limit is inclusive: at 3.0 seconds a peer heard exactly 3 seconds ago is still live.
    // Expired peers are left out of the copy only; the list itself keeps them.
    for (const Peer& p : peers)
        if (now - p.lastHeard <= expiry)
            live.push_back(p);
    return live;
}

size_t SimServer::LiveUnicastClients() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return LivePeers(mUnicastClients, Clock::now()).size();
}

} // namespace tavlexsim
