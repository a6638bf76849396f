/*
 * Keeps a slot file as its raw lines, so lines without "=" and the line order survive a load, edit
 * and save. Lookups scan for the first line whose id matches without letter case, and Set and
 * Delete act on that one line. Loading goes through the path helpers and saving replaces the file
 * atomically. The JSON builders turn the lines into documents keyed by id, splitting effects
 * values into path arrays.
 */
#include "server/uslots.h"

#include "base/utext.h"
#include "platform/upaths.h"
#include "server/uwebserver.h"

#include <cstring>

TSlotMap TSlotMap::Parse(const std::string& AText) {
    TSlotMap M;
    std::string_view Text(AText);
    // A UTF-8 byte-order mark at the start is dropped so it does not become part of the first id.
    if (Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
    size_t Start = 0;
    // A final line end produces no trailing empty line, but a blank line between others is kept:
    // "a=1\r\n\r\nb=2\r\n" gives "a=1", "" and "b=2".
    while (Start < Text.size()) {
        size_t End = Text.find_first_of("\r\n", Start);
        if (End == std::string_view::npos) End = Text.size();
        M.FLines.emplace_back(Text.substr(Start, End - Start));
        // CR LF counts as one line end; a lone CR or LF also ends a line.
        if (End < Text.size() && Text[End] == '\r' && End + 1 < Text.size() && Text[End + 1] == '\n') ++End;
        Start = End + 1;
    }
    return M;
}

std::string TSlotMap::Text() const {
    std::string Out;
    for (const std::string& L : FLines)
        Out += L + "\r\n";
    return Out;
}

std::string TSlotMap::IdOf(const std::string& Line) {
    const size_t Eq = Line.find('=');
    // A line without "=" gets an empty id, which IndexOf and the JSON builders never match.
    return Eq == std::string::npos ? std::string() : Line.substr(0, Eq);
}

std::string TSlotMap::ValueOf(const std::string& Line) {
    const size_t Eq = Line.find('=');
    return Eq == std::string::npos ? std::string() : Line.substr(Eq + 1);
}

int TSlotMap::IndexOf(const std::string& Id) const {
    // An empty id never matches, so a line starting with "=" cannot be looked up.
    if (Id.empty()) return -1;
    for (size_t I = 0; I < FLines.size(); ++I)
        if (FLines[I].find('=') != std::string::npos && SameText(IdOf(FLines[I]), Id))
            return static_cast<int>(I);
    return -1;
}

std::string TSlotMap::Value(const std::string& Id) const {
    const int I = IndexOf(Id);
    return I < 0 ? std::string() : ValueOf(FLines[static_cast<size_t>(I)]);
}

void TSlotMap::Set(const std::string& Id, const std::string& Value) {
    const int I = IndexOf(Id);
    // Id and Value are written as given. An id holding "=" or a value with a line break would not
    // read back as the same entry; IsValidSlotId and IsValidSlotValue rule those out.
    if (I < 0)
        FLines.push_back(Id + "=" + Value);
    else
        FLines[static_cast<size_t>(I)] = Id + "=" + Value;
}

void TSlotMap::Delete(const std::string& Id) {
    const int I = IndexOf(Id);
    if (I >= 0) FLines.erase(FLines.begin() + I);
}

bool IsValidSlotId(const std::string& Id) {
    return !Id.empty() && Id.find_first_of("=\r\n") == std::string::npos;
}

bool IsValidSlotValue(const std::string& Value) {
    return Value.find_first_of("\r\n") == std::string::npos;
}

TSlotMap LoadSlotFile(const std::string& Path, std::string* Notice) {
    std::string Text;
    bool NotRegular = false;
    // A missing or unreadable file gives an empty map; only a path that is not a regular file
    // produces a notice.
    if (!ReadFileText(Path, Text, &NotRegular)) {
        if (NotRegular) {
            const std::string Line = SetAsideNotice(Path, CNotAFile);
            if (Notice) *Notice = Line;
        }
        return {};
    }
    return TSlotMap::Parse(Text);
}

bool SaveSlotFile(const std::string& Path, const TSlotMap& Map, std::string& Err) {
    // ReplaceFileText returns an errno value, 0 on success; the file gets mode 0644.
    const int ErrNo = ReplaceFileText(Path, Map.Text(), 0644);
    if (ErrNo == 0) {
        Err.clear();
        return true;
    }
    Err = "nao foi possivel gravar " + FileNamePart(Path) + ": " + std::strerror(ErrNo);
    return false;
}

std::vector<std::string> EffectsSplitPaths(const std::string& Value) {
    std::vector<std::string> Out;
    // A value with no separator is one trimmed path, so " a.wav " gives "a.wav".
    if (Value.find_first_of("|\t") == std::string::npos) {
        const std::string P = TrimText(Value);
        if (!P.empty()) Out.push_back(P);
        return Out;
    }
    size_t Start = 0;
    for (;;) {
        const size_t End = Value.find_first_of("|\t", Start);
        // Passing npos to substr takes the rest. For example "a.wav| \tb.wav" gives "a.wav" and
        // "b.wav", with the blank piece between the separators dropped.
        const std::string P = TrimText(Value.substr(Start, End == std::string::npos ? End : End - Start));
        if (!P.empty()) Out.push_back(P);
        if (End == std::string::npos) break;
        Start = End + 1;
    }
    return Out;
}

std::string EffectsJoinPaths(const std::vector<std::string>& Paths) {
    std::string Out;
    for (const std::string& P : Paths) {
        const std::string T = TrimText(P);
        if (T.empty()) continue;
        // Joining always uses "|", so a value split at tabs is written back with bars.
        if (!Out.empty()) Out += "|";
        Out += T;
    }
    return Out;
}

namespace {
// {"id":<value document>,...} over the lines with an id.
template <typename F> std::string SlotsJson(const TSlotMap& Map, F ValueDoc) {
    // ValueDoc turns each value into its JSON text; lines with an empty id are skipped without
    // leaving a stray comma.
    std::string Out = "{";
    bool First = true;
    for (const std::string& L : Map.Lines()) {
        const std::string Id = TSlotMap::IdOf(L);
        if (Id.empty()) continue;
        if (!First) Out += ",";
        First = false;
        Out += JsonQuoted(Id) + ":" + ValueDoc(TSlotMap::ValueOf(L));
    }
    return Out + "}";
}
} // namespace

std::string EffectsJson(const TSlotMap& Map) {
    return SlotsJson(Map, [](const std::string& V) {
        std::string A = "[";
        const std::vector<std::string> Paths = EffectsSplitPaths(V);
        for (size_t I = 0; I < Paths.size(); ++I)
            A += (I ? "," : "") + JsonQuoted(Paths[I]);
        return A + "]";
    });
}

std::string CartwallJson(const TSlotMap& Map) {
    return SlotsJson(Map, [](const std::string& V) { return JsonQuoted(V); });
}
