#include "server/udocuments.h"

#include "server/uwebserver.h"

#include "base/utext.h"

#include <algorithm>

std::string ConfigToJson(const TStreamProfile& P) {
    return TJsonObject()
        .Str("serverType", P.ServerTypeToStr())
        .Str("host", P.Host)
        .Int("port", P.Port)
        .Str("username", P.Username)
        .Str("password", "")
        .Str("mount", P.Mount)
        .Int("streamId", P.StreamID)
        .Bool("isPublic", P.IsPublic)
        .Bool("reconnect", P.Reconnect)
        .Str("stationName", P.StationName)
        .Str("description", P.Description)
        .Str("genre", P.Genre)
        .Str("website", P.Website)
        .Str("device", P.AudioDevice)
        .Int("bitrate", P.Bitrate)
        .Int("sampleRate", P.SampleRate)
        .Int("channels", P.Channels)
        .Str("codec", P.CodecToStr())
        .Bool("testTone", P.TestTone)
        .Str("ffmpegPath", P.FfmpegPath)
        .Str("audioSource", P.AudioSource)
        .Int("fadeSec", P.FadeSec)
        .Int("jingleIntervalMin", P.JingleIntervalMin)
        .Int("jingleEveryTracks", P.JingleEveryTracks)
        .Str("jingleAutoSlots", P.JingleAutoSlots)
        .Bool("sendNowPlaying", P.SendNowPlaying)
        .Bool("passwordSet", !P.Password.empty())
        .Str("cueOutput", P.CueOutput)
        .Text();
}

void ConfigFromJson(TStreamProfile& P, const std::string& Body) {
    P.ServerTypeFromStr(JsonGetStr(Body, "serverType", P.ServerTypeToStr()));
    P.Host = JsonGetStr(Body, "host", P.Host);
    P.Port = JsonGetInt(Body, "port", P.Port);
    P.Username = JsonGetStr(Body, "username", P.Username);
    // The UI never receives the stored password, so an empty one means "keep".
    if (std::string Pw = JsonGetStr(Body, "password", ""); !Pw.empty()) P.Password = Pw;
    if (JsonGetBool(Body, "clearPassword", false)) P.Password.clear();
    P.Mount = JsonGetStr(Body, "mount", P.Mount);
    P.StreamID = JsonGetInt(Body, "streamId", P.StreamID);
    P.IsPublic = JsonGetBool(Body, "isPublic", P.IsPublic);
    P.Reconnect = JsonGetBool(Body, "reconnect", P.Reconnect);
    P.StationName = JsonGetStr(Body, "stationName", P.StationName);
    P.Description = JsonGetStr(Body, "description", P.Description);
    P.Genre = JsonGetStr(Body, "genre", P.Genre);
    P.Website = JsonGetStr(Body, "website", P.Website);
    P.AudioDevice = JsonGetStr(Body, "device", P.AudioDevice);
    P.CueOutput = TrimText(JsonGetStr(Body, "cueOutput", P.CueOutput));
    P.Bitrate = JsonGetInt(Body, "bitrate", P.Bitrate);
    P.SampleRate = JsonGetInt(Body, "sampleRate", P.SampleRate);
    P.Channels = JsonGetInt(Body, "channels", P.Channels);
    P.CodecFromStr(JsonGetStr(Body, "codec", P.CodecToStr()));
    P.TestTone = JsonGetBool(Body, "testTone", P.TestTone);
    P.FfmpegPath = JsonGetStr(Body, "ffmpegPath", P.FfmpegPath);
    P.AudioSource = LowerText(JsonGetStr(Body, "audioSource", P.AudioSource));
    if (P.AudioSource.empty()) P.AudioSource = "device";
    if (P.TestTone)
        P.AudioSource = "test";
    else
        P.TestTone = P.AudioSource == "test";
    P.FadeSec = std::clamp(JsonGetInt(Body, "fadeSec", P.FadeSec), 0, 8);
    P.JingleIntervalMin = std::clamp(JsonGetInt(Body, "jingleIntervalMin", P.JingleIntervalMin), 0, 180);
    P.JingleEveryTracks = std::clamp(JsonGetInt(Body, "jingleEveryTracks", P.JingleEveryTracks), 0, 100);
    P.JingleAutoSlots = JsonGetStr(Body, "jingleAutoSlots", P.JingleAutoSlots);
    P.SendNowPlaying = JsonGetBool(Body, "sendNowPlaying", P.SendNowPlaying);
}

std::string SettingsToJson(const TStreamProfile& P) {
    return TJsonObject()
        .Str("language", P.Language)
        .Bool("startWithWindows", P.StartWithWindows)
        .Bool("startMinimized", P.StartMinimized)
        .Bool("minimizeToTray", P.MinimizeToTray)
        .Bool("autoStartStream", P.AutoStartStream)
        .Text();
}

void SettingsFromJson(TStreamProfile& P, const std::string& Body) {
    std::string L = JsonGetStr(Body, "language", P.Language);
    if (L == "pt") L = "pt-BR";
    if (L == "pt-BR" || L == "en" || L == "es") P.Language = L;
    P.StartWithWindows = JsonGetBool(Body, "startWithWindows", P.StartWithWindows);
    P.StartMinimized = JsonGetBool(Body, "startMinimized", P.StartMinimized);
    P.MinimizeToTray = JsonGetBool(Body, "minimizeToTray", P.MinimizeToTray);
    P.AutoStartStream = JsonGetBool(Body, "autoStartStream", P.AutoStartStream);
}
