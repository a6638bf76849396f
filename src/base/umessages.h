// The program's own messages by a stable code, so that a page can show them in
// the operator's language. The texts stay exactly as the program writes them
// to its logs and documents; a document carries the code beside the text, and
// the variable part of the text (a file name, a server's answer) as its
// argument. A text the catalogue does not know has no code.
#pragma once

#include <string>

struct TMessageCode {
    std::string Code; // empty: not a message of the catalogue
    std::string Arg;  // the variable part of the text, if any
    bool Error = false;
};

TMessageCode MessageCodeOf(const std::string& Text);

// A line of the UI log without its "[hh:mm:ss]  " stamp.
std::string LogLineMessage(const std::string& Line);
