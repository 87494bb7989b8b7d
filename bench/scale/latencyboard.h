#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

inline std::int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double cpuSeconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Shared between the side that asks for velocity updates and the camera peer
// that receives them: the time of each camera's latest request, so that the
// peer can time the first packet that carries a changed value.
class LatencyBoard
{
public:
    // `shards`: threads on the peer side, each timing cameras of its own.
    explicit LatencyBoard(int cameras, int shards = 1)
        : entries(new Slot[size_t(cameras)]), measured(size_t(cameras), 0), perShard(size_t(shards)),
          cameras(cameras)
    {
    }

    void requested(int camera)
    {
        Slot &slot = entries[size_t(camera)];
        slot.time.store(monotonicNs(), std::memory_order_relaxed);
        slot.sequence.fetch_add(1, std::memory_order_release);
    }

    // Peer side: a packet with a changed value for `camera` arrived at `now`.
    void arrived(int camera, std::int64_t now, int shard = 0)
    {
        if (!recording.load(std::memory_order_relaxed))
            return;
        Slot &slot = entries[size_t(camera)];
        const std::uint32_t sequence = slot.sequence.load(std::memory_order_acquire);
        if (sequence == 0 || sequence == measured[size_t(camera)])
            return;
        measured[size_t(camera)] = sequence;
        perShard[size_t(shard)].push_back(double(now - slot.time.load(std::memory_order_relaxed)) / 1000.0);
    }

    int size() const { return cameras; }
    // Off: arrivals (the closing stops) are no longer timed.
    std::atomic<bool> recording{true};
    // Read once the peer has stopped.
    std::vector<double> latenciesUs() const
    {
        std::vector<double> all;
        for (const auto &shard : perShard)
            all.insert(all.end(), shard.begin(), shard.end());
        return all;
    }

private:
    struct Slot
    {
        std::atomic<std::int64_t> time{0};
        std::atomic<std::uint32_t> sequence{0};
    };
    std::unique_ptr<Slot[]> entries;
    std::vector<std::uint32_t> measured;
    std::vector<std::vector<double>> perShard;
    int cameras;
};
