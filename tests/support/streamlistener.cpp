#include "support/streamlistener.h"

#include "engine/uframes.h"
#include "platform/usocket.h"

TStreamListener::TStreamListener(int Port, const std::string& Mount, bool WaitForMount) {
    FThread = std::jthread(
        [this, Port, Mount, WaitForMount](std::stop_token Stop) { Run(Stop, Port, Mount, WaitForMount); });
}

void TStreamListener::Join() {
    FThread.request_stop();
    if (FThread.joinable()) FThread.join();
}

std::vector<std::pair<double, double>> TStreamListener::TimelineFrom(size_t From) const {
    std::lock_guard<std::mutex> L(FLock);
    if (From >= Timeline.size()) return {};
    return {Timeline.begin() + static_cast<long>(From), Timeline.end()};
}

void TStreamListener::Run(std::stop_token Stop, int Port, std::string Mount, bool WaitForMount) {
    const TClock::time_point Give = TClock::now() + std::chrono::seconds(30);
    while (!Stop.stop_requested()) {
        TTcpClient C = TTcpClient::Connect("127.0.0.1", static_cast<uint16_t>(Port), 5000, nullptr, Stop);
        if (!C.Valid()) break;
        C.SetReadTimeout(100);
        const std::string Req = "GET " + Mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        C.Send(Req.data(), Req.size());
        std::string Head;
        bool InBody = false, Refused = false;
        TAudioFrameSplitter Split;
        double Audio = 0;
        TClock::time_point Last;
        char Buf[8192];
        while (!Stop.stop_requested()) {
            bool TimedOut = false;
            const long N = C.Recv(Buf, sizeof Buf, &TimedOut);
            if (N == 0 || (N < 0 && !TimedOut)) break;
            if (N < 0) continue;
            const TClock::time_point Now = TClock::now();
            std::string Chunk(Buf, static_cast<size_t>(N));
            if (!InBody) {
                Head += Chunk;
                const size_t End = Head.find("\r\n\r\n");
                if (End == std::string::npos) continue;
                if (Head.find(" 200") == std::string::npos) {
                    Refused = true;
                    break;
                }
                Chunk = Head.substr(End + 4);
                InBody = true;
                ++Connections;
                FirstByte = Last = Now;
                if (Chunk.empty()) continue;
            }
            MaxGapSec = std::max(MaxGapSec, std::chrono::duration<double>(Now - Last).count());
            Last = Now;
            if (Bytes.empty()) FirstByte = Now;
            Bytes += Chunk;
            Split.Append(Chunk.data(), Chunk.size());
            TAudioFrame F;
            while (Split.Next(F))
                Audio += static_cast<double>(F.DurUs) / 1e6;
            Split.Consume();
            std::lock_guard<std::mutex> L(FLock);
            Timeline.emplace_back(std::chrono::duration<double>(Now - FirstByte).count(), Audio);
        }
        if (!(Refused && WaitForMount && TClock::now() < Give)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FEnded = true;
}
