// The studio's slot files: the effect pads ("ridizidaze-effects.json") and the
// cart wall ("ridizidaze-cartwall.json"). Despite their names they are plain
// UTF-8 text, one "id=value" entry a line, lines separated by CR LF (CR LF,
// LF and CR are all read as line ends). The id is everything before the first
// "=", the value everything after it; a line without "=" has an empty id and
// is kept but never shown. Ids are compared without regard to letter case and
// the first matching line counts.
//
// An effects value holds one or more file paths separated by "|"; a cart-wall
// value holds one file path.
#pragma once

#include <string>
#include <vector>

class TSlotMap {
  public:
    // Reads a file's text; a UTF-8 byte-order mark at its start is skipped.
    static TSlotMap Parse(const std::string& Text);
    // The file's text: every line followed by CR LF.
    std::string Text() const;

    // Index of the first line whose id matches, -1 when none does.
    int IndexOf(const std::string& Id) const;
    // The value of the first matching line, empty when there is none.
    std::string Value(const std::string& Id) const;
    // Replaces the first matching line by Id=Value, or appends it.
    void Set(const std::string& Id, const std::string& Value);
    // Removes the first matching line, if any.
    void Delete(const std::string& Id);

    // The lines in file order.
    const std::vector<std::string>& Lines() const { return FLines; }
    static std::string IdOf(const std::string& Line);
    static std::string ValueOf(const std::string& Line);

  private:
    std::vector<std::string> FLines;
};

// An id a slot file can hold: not empty, without "=" and without line breaks.
bool IsValidSlotId(const std::string& Id);
// A value a slot file can hold: without line breaks.
bool IsValidSlotValue(const std::string& Value);

// A missing or unreadable file reads as an empty map. What is not a regular
// file (a link, a FIFO) is neither followed nor opened: it is set aside
// (SetAsideFile) and Notice, when given, gets the line for the log.
TSlotMap LoadSlotFile(const std::string& Path, std::string* Notice = nullptr);
// Writes the map atomically (a crash or a full disk leaves the old file);
// false with Err set to a readable reason when it could not be written.
bool SaveSlotFile(const std::string& Path, const TSlotMap& Map, std::string& Err);

// The paths of an effects value: cut at every "|" and tab when there is one,
// each piece trimmed, empty pieces dropped; otherwise the trimmed value (none
// when it is empty).
std::vector<std::string> EffectsSplitPaths(const std::string& Value);
// Trimmed paths, empty ones dropped, joined with "|".
std::string EffectsJoinPaths(const std::vector<std::string>& Paths);

// {"id":["path",...],...} in file order, lines with an empty id left out.
std::string EffectsJson(const TSlotMap& Map);
// {"id":"path",...} in file order, lines with an empty id left out.
std::string CartwallJson(const TSlotMap& Map);
