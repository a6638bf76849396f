#include "profile/uconfig.h"

#include <algorithm>

#include "base/utext.h"
#include "platform/upaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

// A value is one line of the file: a line break inside a text would end the
// value there and turn the rest into lines of their own (a foreign key or
// section), so line breaks are stored as blanks.
std::string OneLine(std::string S) {
    for (char& c : S)
        if (c == '\r' || c == '\n') c = ' ';
    return S;
}

// ---------------------------------------------------------------------------
// INI document: the file's lines kept as they are, so that writing back
// changes only the keys that are set and keeps every other line (foreign
// sections and keys, comments, blank lines) untouched.
//
// "[Name]" opens a section; "Key=Value" holds a key (white space around the
// key and the value is ignored); lines starting with ';' or '#' are comments.
// Section and key names match without regard to letter case; the first
// occurrence wins. LF, CR LF and CR line ends are read; an updated file keeps
// the line end it had, a new file gets LF.

class TIniDoc {
  public:
    // False when the file cannot be read; the document is then empty. Only
    // a regular file is read (NotRegular tells a link, a FIFO ... in its place).
    bool Load(const std::string& Path, bool* NotRegular = nullptr) {
        std::string Text;
        if (!ReadFileText(Path, Text, NotRegular)) return false;
        Parse(std::move(Text));
        return true;
    }

    void Parse(std::string Text) {
        FLines.clear();
        FBom = Text.rfind("\xEF\xBB\xBF", 0) == 0;
        if (FBom) Text.erase(0, 3);
        // Lines end in LF, CR LF or CR alone; the file's first line end is
        // the one an updated file keeps.
        const size_t firstEnd = Text.find_first_of("\r\n");
        FEol = "\n";
        if (firstEnd != std::string::npos && Text[firstEnd] == '\r')
            FEol = firstEnd + 1 < Text.size() && Text[firstEnd + 1] == '\n' ? "\r\n" : "\r";
        size_t pos = 0;
        while (pos < Text.size()) {
            size_t end = Text.find_first_of("\r\n", pos);
            if (end == std::string::npos) end = Text.size();
            FLines.push_back(Text.substr(pos, end - pos));
            pos = end + (Text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
    }

    std::string Text() const {
        std::string out = FBom ? "\xEF\xBB\xBF" : "";
        for (const std::string& l : FLines)
            out += l + FEol;
        return out;
    }

    // Value of Section/Key, trimmed; false when the key is missing.
    bool Read(const std::string& Section, const std::string& Key, std::string& Value) const {
        size_t b, e;
        if (!FindSection(Section, b, e)) return false;
        size_t line;
        if (!FindKey(Key, b, e, line)) return false;
        const std::string& l = FLines[line];
        Value = TrimText(l.substr(l.find('=') + 1));
        return true;
    }

    std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Def) const {
        std::string v;
        return Read(Section, Key, v) ? v : Def;
    }

    int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Def) const {
        std::string v;
        int32_t n;
        return Read(Section, Key, v) && TryStrToInt(v, n) ? n : Def;
    }

    bool ReadBool(const std::string& Section, const std::string& Key, bool Def) const {
        std::string v;
        if (!Read(Section, Key, v) || v.empty()) return Def;
        return v[0] == '1';
    }

