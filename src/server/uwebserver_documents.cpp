/*
 * Maps a stream profile to and from the JSON the web UI exchanges. The two To functions write
 * profile fields as a JSON object, and the two From functions merge a request body into an
 * existing profile. Each From read defaults to the profile's current value, so a key missing from
 * the body leaves that field unchanged. Config covers the stream, encoder and jingle options;
 * Settings covers the language and startup flags.
 */
#include "server/udocuments.h"

#include "server/uwebserver.h"

#include "base/utext.h"

#include <algorithm>

std::string ConfigToJson(const TStreamProfile& P) {
    TJsonObject Doc;
    // The stored password is never written out; "password" is always an empty string, and
    // "passwordSet" below tells the UI whether one exists.
    Doc.Str("serverType", P.ServerTypeToStr())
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
        .Bool("sendNowPlaying", P.SendNowPlaying);
    // The server's options beyond the basic profile, only once they are set.
    if (P.TitleUtf8) Doc.Bool("titleUtf8", true);
    if (P.Tls) Doc.Bool("tls", true);
    if (!P.TlsFingerprint.empty()) Doc.Str("tlsFingerprint", P.TlsFingerprint);
    return Doc.Bool("passwordSet", !P.Password.empty()).Str("cueOutput", P.CueOutput).Text();
}

void ConfigFromJson(TStreamProfile& P, const TRequestBody& Body) {
    // Each read falls back to the current field, so a partial body updates only the keys it
    // carries.
    P.ServerTypeFromStr(Body.Str("serverType", P.ServerTypeToStr()));
    P.Host = Body.Str("host", P.Host);
    P.Port = Body.Int("port", P.Port);
    P.Username = Body.Str("username", P.Username);
    // The UI never receives the stored password, so an empty one means "keep".
    if (std::string Pw = Body.Str("password", ""); !Pw.empty()) P.Password = Pw;
    // Checked after the new password is applied, so a body with both a password and clearPassword
    // true ends with no password.
    if (Body.Bool("clearPassword", false)) P.Password.clear();
    P.Mount = Body.Str("mount", P.Mount);
    P.StreamID = Body.Int("streamId", P.StreamID);
    P.IsPublic = Body.Bool("isPublic", P.IsPublic);
    P.TitleUtf8 = Body.Bool("titleUtf8", P.TitleUtf8);
    P.Tls = Body.Bool("tls", P.Tls);
    // Whitespace around a pasted fingerprint is trimmed before it is stored.
    P.TlsFingerprint = TrimText(Body.Str("tlsFingerprint", P.TlsFingerprint));
    P.Reconnect = Body.Bool("reconnect", P.Reconnect);
    P.StationName = Body.Str("stationName", P.StationName);
    P.Description = Body.Str("description", P.Description);
    P.Genre = Body.Str("genre", P.Genre);
    P.Website = Body.Str("website", P.Website);
    P.AudioDevice = Body.Str("device", P.AudioDevice);
    P.CueOutput = TrimText(Body.Str("cueOutput", P.CueOutput));
    P.Bitrate = Body.Int("bitrate", P.Bitrate);
    P.SampleRate = Body.Int("sampleRate", P.SampleRate);
    P.Channels = Body.Int("channels", P.Channels);
    P.CodecFromStr(Body.Str("codec", P.CodecToStr()));
    P.TestTone = Body.Bool("testTone", P.TestTone);
    P.FfmpegPath = Body.Str("ffmpegPath", P.FfmpegPath);
    // The source is lowercased, so "Test" matches "test" below.
    P.AudioSource = LowerText(Body.Str("audioSource", P.AudioSource));
    // The source and TestTone are kept in step. If testTone is true the source becomes "test";
    // otherwise TestTone follows the source. For example, testTone false with audioSource "TEST"
    // gives source "test" and TestTone true.
    if (P.AudioSource.empty()) P.AudioSource = "device";
    if (P.TestTone)
        P.AudioSource = "test";
    else
        P.TestTone = P.AudioSource == "test";
    // Out-of-range values are pinned rather than rejected: fadeSec 12 becomes 8, and -3 becomes 0.
    P.FadeSec = std::clamp(Body.Int("fadeSec", P.FadeSec), 0, 8);
    P.JingleIntervalMin = std::clamp(Body.Int("jingleIntervalMin", P.JingleIntervalMin), 0, 180);
    P.JingleEveryTracks = std::clamp(Body.Int("jingleEveryTracks", P.JingleEveryTracks), 0, 100);
    P.JingleAutoSlots = Body.Str("jingleAutoSlots", P.JingleAutoSlots);
    P.SendNowPlaying = Body.Bool("sendNowPlaying", P.SendNowPlaying);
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

void SettingsFromJson(TStreamProfile& P, const TRequestBody& Body) {
    std::string L = Body.Str("language", P.Language);
    // "pt" is accepted as "pt-BR". Any value other than "pt-BR", "en" or "es" leaves the current
    // language unchanged.
    if (L == "pt") L = "pt-BR";
    if (L == "pt-BR" || L == "en" || L == "es") P.Language = L;
    P.StartWithWindows = Body.Bool("startWithWindows", P.StartWithWindows);
    P.StartMinimized = Body.Bool("startMinimized", P.StartMinimized);
    P.MinimizeToTray = Body.Bool("minimizeToTray", P.MinimizeToTray);
    P.AutoStartStream = Body.Bool("autoStartStream", P.AutoStartStream);
}
