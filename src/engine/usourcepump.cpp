// The source connection's pump.
#include "engine/usourcepump.h"

TSourcePump::TSourcePump(std::unique_ptr<TTcpClient> Sock, size_t MaxQueueBytes, TShoutLogFn Log)
    : FSock(std::move(Sock)), FMaxQueue(MaxQueueBytes), FLog(std::move(Log)) {
    // With no usable socket the pump is failed from the start and no thread runs, so Offer drops
    // everything and the destructor only closes what exists.
    if (!FSock || !FSock->Valid()) {
        Fail("Sem conexao com o servidor.");
        return;
    }
    FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
}

TSourcePump::~TSourcePump() {
    if (FThread.joinable()) {
        // The stop request wakes Run's stop-aware wait on FHasData when the queue is empty.
        FThread.request_stop();
        // A write in progress returns at once.
        FSock->Shutdown();
        FThread.join();
    }
    if (FSock) FSock->Close();
}

void TSourcePump::Fail(const std::string& Why) {
    {
        std::lock_guard<std::mutex> L(FLock);
        // Only the first reason is kept, so the failure Run reports after Offer's Shutdown does
        // not overwrite "stopped receiving".
        if (FError.empty()) FError = Why;
        FQueue.clear();
    }
    FFailed.store(true);
}

void TSourcePump::Offer(const char* Data, size_t Count) {
    if (FFailed.load() || Count == 0) return;
    bool Full;
    {
        std::lock_guard<std::mutex> L(FLock);
        // The whole offer is refused, never part of it: with a 65536-byte limit, 60000 queued plus
        // 8000 offered is 68000, so the queue is full.
        Full = FQueue.size() + Count > FMaxQueue;
        if (!Full) FQueue.append(Data, Count);
    }
    if (Full) {
        // The server has taken nothing for as long as the queue holds.
        Fail("O servidor parou de receber o audio.");
        if (FSock) FSock->Shutdown();
        return;
    }
    FHasData.notify_one();
}

std::string TSourcePump::Error() const {
    std::lock_guard<std::mutex> L(FLock);
    return FError;
}

size_t TSourcePump::Queued() const {
    std::lock_guard<std::mutex> L(FLock);
    return FQueue.size();
}

void TSourcePump::Run(std::stop_token Stop) {
    std::string Chunk;
    while (!Stop.stop_requested()) {
        {
            std::unique_lock<std::mutex> L(FLock);
            if (!FHasData.wait(L, Stop, [&] { return !FQueue.empty(); })) return;
            // Taking the whole queue lets the write run outside the lock while Offer keeps
            // appending, and clear keeps the old buffer's capacity for reuse.
            Chunk.swap(FQueue);
            FQueue.clear();
        }
        if (!::WriteAll(FSock.get(), Chunk.data(), static_cast<int32_t>(Chunk.size()), FLog)) {
            // During destruction the stop is requested before Shutdown, so the write failure this
            // causes is not reported as a fault.
            if (!Stop.stop_requested()) Fail("A conexao com o servidor caiu.");
            return;
        }
        FSent.fetch_add(Chunk.size());
    }
}