    void Write(const std::string& Section, const std::string& Key, const std::string& Value) {
        std::string v = OneLine(Value);
        size_t b, e;
        if (!FindSection(Section, b, e)) {
            if (!FLines.empty() && !TrimText(FLines.back()).empty()) FLines.emplace_back();
            FLines.push_back("[" + Section + "]");
            FLines.push_back(Key + "=" + v);
            return;
        }
        size_t line;
        if (FindKey(Key, b, e, line)) {
            // A value that reads back the same keeps its line as it is, so
            // saving what was read writes the same bytes. Otherwise the key
            // stays as written, with the blanks after '=' unless the value
            // brings blanks of its own (they would add up at every save).
            std::string& l = FLines[line];
            size_t eq = l.find('=') + 1;
            if (TrimText(l.substr(eq)) == TrimText(v)) return;
            if (v.empty() || (v[0] != ' ' && v[0] != '\t'))
                while (eq < l.size() && (l[eq] == ' ' || l[eq] == '\t'))
                    ++eq;
            l = l.substr(0, eq) + v;
            return;
        }
        // A new key goes after the section's last non-blank line.
        size_t at = e;
        while (at > b + 1 && TrimText(FLines[at - 1]).empty())
            --at;
        FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), Key + "=" + v);
    }

  private:
    static bool IsComment(const std::string& T) { return !T.empty() && (T[0] == ';' || T[0] == '#'); }

    // Name of the section a line opens; false when it is no section line.
    static bool SectionName(const std::string& Line, std::string& Name) {
        std::string t = TrimText(Line);
        if (t.empty() || t[0] != '[') return false;
        size_t close = t.find(']');
        if (close == std::string::npos) return false;
        Name = TrimText(t.substr(1, close - 1));
        return true;
    }

    // [B, E): the header line of the first section named Section up to the
    // next section header (or the end).
    bool FindSection(const std::string& Section, size_t& B, size_t& E) const {
        std::string name;
        for (size_t i = 0; i < FLines.size(); ++i) {
            if (!SectionName(FLines[i], name) || !SameText(name, Section)) continue;
            B = i;
            E = i + 1;
            while (E < FLines.size() && !SectionName(FLines[E], name))
                ++E;
            return true;
        }
        return false;
    }

    bool FindKey(const std::string& Key, size_t B, size_t E, size_t& Line) const {
        for (size_t i = B + 1; i < E; ++i) {
            std::string t = TrimText(FLines[i]);
            if (IsComment(t)) continue;
            size_t eq = t.find('=');
            if (eq == std::string::npos) continue;
            if (SameText(TrimText(t.substr(0, eq)), Key)) {
                Line = i;
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> FLines;
    std::string FEol = "\n";
    bool FBom = false;
};

// ---------------------------------------------------------------------------
// Atomic, owner-only file replacement.

[[noreturn]] void WriteFailed(const std::string& Path, int Err) {
    throw std::runtime_error("Nao foi possivel gravar o arquivo de configuracao " + Path + ": " +
                             std::strerror(Err));
}

// Saves of the profile from several request threads go one after the other,
// so each one reads the file the previous one wrote.
std::mutex GSaveLock;

} // namespace

// ---------------------------------------------------------------------------
// TStreamProfile

std::string TStreamProfile::ServerTypeToStr() const {
    switch (ServerType) {
    case stIcecast1:
        return "Icecast1";
    case stShoutcast1:
        return "Shoutcast1";
    case stShoutcast2:
        return "Shoutcast2";
    case stIcecast2:
    default:
        return "Icecast2";
    }
}

void TStreamProfile::ServerTypeFromStr(const std::string& S) {
    std::string s = LowerText(TrimText(S));
    if (s == "icecast1" || s == "icecast 1")
        ServerType = stIcecast1;
    else if (s == "shoutcast1" || s == "shoutcast 1" || s == "shoutcastv1")
        ServerType = stShoutcast1;
    else if (s == "shoutcast2" || s == "shoutcast 2" || s == "shoutcastv2")
        ServerType = stShoutcast2;
    else
        ServerType = stIcecast2;
}

std::string TStreamProfile::CodecToStr() const {
    return Codec == acAAC ? "AAC" : "MP3";
}

void TStreamProfile::CodecFromStr(const std::string& S) {
    Codec = LowerText(S).find("aac") != std::string::npos ? acAAC : acMP3;
}

namespace {

// The stored keys in the order a new file lists them, each with its field.
// The server type and the codec are stored as their text forms.
using TFieldRef =
    std::variant<std::string TStreamProfile::*, int32_t TStreamProfile::*, bool TStreamProfile::*,
                 TServerType TStreamProfile::*, TAudioCodec TStreamProfile::*>;
struct TIniKey {
    const char* Section;
    const char* Key;
    TFieldRef Field;
    // An option beyond the station's basic profile: written only once it
    // differs from its default or the file has it already, so that a file
    // saved with the option off stays as it was without it.
    bool Optional = false;
};

const TIniKey GIniKeys[] = {
    {"Server", "Type", &TStreamProfile::ServerType},
    {"Server", "Host", &TStreamProfile::Host},
    {"Server", "Port", &TStreamProfile::Port},
    {"Server", "Username", &TStreamProfile::Username},
    {"Server", "Password", &TStreamProfile::Password},
    {"Server", "Mount", &TStreamProfile::Mount},
    {"Server", "StreamID", &TStreamProfile::StreamID},
    {"Server", "Public", &TStreamProfile::IsPublic},
    {"Server", "TitleUtf8", &TStreamProfile::TitleUtf8, true},
    {"Server", "Tls", &TStreamProfile::Tls, true},
    {"Server", "TlsFingerprint", &TStreamProfile::TlsFingerprint, true},
    {"Station", "Name", &TStreamProfile::StationName},
    {"Station", "Description", &TStreamProfile::Description},
    {"Station", "Genre", &TStreamProfile::Genre},
    {"Station", "Website", &TStreamProfile::Website},
    {"Station", "SendNowPlaying", &TStreamProfile::SendNowPlaying},
    {"Audio", "Device", &TStreamProfile::AudioDevice},
    {"Audio", "CueOutput", &TStreamProfile::CueOutput},
    {"Audio", "Bitrate", &TStreamProfile::Bitrate},
    {"Audio", "SampleRate", &TStreamProfile::SampleRate},
    {"Audio", "Channels", &TStreamProfile::Channels},
    {"Audio", "Codec", &TStreamProfile::Codec},
    {"Audio", "TestTone", &TStreamProfile::TestTone},
    {"App", "FFmpegPath", &TStreamProfile::FfmpegPath},
    {"App", "Reconnect", &TStreamProfile::Reconnect},
    {"App", "Language", &TStreamProfile::Language},
    {"App", "StartWithWindows", &TStreamProfile::StartWithWindows},
    {"App", "StartMinimized", &TStreamProfile::StartMinimized},
    {"App", "MinimizeToTray", &TStreamProfile::MinimizeToTray},
    {"App", "AutoStartStream", &TStreamProfile::AutoStartStream},
    {"App", "AudioSource", &TStreamProfile::AudioSource},
    {"App", "FadeSec", &TStreamProfile::FadeSec},
    {"App", "JingleIntervalMin", &TStreamProfile::JingleIntervalMin},
    {"App", "JingleEveryTracks", &TStreamProfile::JingleEveryTracks},
    {"App", "JingleAutoSlots", &TStreamProfile::JingleAutoSlots},
    {"App", "OnAirCore", &TStreamProfile::OnAirCore, true},
};

template <class... F> struct TOverload : F... { using F::operator()...; };
template <class... F> TOverload(F...) -> TOverload<F...>;

} // namespace

TAudioSource TStreamProfile::Source() const {
    const std::string Kind = LowerText(TrimText(AudioSource));
    if (TestTone || Kind == "test") return asTest;
    return Kind == "player" ? asPlayer : asDevice;
}

void TStreamProfile::LoadFromIni(const std::string& AFile) {
    TIniDoc ini;
    bool NotRegular = false;
    if (!ini.Load(AFile, &NotRegular)) {
        // Put aside, so that the next save writes a file of its own there.
        if (NotRegular) throw std::runtime_error(SetAsideNotice(AFile, CNotAFile));
        return;
    }

    // A missing key keeps the current value; a file without a Type key is an
    // older SHOUTcast v2 profile, one without a Codec key an MP3 one.
    for (const TIniKey& k : GIniKeys) {
        std::visit(
            TOverload{
                [&](std::string TStreamProfile::*F) {
                    this->*F = ini.ReadString(k.Section, k.Key, this->*F);
                },
                [&](int32_t TStreamProfile::*F) { this->*F = ini.ReadInteger(k.Section, k.Key, this->*F); },
                [&](bool TStreamProfile::*F) { this->*F = ini.ReadBool(k.Section, k.Key, this->*F); },
                [&](TServerType TStreamProfile::*) {
                    ServerTypeFromStr(ini.ReadString(k.Section, k.Key, "Shoutcast2"));
                },
                [&](TAudioCodec TStreamProfile::*) { CodecFromStr(ini.ReadString(k.Section, k.Key, "MP3")); },
            },
            k.Field);
    }

    if (Language.empty()) Language = "pt-BR";
    AudioSource = LowerText(TrimText(AudioSource));
    if (AudioSource.empty()) AudioSource = "device";
    if (TestTone) AudioSource = "test";
    FadeSec = std::clamp(FadeSec, 0, 8);
    JingleIntervalMin = std::clamp(JingleIntervalMin, 0, 180);
    JingleEveryTracks = std::clamp(JingleEveryTracks, 0, 100);
    JingleAutoSlots = TrimText(JingleAutoSlots);
}

void TStreamProfile::SaveToIni(const std::string& AFile) const {
    std::lock_guard<std::mutex> L(GSaveLock);
    const std::string& target = AFile;
    TIniDoc ini;
    // What is not a regular file is replaced (a link itself, never its target).
    bool NotRegular = false;
    if (!ini.Load(target, &NotRegular) && !NotRegular && FileExists(target))
        WriteFailed(target, errno ? errno : EIO);

    // The stored text of a field of profile P.
    auto TextOf = [](const TStreamProfile& P, const TFieldRef& Field) {
        return std::visit(TOverload{
                              [&](std::string TStreamProfile::*F) { return P.*F; },
                              [&](int32_t TStreamProfile::*F) { return std::to_string(P.*F); },
                              [&](bool TStreamProfile::*F) { return std::string(P.*F ? "1" : "0"); },
                              [&](TServerType TStreamProfile::*) { return P.ServerTypeToStr(); },
                              [&](TAudioCodec TStreamProfile::*) { return P.CodecToStr(); },
                          },
                          Field);
    };
    static const TStreamProfile Defaults;
    for (const TIniKey& k : GIniKeys) {
        const std::string Value = TextOf(*this, k.Field);
        std::string Stored;
        if (k.Optional && Value == TextOf(Defaults, k.Field) && !ini.Read(k.Section, k.Key, Stored)) continue;
        ini.Write(k.Section, k.Key, Value);
    }
    if (int Err = ReplaceFileText(target, ini.Text(), 0600)) WriteFailed(target, Err);
}

// ---------------------------------------------------------------------------
// TStreamConfig

void TStreamConfig::LoadFromIni(const std::string& AFile) {
    Update([&](TStreamProfile& P) { P.LoadFromIni(AFile); });
}

void TStreamConfig::SaveToIni(const std::string& AFile) const {
    Get().SaveToIni(AFile);
}

std::string TStreamConfig::DefaultIniPath() {
    return DataFolder() + "ridizidaze.ini";
}

std::string TStreamConfig::DefaultLogPath() {
    return DataFolder() + "ridizidaze-log.txt";
}
