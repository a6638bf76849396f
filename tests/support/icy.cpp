#include "support/icy.h"

#include <algorithm>
#include <chrono>
#include <httplib.h>

TIcyListener::TIcyListener(int Port, const std::string& Mount) {
    FThread = std::thread([this, Port, Mount] {
        httplib::Client Cli("127.0.0.1", Port);
        Cli.set_connection_timeout(3, 0);
        Cli.set_read_timeout(5, 0);
        auto Res = Cli.Get(
            Mount.c_str(), httplib::Headers{{"Icy-MetaData", "1"}},
            [this](const httplib::Response& R) {
                const int MetaInt = std::atoi(R.get_header_value("icy-metaint").c_str());
                FMetaInt.store(MetaInt);
                FAudioLeft = static_cast<size_t>(MetaInt);
                return R.status == 200 && !FStop.load();
            },
            [this](const char* Data, size_t Size) {
                if (FMetaInt.load() > 0) Feed(Data, Size);
                return !FStop.load();
            });
        std::lock_guard<std::mutex> L(FLock);
        if (!FStop.load())
            FError = Res ? "the stream ended (HTTP " + std::to_string(Res->status) + ")"
                         : "listener: " + httplib::to_string(Res.error());
        FChanged.notify_all();
    });
}

TIcyListener::~TIcyListener() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
}

void TIcyListener::Feed(const char* Data, size_t Size) {
    const size_t MetaInt = static_cast<size_t>(FMetaInt.load());
    size_t I = 0;
    while (I < Size) {
        if (FAudioLeft > 0) {
            const size_t N = std::min(FAudioLeft, Size - I);
            FAudioLeft -= N;
            I += N;
        } else if (!FInMeta) {
            FMetaLeft = static_cast<size_t>(static_cast<unsigned char>(Data[I++])) * 16;
            FMeta.clear();
            FInMeta = FMetaLeft > 0;
            if (!FInMeta) FAudioLeft = MetaInt;
        } else {
            const size_t N = std::min(FMetaLeft, Size - I);
            FMeta.append(Data + I, N);
            FMetaLeft -= N;
            I += N;
            if (FMetaLeft > 0) continue;
            FInMeta = false;
            FAudioLeft = MetaInt;
            // StreamTitle='...';[StreamUrl='...';] padded with NUL bytes; the
            // title itself may hold quotes.
            const std::string Key = "StreamTitle='";
            const size_t B = FMeta.find(Key);
            if (B == std::string::npos) continue;
            size_t E = FMeta.find("';StreamUrl=", B);
            if (E == std::string::npos) E = FMeta.rfind("';");
            if (E == std::string::npos || E < B + Key.size()) continue;
            std::string Title = FMeta.substr(B + Key.size(), E - B - Key.size());
            if (Title.empty()) continue;
            std::lock_guard<std::mutex> L(FLock);
            FTitles.push_back(std::move(Title));
            FChanged.notify_all();
        }
    }
}

bool TIcyListener::WaitForTitle(const std::string& Title, int TimeoutMs) {
    std::unique_lock<std::mutex> L(FLock);
    return FChanged.wait_for(L, std::chrono::milliseconds(TimeoutMs), [&] {
        return std::find(FTitles.begin(), FTitles.end(), Title) != FTitles.end() || !FError.empty();
    }) && std::find(FTitles.begin(), FTitles.end(), Title) != FTitles.end();
}

std::vector<std::string> TIcyListener::Titles() const {
    std::lock_guard<std::mutex> L(FLock);
    return FTitles;
}

std::string TIcyListener::Error() const {
    std::lock_guard<std::mutex> L(FLock);
    return FError;
}
