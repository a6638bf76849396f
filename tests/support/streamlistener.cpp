/*
 * Listens to a mount with a plain HTTP/1.0 GET on a thread of its own. Once a header with " 200"
 * is complete, it counts the connection, feeds each body chunk to a frame splitter to sum the
 * audio duration, and appends one (seconds since first byte, audio seconds) pair per read to
 * Timeline under FLock. Bytes, MaxGapSec, Connections and FirstByte are written by that thread
 * without a lock and are read after Join or Ended; the atomic FFlowingSince lets WaitFlowing watch
 * from outside. Windows decodes Bytes, cuts it into fixed windows and dates each with ArrivalOf;
 * SecondsUntilHeard and HeardBy read those windows.
 */
#include "support/streamlistener.h"

#include "engine/uframes.h"
#include "platform/usocket.h"
#include "support/audio.h"
#include "support/listener.h"
#include "support/tempdir.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

TStreamListener::TStreamListener(int Port, const std::string& Mount, bool WaitForMount) {
    // FThread is the last member, so every other member exists before Run starts, and the
    // destructor's Join stops it before any member is destroyed.
    FThread = std::jthread(
        [this, Port, Mount, WaitForMount](std::stop_token Stop) { Run(Stop, Port, Mount, WaitForMount); });
}

void TStreamListener::Join() {
    // The stop request also reaches the Connect call, which takes the stop token.
    FThread.request_stop();
    if (FThread.joinable()) FThread.join();
}

std::vector<std::pair<double, double>> TStreamListener::TimelineFrom(size_t From) const {
    std::lock_guard<std::mutex> L(FLock);
    if (From >= Timeline.size()) return {};
    // Copies under the lock; a From at or past the end gives an empty list.
    return {Timeline.begin() + static_cast<long>(From), Timeline.end()};
}

bool TStreamListener::JoinStillConnected() {
    // Read before Join, since the ended thread sets FEnded whether the server dropped it or Join
    // stopped it.
    const bool Open = !Ended();
    Join();
    return Open && Connections == 1;
}

void TStreamListener::Run(std::stop_token Stop, int Port, std::string Mount, bool WaitForMount) {
    const TClock::time_point Give = TClock::now() + std::chrono::seconds(30);
    while (!Stop.stop_requested()) {
        TTcpClient C = TTcpClient::Connect("127.0.0.1", static_cast<uint16_t>(Port), 5000, nullptr, Stop);
        if (!C.Valid()) break;
        // Reads give up after 100 ms, so a stop request is seen at least that often.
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
            // Zero means the server closed; an error other than a timeout ends this connection,
            // and a timeout just reads again.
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
                // Body bytes that came in the same read as the header are kept.
                Chunk = Head.substr(End + 4);
                InBody = true;
                ++Connections;
                // Last starts at the header's arrival, so the first gap is measured from there.
                FirstByte = Last = Now;
                if (Chunk.empty()) continue;
            }
            MaxGapSec = std::max(MaxGapSec, std::chrono::duration<double>(Now - Last).count());
            Last = Now;
            // When the header came alone, FirstByte moves to the first body bytes; FFlowingSince
            // stays 0 until then.
            if (Bytes.empty()) {
                FirstByte = Now;
                FFlowingSince = Now.time_since_epoch().count();
            }
            Bytes += Chunk;
            Split.Append(Chunk.data(), Chunk.size());
            TAudioFrame F;
            // Each frame adds its duration in microseconds, converted to seconds.
            while (Split.Next(F))
                Audio += static_cast<double>(F.DurUs) / 1e6;
            Split.Consume();
            std::lock_guard<std::mutex> L(FLock);
            Timeline.emplace_back(std::chrono::duration<double>(Now - FirstByte).count(), Audio);
        }
        // Only a refused request is retried, and only when waiting for the mount and within 30 s;
        // a refused attempt adds no Bytes or Timeline entries.
        if (!(Refused && WaitForMount && TClock::now() < Give)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stored after every other write, so a reader that sees Ended sees all the data.
    FEnded = true;
}

bool TStreamListener::WaitFlowing(double Seconds, int TimeoutMs) const {
    const TClock::time_point Give = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    const auto Need = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(Seconds));
    while (!Ended() && TClock::now() < Give) {
        const TClock::rep Since = FFlowingSince.load();
        // With Seconds 2.0 this holds once 2 s have passed since the first body byte.
        if (Since != 0 && TClock::now() - TClock::time_point(TClock::duration(Since)) >= Need) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<TStreamListener::TClock::time_point> TStreamListener::ArrivalOf(double AudioSec) const {
    // The audio count is a sum of frame durations: allow for its rounding.
    const auto At = std::find_if(Timeline.begin(), Timeline.end(),
                                 [&](const auto& E) { return E.second >= AudioSec - 1e-6; });
    // The time is FirstByte plus the offset of the first read whose audio count reached AudioSec.
    if (At == Timeline.end()) return std::nullopt;
    return FirstByte + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(At->first));
}

std::vector<TStreamListener::TWindow> TStreamListener::Windows(double WindowSec) const {
    // The stream is decoded at 16000 samples a second, so sample count divided by Rate gives
    // seconds.
    constexpr int Rate = 16000;
    if (Bytes.empty() || Timeline.empty()) return {};
    TTempDir Dir;
    const std::string File = Dir.File("heard");
    WriteFileText(File, Bytes);
    const double Received = Timeline.back().second;
    // Asks for up to 10 s more than received, so the decode is not cut short.
    const std::vector<int16_t> S = RecordListener(File, Received + 10, Rate);
    const double Decoded = static_cast<double>(S.size()) / Rate;
    if (std::fabs(Decoded - Received) > 0.3)
        throw std::runtime_error("decoded " + std::to_string(Decoded) + " s of the " +
                                 std::to_string(Received) + " s of audio received");
    std::vector<TWindow> Out;
    // WindowSec 0.5 gives Step 8000; the window ending at sample 16000 is dated when 1.0 s of
    // audio had arrived. A Step of 0 yields no windows.
    const size_t Step = static_cast<size_t>(WindowSec * Rate);
    for (size_t I = 0; Step > 0 && I + Step <= S.size(); I += Step) {
        const auto Arrived = ArrivalOf(static_cast<double>(I + Step) / Rate);
        // Samples past the last received audio time have no arrival, which ends the list.
        if (!Arrived) break;
        const std::vector<int16_t> W(S.begin() + static_cast<long>(I),
                                     S.begin() + static_cast<long>(I + Step));
        Out.push_back({*Arrived, DominantFrequency(W, Rate), Rms(W)});
    }
    return Out;
}

std::optional<double> SecondsUntilHeard(const std::vector<TStreamListener::TWindow>& Windows,
                                        TStreamListener::TClock::time_point At, double Hz) {
    // Windows are in arrival order, so the first window after At with Rms at least 300 and a tone
    // within 15 Hz gives the answer.
    for (const TStreamListener::TWindow& W : Windows)
        if (W.Arrived > At && W.Rms >= 300 && std::fabs(W.Hz - Hz) <= 15)
            return std::chrono::duration<double>(W.Arrived - At).count();
    return std::nullopt;
}

double HeardBy(const std::vector<TStreamListener::TWindow>& Windows, TStreamListener::TClock::time_point At) {
    double Hz = 0;
    for (const TStreamListener::TWindow& W : Windows)
        if (W.Arrived <= At) Hz = W.Rms >= 300 ? W.Hz : 0;
    return Hz;
}
